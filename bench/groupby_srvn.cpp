// The streaming group-by over an SRVN file (sorvan_groupby_agg_srvn) next to
// loading the file and grouping it in memory, each measured in its own
// process so that peak RSS tells the two apart.
//
//   bench_groupby_srvn prepare <parquet> <srvn>        write the SRVN file of a Parquet file
//   bench_groupby_srvn stream <srvn> <out.json> [reps] [threads]
//                                                      GROUP BY k: SUM(v), MEAN(x), streamed
//                                                      (threads: cap the worker pool, for CPU profiles)
//   bench_groupby_srvn memory <srvn> [reps]            the same after loading the whole file
//
// stream and memory print one JSON line: median and every time in ms, rows,
// groups, rows per second and the process's peak RSS; stream also writes the
// groups as {"k": [sum, mean], ...} to out.json.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <tbb/global_control.h>

#include "engine/frame/vastablock.h"
#include "bench_util.h"
#include "sorvan.h"

namespace {

constexpr const char* kGroups = R"(["k"])";
constexpr const char* kAggs = R"({"v":"sum","x":"mean"})";

using bench::ms_since;
using bench::peak_rss_kb;

void report(const char* mode, std::vector<double> times, uint64_t rows, uint64_t groups) {
  std::vector<double> sorted = times;
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted[sorted.size() / 2];
  std::string list;
  for (double t : times) list += (list.empty() ? "" : ",") + std::to_string(t);
  std::printf("{\"mode\":\"%s\",\"median_ms\":%.3f,\"times_ms\":[%s],\"rows\":%llu,\"groups\":%llu,"
              "\"rows_per_s\":%.0f,\"peak_rss_kb\":%ld}\n",
              mode, median, list.c_str(), static_cast<unsigned long long>(rows),
              static_cast<unsigned long long>(groups), rows / (median / 1000.0), peak_rss_kb());
}

int usage() {
  std::fprintf(stderr, "usage: bench_groupby_srvn prepare <parquet> <srvn> | stream <srvn> <out.json> [reps] [threads] | memory <srvn> [reps]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string mode = argv[1];
  if (mode == "prepare") {
    if (argc < 4) return usage();
    sorvan_frame* t = sorvan_load_manager_parquet(argv[2]);
    if (!t) return 1;
    const int64_t rc = sorvan_to_srvn(t, argv[3]);
    sorvan_free_manager(t);
    return rc < 0 ? 1 : 0;
  }
  const std::string path = argv[2];
  const uint64_t rows = static_cast<uint64_t>(std::max<int64_t>(0, sorvan_srvn_count(path.c_str())));
  if (mode == "stream") {
    if (argc < 4) return usage();
    const int reps = argc > 4 ? std::max(1, std::atoi(argv[4])) : 1;
    const int threads = argc > 5 ? std::max(1, std::atoi(argv[5])) : 0;
    std::optional<tbb::global_control> cap;
    if (threads) cap.emplace(tbb::global_control::max_allowed_parallelism, threads);
    std::vector<double> times;
    sorvan_frame* out = nullptr;
    for (int i = 0; i < reps; ++i) {
      sorvan_free_manager(out);
      const auto t0 = std::chrono::steady_clock::now();
      out = sorvan_groupby_agg_srvn(path.c_str(), kGroups, kAggs);
      times.push_back(ms_since(t0));
      if (!out) return 1;
    }
    const sorvan::VastaBlock& b = out->blocks.at(0);
    std::string json = "{";
    for (uint64_t g = 0; g < b.rows; ++g) {
      if (g) json += ",";
      char num[64];
      json += "\"";
      json += b.columns[0].text(g);
      std::snprintf(num, sizeof num, "\":[%.17g,%.17g]", b.columns[1].value_at<double>(g), b.columns[2].value_at<double>(g));
      json += num;
    }
    json += "}";
    std::ofstream(argv[3]) << json;
    report("stream", times, rows, b.rows);
    sorvan_free_manager(out);
    return 0;
  }
  if (mode == "memory") {
    const int reps = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
    std::vector<double> times;
    uint64_t groups = 0;
    for (int i = 0; i < reps; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      sorvan_frame* t = sorvan_load_manager_srvn(path.c_str(), -1);
      if (!t) return 1;
      sorvan_frame* g = sorvan_groupby_agg(t, kGroups, kAggs);
      times.push_back(ms_since(t0));
      if (!g) return 1;
      groups = g->total_rows;
      sorvan_free_manager(g);
      sorvan_free_manager(t);
    }
    report("memory", times, rows, groups);
    return 0;
  }
  return usage();
}
