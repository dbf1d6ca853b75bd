// SELECT throughput over an in-memory frame.
// Usage: bench_sql_query [rows]   (default 2,000,000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "engine/sql/execute.h"

using namespace sorvan;

int main(int argc, char** argv) {
  const uint64_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2'000'000;
  const uint64_t block_rows = 1'000'000;
  Frame f;
  std::mt19937_64 rng(42);
  for (uint64_t start = 0; start < rows; start += block_rows) {
    const uint64_t n = std::min(block_rows, rows - start);
    std::vector<int64_t> k(n);
    std::vector<double> v(n), x(n);
    for (uint64_t i = 0; i < n; ++i) {
      k[i] = static_cast<int64_t>(rng() % 1000);
      v[i] = static_cast<double>(rng() % 100000) / 10.0;
      x[i] = static_cast<double>(rng() % 1000000) / 10000.0;  // 0 .. 100
    }
    std::vector<Column> cols;
    cols.push_back(make_i64_column(k));
    cols.push_back(make_f64_column(v));
    cols.push_back(make_f64_column(x));
    if (!add_block(f, make_block({"k", "v", "x"}, std::move(cols))).ok()) return 1;
  }
  const char* queries[] = {
      "SELECT k, SUM(v), AVG(v) FROM t WHERE x > 50 GROUP BY k ORDER BY k LIMIT 100",
      "SELECT * FROM t WHERE x > 99",
      "SELECT * FROM t ORDER BY v LIMIT 10",
      "SELECT COUNT(*), SUM(v), MIN(x), MAX(x) FROM t WHERE k BETWEEN 10 AND 500",
      "SELECT * FROM t",
  };
  for (const char* q : queries) {
    double best = 1e30;
    uint64_t out_rows = 0;
    for (int rep = 0; rep < 3; ++rep) {
      auto t0 = std::chrono::steady_clock::now();
      auto r = execute_sql(f, q);
      auto t1 = std::chrono::steady_clock::now();
      if (!r.ok()) {
        std::fprintf(stderr, "%s: %s\n", q, r.error().c_str());
        return 1;
      }
      out_rows = r->total_rows;
      best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    std::printf("%-80s %8.1f ms  %7.1f Mrows/s  (%llu rows out)\n", q, best * 1e3, rows / best / 1e6,
                static_cast<unsigned long long>(out_rows));
  }
  return 0;
}
