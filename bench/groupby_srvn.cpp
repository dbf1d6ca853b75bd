// The streaming group-by over an SRVN file (sorvan_groupby_agg_srvn) next to
// loading the file and grouping it in memory, each measured in its own
// process so that peak RSS tells the two apart.
//
//   bench_groupby_srvn prepare <parquet> <srvn>        write the SRVN file of a Parquet file
//   bench_groupby_srvn gen <srvn> [rows]               write a file of the bench table's columns
//                                                      (k, v, x, s, c, b; 10,000,000 rows) without
//                                                      the Parquet file
//   bench_groupby_srvn stream <srvn> <out.json> [reps] [threads] [keys]
//                                                      GROUP BY k: SUM(v), MEAN(x), streamed
//                                                      (threads: cap the worker pool, for CPU
//                                                      profiles, 0 = all; keys: k (the default),
//                                                      kb for the two keys k, b, s for the text
//                                                      key s, cb for the text and boolean keys c, b)
//   bench_groupby_srvn memory <srvn> [reps] [keys]     the same after loading the whole file
//
// stream and memory print one JSON line: median and every time in ms, rows,
// groups, rows per second and the process's peak RSS; stream also writes the
// groups as {"k": [sum, mean], ...} to out.json (several keys joined by "|").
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

#include "engine/formats/srvn/writer.h"
#include "engine/frame/frame.h"
#include "bench_util.h"
#include "sorvan.h"

namespace {

constexpr const char* kAggs = R"({"v":"sum","x":"mean"})";

// The group columns of a key variant (nullptr: unknown).
const char* groups_of(const std::string& keys) {
  if (keys == "k") return R"(["k"])";
  if (keys == "kb") return R"(["k","b"])";
  if (keys == "s") return R"(["s"])";
  if (keys == "cb") return R"(["c","b"])";
  return nullptr;
}

// The bench table's formula: (a * i + c) mod (2^63 - 25), distinct for
// distinct i and scattered.
int64_t scatter(uint64_t i, uint64_t a, uint64_t c) {
  const __int128 p = (static_cast<__int128>(1) << 63) - 25;
  return static_cast<int64_t>((static_cast<__int128>(i) * a + c) % p);
}

// Writes `rows` rows of k (Int64, 100,000 values), v and x (Float64), s
// (Utf8, 100,000 texts "cust_N"), c (Utf8, 1,000 texts "city_N") and b
// (Boolean), one row group a million rows.
int generate(const std::string& path, uint64_t rows) {
  using namespace sorvan;
  const std::vector<std::string> names = {"k", "v", "x", "s", "c", "b"};
  const std::vector<ColumnType> types = {ColumnType::int64(), ColumnType::float64(), ColumnType::float64(),
                                         ColumnType::utf8(),  ColumnType::utf8(),    ColumnType::boolean()};
  auto w = create_srvn_writer(path, names, types);
  if (!w.ok()) return 1;
  constexpr uint64_t kBlock = 1'000'000;
  for (uint64_t b = 0; b < rows; b += kBlock) {
    const uint64_t n = std::min(kBlock, rows - b);
    std::vector<Column> cols;
    for (const ColumnType& t : types) cols.emplace_back(t);
    for (auto& c : cols) c.len = n;
    cols[0].data.resize(n * 8);
    cols[1].data.resize(n * 8);
    cols[2].data.resize(n * 8);
    cols[5].data.resize(n);
    cols[3].offsets.emplace();
    cols[4].offsets.emplace();
    cols[3].offsets->push_back(0);
    cols[4].offsets->push_back(0);
    for (uint64_t r = 0; r < n; ++r) {
      const uint64_t i = b + r;
      const int64_t k = scatter(i, 7046029254386353131ULL, 7) % 100000;
      const double v = static_cast<double>(scatter(i, 3202034522624059733ULL, 4354685564936845319ULL) % 100000) / 100.0;
      const double x = static_cast<double>(scatter(i, 2862933555777941757ULL, 3037000493ULL) % 1000000) / 10000.0;
      std::memcpy(cols[0].data.data() + r * 8, &k, 8);
      std::memcpy(cols[1].data.data() + r * 8, &v, 8);
      std::memcpy(cols[2].data.data() + r * 8, &x, 8);
      const std::string s = "cust_" + std::to_string(scatter(i, 5851662637124611173ULL, 11) % 100000);
      const std::string c = "city_" + std::to_string(scatter(i, 1181783497276652981ULL, 13) % 1000);
      append_bytes(cols[3].data, s);
      cols[3].offsets->push_back(static_cast<uint32_t>(cols[3].data.size()));
      append_bytes(cols[4].data, c);
      cols[4].offsets->push_back(static_cast<uint32_t>(cols[4].data.size()));
      cols[5].data[r] = scatter(i, 2685821657736338717ULL, 17) % 2 == 1;
    }
    if (!write_srvn_block_owned(**w, make_block(names, std::move(cols))).ok()) return 1;
  }
  return finish_srvn_writer(**w).ok() ? 0 : 1;
}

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
  std::fprintf(stderr,
               "usage: bench_groupby_srvn prepare <parquet> <srvn> | gen <srvn> [rows] | stream <srvn> <out.json> "
               "[reps] [threads] [k|kb|s|cb] | memory <srvn> [reps] [k|kb|s|cb]\n");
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
  if (mode == "gen") return generate(argv[2], argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 10'000'000);
  const std::string path = argv[2];
  const uint64_t rows = static_cast<uint64_t>(std::max<int64_t>(0, sorvan_srvn_count(path.c_str())));
  if (mode == "stream") {
    if (argc < 4) return usage();
    const int reps = argc > 4 ? std::max(1, std::atoi(argv[4])) : 1;
    const int threads = argc > 5 ? std::max(0, std::atoi(argv[5])) : 0;
    const char* groups = groups_of(argc > 6 ? argv[6] : "k");
    if (!groups) return usage();
    std::optional<tbb::global_control> cap;
    if (threads) cap.emplace(tbb::global_control::max_allowed_parallelism, threads);
    std::vector<double> times;
    sorvan_frame* out = nullptr;
    for (int i = 0; i < reps; ++i) {
      sorvan_free_manager(out);
      const auto t0 = std::chrono::steady_clock::now();
      out = sorvan_groupby_agg_srvn(path.c_str(), groups, kAggs);
      times.push_back(ms_since(t0));
      if (!out) return 1;
    }
    const sorvan::Block& b = out->blocks.at(0);
    const std::size_t nkeys = b.columns.size() - 2;
    std::string json = "{";
    for (uint64_t g = 0; g < b.rows; ++g) {
      if (g) json += ",";
      char num[64];
      json += "\"";
      for (std::size_t k = 0; k < nkeys; ++k) {
        if (k) json += "|";
        json += b.columns[k].is_valid(g) ? b.columns[k].text(g) : "null";
      }
      std::snprintf(num, sizeof num, "\":[%.17g,%.17g]", b.columns[nkeys].value_at<double>(g),
                    b.columns[nkeys + 1].value_at<double>(g));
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
    const char* keys = groups_of(argc > 4 ? argv[4] : "k");
    if (!keys) return usage();
    std::vector<double> times;
    uint64_t groups = 0;
    for (int i = 0; i < reps; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      sorvan_frame* t = sorvan_load_manager_srvn(path.c_str(), -1);
      if (!t) return 1;
      sorvan_frame* g = sorvan_groupby_agg(t, keys, kAggs);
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
