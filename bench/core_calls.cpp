// Fixed cost and throughput of the core calls on the benchmark's own data
// (bench/data/<rows>/t.parquet, made by bench/gen.mjs), through the C
// interface: the SQL group-bys, the SQL workload, the filter, the join and a
// Parquet load. Reports the best wall time and the process CPU time of the
// best run, so that a run on a busy machine still shows the work done.
//
//   bench_core_calls DATA_DIR [reps=7] [threads=0 (all)] [only=name,...]
#include <sys/resource.h>

#include <tbb/global_control.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sorvan.h"

namespace {

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Call {
  const char* name;
  std::function<sorvan_frame*()> run;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_core_calls DATA_DIR [reps] [threads] [only]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int reps = argc > 2 ? std::atoi(argv[2]) : 7;
  const int threads = argc > 3 ? std::atoi(argv[3]) : 0;
  const std::string only = argc > 4 ? std::string(",") + argv[4] + "," : "";
  std::unique_ptr<tbb::global_control> limit;
  if (threads > 0) limit = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, threads);

  sorvan_frame* t = sorvan_load_manager_parquet((dir + "/t.parquet").c_str());
  sorvan_frame* jl = sorvan_load_manager_parquet((dir + "/join_left.parquet").c_str());
  sorvan_frame* jr = sorvan_load_manager_parquet((dir + "/join_right.parquet").c_str());
  if (!t || !jl || !jr) {
    std::fprintf(stderr, "cannot load the data under %s (run bench/run.sh --rows N once)\n", dir.c_str());
    return 1;
  }
  const std::string pq = dir + "/p8.parquet";
  std::vector<Call> calls = {
      {"groupby_i64", [&] { return sorvan_sql_query(t, "SELECT k, SUM(v) AS sv, AVG(v) AS mv FROM t GROUP BY k"); }},
      {"groupby_utf8", [&] { return sorvan_sql_query(t, "SELECT s, SUM(v) AS sv, AVG(v) AS mv FROM t GROUP BY s"); }},
      {"sql", [&] {
         return sorvan_sql_query(t, "SELECT k, SUM(v) AS sv, AVG(v) AS mv FROM t WHERE x > 50 GROUP BY k ORDER BY k LIMIT 100");
       }},
      {"filter", [&] {
         sorvan_frame* m = sorvan_filter_compare_scalar(t, "x", 0, 1, 2 /* > */, 90.0);
         sorvan_frame* f = m ? sorvan_apply_filter(t, m, "filter_mask") : nullptr;
         sorvan_free_manager(m);
         return f;
       }},
      {"join", [&] { return sorvan_hash_join(jl, jr, "fk", "dk"); }},
      {"parquet_load", [&] { return sorvan_load_manager_parquet(pq.c_str()); }},
  };
  for (const Call& c : calls) {
    if (!only.empty() && only.find(std::string(",") + c.name + ",") == std::string::npos) continue;
    double best = 1e30, best_cpu = 0, total_cpu = 0;
    for (int i = 0; i <= reps; ++i) {
      const double c0 = cpu_seconds();
      const auto t0 = std::chrono::steady_clock::now();
      sorvan_frame* out = c.run();
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      const double cpu = cpu_seconds() - c0;
      if (!out) {
        std::fprintf(stderr, "%s failed\n", c.name);
        return 1;
      }
      sorvan_free_manager(out);
      if (i == 0) continue;  // warm-up
      total_cpu += cpu;
      if (s < best) { best = s; best_cpu = cpu; }
    }
    std::printf("%-14s best %8.2f ms  (cpu %8.2f ms)  mean cpu %8.2f ms\n", c.name, best * 1e3, best_cpu * 1e3,
                total_cpu / reps * 1e3);
  }
  sorvan_free_manager(t);
  sorvan_free_manager(jl);
  sorvan_free_manager(jr);
  return 0;
}
