// The PostgreSQL connector's workloads, one per process so that each peak
// RSS is its own (bench/postgres.sh runs them next to psql \copy).
//
//   bench_postgres files ROWS DIR          writes DIR/rows.csv (header) and DIR/rows.srvn
//   bench_postgres write ROWS CONN TABLE   builds the frame, then sorvan_write_sql append (COPY)
//   bench_postgres srvn PATH CONN TABLE    sorvan_write_sql_srvn of the file
//   bench_postgres scan CONN QUERY         sorvan_scan_sql
//
// Prints one line: "<workload> rows=<n> seconds=<wall> rows_per_s=<r> peak_rss_mb=<m>";
// for write, the seconds cover the write only (the frame is built first).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "engine/formats/csv/writer.h"
#include "engine/formats/srvn/frame_writer.h"
#include "sorvan.h"

#include "bench_util.h"

using namespace sorvan;

namespace {

// id bigint, price double precision, name text, day date, ts timestamp.
Frame make_frame(uint64_t rows) {
  const uint64_t block_rows = 250000;
  std::mt19937_64 rng(42);
  static const char* words[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"};
  Frame f;
  for (uint64_t start = 0; start < rows; start += block_rows) {
    const uint64_t n = std::min(block_rows, rows - start);
    std::vector<int64_t> id(n), day(n), ts(n);
    std::vector<double> price(n);
    std::vector<std::string> name(n);
    for (uint64_t i = 0; i < n; ++i) {
      const uint64_t r = rng();
      id[i] = static_cast<int64_t>(start + i);
      price[i] = static_cast<double>(r % 100000) / 100.0;
      name[i] = std::string(words[(r >> 24) % 8]) + std::to_string((r >> 32) % 1000);
      day[i] = 18000 + static_cast<int64_t>((r >> 40) % 2000);
      ts[i] = 1600000000000000 + static_cast<int64_t>(start + i) * 1000 + static_cast<int64_t>((r >> 44) % 1000);
    }
    VastaBlock b = make_block({"id", "price", "name", "day", "ts"},
                              {make_i64_column(id), make_f64_column(price), make_text_column(name),
                               make_i64_column(day, ColumnType::date()), make_i64_column(ts, ColumnType::timestamp())});
    if (!add_block(f, std::move(b)).ok()) std::abort();
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench_postgres files|write|srvn|scan ...\n");
    return 2;
  }
  const std::string mode = argv[1];
  if (mode == "files") {
    const uint64_t rows = std::strtoull(argv[2], nullptr, 10);
    const std::string dir = argv[3];
    Frame f = make_frame(rows);
    auto csv = CsvFileWriter::create(dir + "/rows.csv");
    if (!csv || !(*csv)->write_header(f.schema->column_names).ok()) return 1;
    for (const auto& b : f.blocks)
      if (!(*csv)->write_rows(b).ok()) return 1;
    if (!(*csv)->finish().ok()) return 1;
    if (!write_frame_srvn(f, dir + "/rows.srvn").ok()) return 1;
    return 0;
  }
  if (mode == "write" && argc >= 5) {
    Frame f = make_frame(std::strtoull(argv[2], nullptr, 10));
    const auto t0 = bench::Clock::now();
    const int64_t n = sorvan_write_sql(&f, argv[3], argv[4], "append", "[]");
    bench::report_rows("write_sql", n, bench::seconds_since(t0));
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
    bench::report_rows("scan_sql", static_cast<int64_t>(h->total_rows), secs);
    sorvan_free_manager(h);
    return 0;
  }
  std::fprintf(stderr, "unknown workload %s\n", mode.c_str());
  return 2;
}
