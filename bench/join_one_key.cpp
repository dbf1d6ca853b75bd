// A join of ROWS x ROWS rows on one key (every row the same key): ROWS^2
// result rows of four Int64 columns, built under the process's memory
// profile (run it under an address-space limit, e.g. prlimit --as=4G, for a
// budget of 1 GiB). Prints the budget, the result's rows and bytes (or the
// refusal) and the process's peak resident memory.
//
// Usage: bench_join_one_key [ROWS=5700]
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_util.h"
#include "engine/compute/join.h"
#include "engine/frame/frame_size.h"
#include "engine/runtime/profile.h"

using namespace sorvan;

int main(int argc, char** argv) {
  const uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 5700;
  std::vector<int64_t> key(n, 1), pos(n);
  for (uint64_t i = 0; i < n; ++i) pos[i] = static_cast<int64_t>(i);
  auto side = [&](const char* k, const char* v) {
    auto f = frame_from_block(make_block({k, v}, {make_i64_column(key), make_i64_column(pos)}));
    if (!f) std::exit(1);
    return std::move(f).value();
  };
  const Frame left = side("k", "lpos"), right = side("k", "rpos");
  const uint64_t budget = read_global_profile().budget_bytes;
  auto r = hash_join_frames(left, right, "k", "k");
  const double peak = static_cast<double>(bench::proc_kib("status", "VmHWM")) / 1024.0;
  if (!r) {
    std::printf("budget %llu bytes: refused: %s; peak RSS %.1f MiB\n", static_cast<unsigned long long>(budget),
                r.error().c_str(), peak);
    return 1;
  }
  std::printf("budget %llu bytes: %llu rows, %llu bytes (%.1f MB); peak RSS %.1f MiB\n",
              static_cast<unsigned long long>(budget), static_cast<unsigned long long>(r->total_rows),
              static_cast<unsigned long long>(frame_bytes(*r)), static_cast<double>(frame_bytes(*r)) / 1e6, peak);
  return 0;
}
