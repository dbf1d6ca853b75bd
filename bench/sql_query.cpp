// SELECT throughput over an in-memory frame.
// Usage: bench_sql_query [rows]   (default 2,000,000)
//        bench_sql_query --file DATA.parquet REPS QUERY...
//   The second form loads the Parquet file once (as table t) and runs each
//   query REPS times, printing the best and median time, the first calls'
//   times, and the median processor time (all threads) and minor page faults
//   per call: those two move far less with the machine's load than the wall
//   time, and the first calls show what a short run (the suite's warm-up and
//   three runs) pays for memory the process has not touched yet.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "bench_clock.h"
#include "engine/formats/parquet/reader.h"
#include "engine/io/mapped_file.h"
#include "engine/pipeline/block_stream.h"
#include "engine/sql/execute.h"

using namespace sorvan;

namespace {

long minor_faults() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// One call as "wall ms/cpu ms/minor faults".
std::string fmt_call(double ms, double cpu, long faults) {
  char b[64];
  std::snprintf(b, sizeof b, " %.1f/%.1f/%ld", ms, cpu, faults);
  return b;
}

template <class T>
T median_of(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int run_on_file(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: bench_sql_query --file DATA.parquet REPS QUERY...\n");
    return 2;
  }
  auto m = MappedFile::open(argv[2]);
  if (!m.ok()) {
    std::fprintf(stderr, "%s: %s\n", argv[2], m.error().c_str());
    return 1;
  }
  const uint8_t* bytes = m->data();
  const std::size_t size = m->size();
  auto src = parquet::open_parquet_source(bytes, size, parquet::ReadOptions{}, std::move(m).value());
  if (!src.ok()) {
    std::fprintf(stderr, "%s\n", src.error().c_str());
    return 1;
  }
  auto f = collect_frame(**src);
  if (!f.ok()) {
    std::fprintf(stderr, "%s\n", f.error().c_str());
    return 1;
  }
  const int reps = std::max(1, std::atoi(argv[3]));
  for (int a = 4; a < argc; ++a) {
    std::vector<double> ms, cpu_ms;
    std::vector<long> faults;
    uint64_t out_rows = 0;
    for (int rep = 0; rep < reps; ++rep) {
      const long f0 = minor_faults();
      const double c0 = cpu_seconds();
      auto t0 = std::chrono::steady_clock::now();
      auto r = execute_sql(*f, argv[a]);
      auto t1 = std::chrono::steady_clock::now();
      cpu_ms.push_back((cpu_seconds() - c0) * 1e3);
      faults.push_back(minor_faults() - f0);
      if (!r.ok()) {
        std::fprintf(stderr, "%s: %s\n", argv[a], r.error().c_str());
        return 1;
      }
      out_rows = r->total_rows;
      ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    std::string first;
    for (std::size_t i = 0; i < std::min<std::size_t>(4, ms.size()); ++i) first += fmt_call(ms[i], cpu_ms[i], faults[i]);
    std::printf("%s\n  best %.2f ms  median %.2f ms  first calls (wall/cpu ms/faults)%s  per call: cpu %.1f ms, %ld minor faults"
                "  (%llu rows in %zu blocks, %llu out)\n",
                argv[a], *std::min_element(ms.begin(), ms.end()), median_of(ms), first.c_str(), median_of(cpu_ms),
                median_of(faults), static_cast<unsigned long long>(f->total_rows), f->blocks.size(),
                static_cast<unsigned long long>(out_rows));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--file") return run_on_file(argc, argv);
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
