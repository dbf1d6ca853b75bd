// The bound a cluster worker reserves for a query (sql/query_bound.h) next to
// what the query really adds to the worker's resident memory, over a
// partition of ROWS rows (id Int64, x Float64 in [0, 1), s a text of 21
// bytes, g Int64 of 1000 values): for each size and query, a fresh process
// of its own builds the partition, lets go of its build's leftovers, starts
// a new peak, then takes the worker's steps (the bound before the WHERE mask
// and once it is known, execute_plan, the reply's encoder) and prints the
// most it reserved and its peak resident memory above where it started.
//
// Usage: bench_worker_bound [--rows 1000000,6000000,14000000]
//        bench_worker_bound --one ROWS QUERY   (one measurement, one line)
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_util.h"
#include "engine/base/alloc.h"
#include "engine/formats/arrow/ipc_stream.h"
#include "engine/frame/frame.h"
#include "engine/frame/frame_size.h"
#include "engine/sql/bind.h"
#include "engine/sql/execute.h"
#include "engine/sql/plan_steps.h"
#include "engine/sql/query_bound.h"

using namespace sorvan;

namespace {

const char* const kQueries[] = {
    "SELECT * FROM t WHERE x >= 0",
    "SELECT id, s FROM t WHERE x < 0.25",
    "SELECT id, x FROM t",
    "SELECT g, COUNT(*) AS n, SUM(x) AS sx FROM t GROUP BY g",
    "SELECT g, MAX(x) AS m FROM t WHERE x < 0.5 GROUP BY g",
    "SELECT id, SUM(x) AS sx FROM t GROUP BY id",
    "SELECT s, COUNT(*) AS n FROM t GROUP BY s",
    "SELECT id, x, s FROM t ORDER BY x DESC LIMIT 10",
};
constexpr int kQueryCount = sizeof(kQueries) / sizeof(kQueries[0]);

Frame partition(uint64_t rows) {
  Frame f = empty_frame();
  const uint64_t block = uint64_t{1} << 20;
  uint64_t seed = 0x9e3779b97f4a7c15ULL;
  for (uint64_t from = 0; from < rows; from += block) {
    const uint64_t n = std::min(block, rows - from);
    std::vector<int64_t> id(n), g(n);
    std::vector<double> x(n);
    std::vector<std::string> s(n);
    for (uint64_t i = 0; i < n; ++i) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      id[i] = static_cast<int64_t>(from + i);
      g[i] = static_cast<int64_t>((from + i) % 1000);
      x[i] = static_cast<double>(seed >> 11) / 9007199254740992.0;
      s[i] = fmt::format("name-{:016}", from + i);
    }
    if (!add_block(f, make_block({"id", "x", "s", "g"}, {make_i64_column(id), make_f64_column(x),
                                                         make_text_column(s), make_i64_column(g)}))
             .ok())
      std::exit(1);
  }
  return f;
}

uint64_t rss() { return bench::proc_kib("status", "VmRSS") * 1024; }
uint64_t peak() { return bench::proc_kib("status", "VmHWM") * 1024; }

// One measurement: "rows query partition_bytes bound added_peak result_rows".
int one(uint64_t rows, int q) {
  const Frame f = partition(rows);
  auto plan = plan_sql(kQueries[q]);
  if (!plan) return 1;
  // The pool's threads started (their stacks are the process's, not the
  // query's) by a query of a few rows.
  (void)execute_sql(f, "SELECT id FROM t WHERE id < 3");
  // What building the partition freed goes back to the system first, so the
  // query's pages are its own.
  sv_allocator_trim();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  sv_allocator_trim();
#if !defined(SORVAN_NO_MIMALLOC)
  mi_collect(true);
#endif
  ::malloc_trim(0);
  const uint64_t start = rss();
  bench::reset_peak_rss();
  uint64_t bound = 0;
  uint64_t result_rows = 0;
  if (!sql::answers_input(*plan, f.total_rows)) {
    bound = std::max(sql::query_bound_scratch(f, *plan),
                     plan->where ? sql::where_bound(f, *plan) : sql::query_bound(f, *plan));
    const WhereGate gate = [&](const ByteBuffer& mask) -> Status {
      bound = std::max(bound, sql::query_bound(f, *plan, &mask));
      return ok_status();
    };
    auto r = execute_plan(f, *plan, gate);
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().c_str());
      return 1;
    }
    result_rows = r->total_rows;
    auto result = std::make_shared<const Frame>(std::move(r).value());
    auto enc = IpcStreamEncoder::make(result);
    if (!enc) return 1;
    (void)(*enc)->held_bytes();
  }
  const uint64_t added = peak() > start ? peak() - start : 0;
  std::printf("%llu %d %llu %llu %llu %llu\n", static_cast<unsigned long long>(rows), q,
              static_cast<unsigned long long>(frame_bytes(f)), static_cast<unsigned long long>(bound),
              static_cast<unsigned long long>(added), static_cast<unsigned long long>(result_rows));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--one") return one(std::strtoull(argv[2], nullptr, 10), std::atoi(argv[3]));
  std::string sizes = "1000000,6000000,14000000";
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--rows") sizes = argv[i + 1];
  std::vector<uint64_t> rows;
  std::stringstream in(sizes);
  for (std::string part; std::getline(in, part, ',');) rows.push_back(std::strtoull(part.c_str(), nullptr, 10));
  // Each measurement's allocator gives freed memory back at once, in pages of
  // its own size, so that memory its build freed does not stand in for the
  // query's (mimalloc's freed pages otherwise stay resident for a while).
  ::setenv("MIMALLOC_LARGE_OS_PAGES", "0", 1);
  ::setenv("MIMALLOC_DECOMMIT_DELAY", "0", 1);
  std::printf("%10s  %8s  %10s  %10s  %6s  %s\n", "rows", "part MB", "bound MB", "added MB", "ratio", "query");
  for (uint64_t n : rows)
    for (int q = 0; q < kQueryCount; ++q) {
      const std::string cmd = fmt::format("{} --one {} {}", argv[0], n, q);
      FILE* p = ::popen(cmd.c_str(), "r");
      if (!p) return 1;
      unsigned long long r = 0, part = 0, bound = 0, added = 0, got = 0;
      int qi = 0;
      const int read = std::fscanf(p, "%llu %d %llu %llu %llu %llu", &r, &qi, &part, &bound, &added, &got);
      ::pclose(p);
      if (read != 6) {
        std::printf("%10llu  failed: %s\n", static_cast<unsigned long long>(n), kQueries[q]);
        continue;
      }
      std::printf("%10llu  %8.1f  %10.1f  %10.1f  %6.2f  %s  (%llu rows)\n", r, part / 1e6, bound / 1e6, added / 1e6,
                  added ? static_cast<double>(bound) / static_cast<double>(added) : 0.0, kQueries[q], got);
      std::fflush(stdout);
    }
  return 0;
}
