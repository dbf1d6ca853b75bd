// The MySQL connector's workloads, one per process so that each peak RSS is
// its own (bench/mysql.sh runs them next to the mariadb command-line client).
//
//   bench_mysql file ROWS PATH         writes the rows as the LOAD DATA text the connector sends
//   bench_mysql write ROWS URL TABLE   builds the frame, then sorvan_write_mysql append (bulk path)
//   bench_mysql upsert ROWS URL TABLE  the same through the batched path: mode upsert, key id
//   bench_mysql read URL QUERY         sorvan_read_mysql
//
// Prints one line: "<workload> rows=<n> seconds=<wall> rows_per_s=<r> peak_rss_mb=<m>";
// for write and upsert, the seconds cover the write only (the frame is built
// first); read adds " id_sum=<s>", the sum of its first column.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "engine/connectors/mysql/sql_text.h"
#include "sorvan.h"

#include "bench_db.h"
#include "bench_sql_frame.h"
#include "bench_util.h"

using namespace sorvan;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench_mysql file|write|read ...\n");
    return 2;
  }
  const std::string mode = argv[1];
  if (mode == "file") {
    Frame f = bench::make_sql_frame(std::strtoull(argv[2], nullptr, 10));
    std::ofstream out(argv[3], std::ios::binary);
    std::string text;
    for (const auto& b : f.blocks) {
      text.clear();
      if (!mysql::append_load_rows(text, b.columns, f.schema->column_names, 0, b.rows).ok()) return 1;
      out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    return out ? 0 : 1;
  }
  if ((mode == "write" || mode == "upsert") && argc >= 5) {
    Frame f = bench::make_sql_frame(std::strtoull(argv[2], nullptr, 10));
    const bool upsert = mode == "upsert";
    const auto t0 = bench::Clock::now();
    const int64_t n =
        sorvan_write_mysql(&f, argv[3], argv[4], upsert ? "upsert" : "append", upsert ? "[\"id\"]" : "[]");
    bench::report_rows(upsert ? "upsert_mysql" : "write_mysql", n, bench::seconds_since(t0));
    return n < 0;
  }
  if (mode == "read") {
    const auto t0 = bench::Clock::now();
    sorvan_frame* h = sorvan_read_mysql(argv[2], argv[3]);
    const double secs = bench::seconds_since(t0);
    if (!h) return 1;
    bench::report_read("read_mysql", *h, secs);
    sorvan_free_manager(h);
    return 0;
  }
  std::fprintf(stderr, "unknown workload %s\n", mode.c_str());
  return 2;
}
