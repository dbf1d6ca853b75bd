// The lazy SRVN scan of the benchmark suite (x > 99, keeping id and v) through
// the C interface, in a process of its own so that perf stat and the peak RSS
// see nothing else.
//
//   bench_lazy_srvn scan <srvn> [reps] [cut]   the lazy scan, `reps` timed runs
//   bench_lazy_srvn eager <srvn> [reps] [cut]  the whole file loaded, then filtered
//                                              and narrowed by a SQL query
//
// Both print one JSON line: median and every time in ms, the kept rows, the
// sums of id and v, and the process's peak RSS.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "sorvan.h"

namespace {

using bench::ms_since;
using bench::peak_rss_kb;

int usage() {
  std::fprintf(stderr, "usage: bench_lazy_srvn scan|eager <srvn> [reps] [cut]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string mode = argv[1];
  const std::string path = argv[2];
  const int reps = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
  const double cut = argc > 4 ? std::atof(argv[4]) : 99.0;
  if (mode != "scan" && mode != "eager") return usage();
  std::vector<double> times;
  sorvan_frame* out = nullptr;
  for (int i = 0; i < reps; ++i) {
    sorvan_free_manager(out);
    out = nullptr;
    const auto t0 = std::chrono::steady_clock::now();
    if (mode == "scan") {
      sorvan_lazy_plan* p = sorvan_lazy_scan_srvn(path.c_str());
      sorvan_lazy_filter(p, "x", "gt", cut);
      sorvan_lazy_select(p, R"(["id","v"])");
      out = sorvan_lazy_collect(p);
    } else {
      sorvan_frame* all = sorvan_load_manager_srvn(path.c_str(), -1);
      if (!all) return 1;
      const std::string sql = "SELECT id, v FROM t WHERE x > " + std::to_string(cut);
      out = sorvan_sql_query(all, sql.c_str());
      sorvan_free_manager(all);
    }
    times.push_back(ms_since(t0));
    if (!out) return 1;
  }
  std::vector<double> sorted = times;
  std::sort(sorted.begin(), sorted.end());
  std::string list;
  for (double t : times) list += (list.empty() ? "" : ",") + std::to_string(t);
  std::printf("{\"mode\":\"%s\",\"median_ms\":%.3f,\"times_ms\":[%s],\"rows\":%lld,\"sum_id\":%.17g,\"sum_v\":%.17g,"
              "\"peak_rss_kb\":%ld}\n",
              mode.c_str(), sorted[sorted.size() / 2], list.c_str(), static_cast<long long>(sorvan_get_row_count(out)),
              sorvan_agg_sum(out, "id"), sorvan_agg_sum(out, "v"), peak_rss_kb());
  sorvan_free_manager(out);
  return 0;
}
