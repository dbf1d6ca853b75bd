// The lazy SRVN scan of the benchmark suite (x > 99, keeping id and v) through
// the C interface, in a process of its own so that perf stat and the peak RSS
// see nothing else.
//
//   bench_lazy_srvn scan <srvn> [reps] [cut]   the lazy scan, `reps` timed runs
//   bench_lazy_srvn eager <srvn> [reps] [cut]  the whole file loaded, then filtered
//                                              and narrowed by a SQL query
//   bench_lazy_srvn floor <srvn> [reps]        only the decoding the scan cannot
//                                              avoid: every chunk of x, id and v
//                                              read from the file and decoded
//                                              piece by piece, a pool task per
//                                              chunk, nothing kept
//   bench_lazy_srvn floor-whole <srvn> [reps]  the same chunks, each staged and
//                                              decoded whole in one call
//
// Each prints one JSON line: median and every time in ms, the process's peak
// RSS, and for scan and eager the kept rows and the sums of id and v. The
// floor mode also gives the summed time of its chunk tasks (the processor
// time the decoding takes): the scan's median over the floor's tells what
// the filter, the gathering and the scheduling add.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "engine/base/parallel.h"
#include "engine/formats/srvn/reader.h"
#include "engine/frame/schema.h"
#include "sorvan.h"

namespace {

using bench::ms_since;
using bench::peak_rss_kb;

int usage() {
  std::fprintf(stderr, "usage: bench_lazy_srvn scan|eager|floor|floor-whole <srvn> [reps] [cut]\n");
  return 2;
}

// The floor mode: see the top of the file.
int floor_mode(const std::string& path, int reps, bool whole) {
  using namespace sorvan;
  auto file = open_srvn_file(path);
  if (!file.ok()) return 1;
  auto groups = index_srvn_groups(*file);
  if (!groups.ok()) return 1;
  std::vector<std::size_t> cols;
  for (const char* name : {"x", "id", "v"})
    for (std::size_t c = 0; c < file->columns.size(); ++c)
      if (file->columns[c].name == name) cols.push_back(c);
  if (cols.size() != 3) return 1;
  struct Job {
    const GroupRef* g;
    std::size_t c;
  };
  std::vector<Job> jobs;
  for (const GroupRef& g : *groups)
    for (std::size_t c : cols) jobs.push_back({&g, c});
  std::vector<double> times, busy;
  for (int i = 0; i < reps; ++i) {
    std::vector<double> spent(jobs.size());
    const auto t0 = std::chrono::steady_clock::now();
    bool ok = true;
    parallel_each(jobs.size(), [&](std::size_t k) {
      const auto j0 = std::chrono::steady_clock::now();
      const Job& j = jobs[k];
      auto type = type_from_code(file->columns[j.c].type_code);
      if (whole) {
        ByteBuffer staged(srvn_chunk_bytes(j.g->chunks[j.c]));
        auto chunk = srvn_stage_chunk(*file, j.g->chunks[j.c], staged.data());
        Column col(type ? *type : ColumnType::int64());
        if (!type || !chunk.ok()) {
          ok = false;
          return;
        }
        srvn_reserve_reusable(*chunk, *type, j.g->rows, col);
        if (!decode_srvn_chunk_into(*chunk, *type, j.g->rows, file->columns[j.c].name, col).ok()) ok = false;
        spent[k] = ms_since(j0);
        return;
      }
      SrvnChunkReader reader;
      if (!type || !reader.open_in_file(*file, j.g->chunks[j.c], *type, j.g->rows, file->columns[j.c].name).ok()) {
        ok = false;
        return;
      }
      Column piece(*type);
      for (;;) {
        auto got = reader.next(uint64_t{1} << 13, piece);
        if (!got.ok()) ok = false;
        if (!got.ok() || *got == 0) break;
      }
      spent[k] = ms_since(j0);
    });
    times.push_back(ms_since(t0));
    if (!ok) return 1;
    double sum = 0;
    for (double t : spent) sum += t;
    busy.push_back(sum);
  }
  std::vector<double> sorted = times;
  std::sort(sorted.begin(), sorted.end());
  std::sort(busy.begin(), busy.end());
  std::string list;
  for (double t : times) list += (list.empty() ? "" : ",") + std::to_string(t);
  std::printf("{\"mode\":\"%s\",\"median_ms\":%.3f,\"times_ms\":[%s],\"chunks\":%zu,\"threads\":%zu,"
              "\"task_ms_median\":%.3f,\"peak_rss_kb\":%ld}\n",
              whole ? "floor-whole" : "floor", sorted[sorted.size() / 2], list.c_str(), jobs.size(), pool_width(),
              busy[busy.size() / 2], peak_rss_kb());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string mode = argv[1];
  const std::string path = argv[2];
  const int reps = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
  const double cut = argc > 4 ? std::atof(argv[4]) : 99.0;
  if (mode == "floor" || mode == "floor-whole") return floor_mode(path, reps, mode == "floor-whole");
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
