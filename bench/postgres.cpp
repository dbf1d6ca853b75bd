// The PostgreSQL connector's workloads, one per process so that each peak
// RSS is its own (bench/postgres.sh runs them next to psql \copy).
//
//   bench_postgres files ROWS DIR          writes DIR/rows.csv (header) and DIR/rows.srvn
//   bench_postgres write ROWS CONN TABLE   builds the frame, then sorvan_write_sql append (COPY)
//   bench_postgres insert ROWS CONN TABLE  the same through the pipelined INSERT path: mode upsert, key id
//   bench_postgres srvn PATH CONN TABLE    sorvan_write_sql_srvn of the file
//   bench_postgres scan CONN QUERY         sorvan_scan_sql
//
// Prints one line: "<workload> rows=<n> seconds=<wall> rows_per_s=<r> peak_rss_mb=<m>";
// for write and insert, the seconds cover the write only (the frame is built
// first); scan adds " id_sum=<s>", the sum of its first column.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/formats/csv/writer.h"
#include "engine/formats/srvn/frame_writer.h"
#include "sorvan.h"

#include "bench_db.h"
#include "bench_sql_frame.h"
#include "bench_util.h"

using namespace sorvan;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench_postgres files|write|srvn|scan ...\n");
    return 2;
  }
  const std::string mode = argv[1];
  if (mode == "files") {
    const uint64_t rows = std::strtoull(argv[2], nullptr, 10);
    const std::string dir = argv[3];
    Frame f = bench::make_sql_frame(rows);
    auto csv = CsvFileWriter::create(dir + "/rows.csv");
    if (!csv || !(*csv)->write_header(f.schema->column_names).ok()) return 1;
    for (const auto& b : f.blocks)
      if (!(*csv)->write_rows(b).ok()) return 1;
    if (!(*csv)->finish().ok()) return 1;
    if (!write_frame_srvn(f, dir + "/rows.srvn").ok()) return 1;
    return 0;
  }
  if ((mode == "write" || mode == "insert") && argc >= 5) {
    Frame f = bench::make_sql_frame(std::strtoull(argv[2], nullptr, 10));
    const bool insert = mode == "insert";
    const auto t0 = bench::Clock::now();
    const int64_t n = sorvan_write_sql(&f, argv[3], argv[4], insert ? "upsert" : "append", insert ? "[\"id\"]" : "[]");
    bench::report_rows(insert ? "insert_sql" : "write_sql", n, bench::seconds_since(t0));
    return n < 0;
  }
  if (mode == "srvn" && argc >= 5) {
    const auto t0 = bench::Clock::now();
    const int64_t n = sorvan_write_sql_srvn(argv[2], argv[3], argv[4], "append", "[]");
    bench::report_rows("write_sql_srvn", n, bench::seconds_since(t0));
    return n < 0;
  }
  if (mode == "scan") {
    const auto t0 = bench::Clock::now();
    sorvan_frame* h = sorvan_scan_sql(argv[2], argv[3]);
    const double secs = bench::seconds_since(t0);
    if (!h) return 1;
    bench::report_read("scan_sql", *h, secs);
    sorvan_free_manager(h);
    return 0;
  }
  std::fprintf(stderr, "unknown workload %s\n", mode.c_str());
  return 2;
}
