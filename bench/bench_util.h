// Timing pieces the benchmark programs share: wall time since a start, peak
// RSS, the one-line report of a process-per-workload run, and best-of-N runs
// of a frame-producing call with its processor time.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include <mimalloc.h>

#include "bench_clock.h"
#include "engine/base/alloc.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Bytes as MiB.
inline double mib(uint64_t b) { return static_cast<double>(b) / (1 << 20); }

inline double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Peak resident set of this process so far, in KiB.
inline long peak_rss_kb() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

inline double peak_rss_mb() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// The number of a "key:" line of /proc/<pid>/<file> (pid 0: this process),
// in KiB as the kernel writes it ("VmRSS", "VmHWM" of "status",
// "AnonHugePages" of "smaps_rollup"); 0 when the line is missing.
inline uint64_t proc_kib(const char* file, const char* key, pid_t pid = 0) {
  std::ifstream in((pid ? "/proc/" + std::to_string(pid) : std::string("/proc/self")) + "/" + file);
  const std::string prefix = std::string(key) + ":";
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) return std::strtoull(line.c_str() + prefix.size(), nullptr, 10);
  return 0;
}

// Starts a new peak: this process's high-water mark drops to what is
// resident now.
inline void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Gives what earlier cases freed back to the system and starts a new peak, so
// that the next peak is the next call's own: the resident bytes now.
inline uint64_t start_peak() {
  sorvan::sv_allocator_trim();
  mi_collect(true);
  reset_peak_rss();
  return proc_kib("status", "VmRSS") * 1024;
}

// "<what> rows=<n> seconds=<s> rows_per_s=<r> peak_rss_mb=<m>", the line the
// connector scripts read.
inline void report_rows(const char* what, int64_t rows, double secs) {
  std::printf("%s rows=%lld seconds=%.3f rows_per_s=%.0f peak_rss_mb=%.0f\n", what, static_cast<long long>(rows),
              secs, rows > 0 ? static_cast<double>(rows) / secs : 0.0, peak_rss_mb());
}

// Whether the measurement `what` runs under the name filter `only` (every one
// when there is none).
inline bool selected(const char* what, const char* only) { return !only || std::strstr(what, only); }

struct Best {
  bool ok = false;
  std::string error;   // the first failure's text
  double seconds = 0;  // the best wall time of a run
  double cpu = 0;      // processor seconds per run (all threads)
  uint64_t rows = 0;   // total_rows of the last run's frame
};

// Runs fn (returning a Result<Frame>) `reps` times; stops at the first failure.
template <class Fn>
Best best_of(int reps, Fn&& fn) {
  Best b;
  b.seconds = 1e300;
  const double c0 = cpu_seconds();
  for (int r = 0; r < reps; ++r) {
    const auto t0 = Clock::now();
    auto out = fn();
    const double s = seconds_since(t0);
    if (!out.ok()) {
      b.error = out.error();
      return b;
    }
    b.rows = out->total_rows;
    b.seconds = std::min(b.seconds, s);
  }
  b.cpu = (cpu_seconds() - c0) / reps;
  b.ok = true;
  return b;
}

// best_of for the measurement `what` when the name filter `only` selects
// it; nothing when it does not, or when a run fails (after the line
// "<what> FAILED: <error>").
template <class Fn>
std::optional<Best> measure_best(const char* what, const char* only, int reps, Fn&& fn) {
  if (!selected(what, only)) return std::nullopt;
  Best b = best_of(reps, fn);
  if (!b.ok) {
    std::printf("%-22s FAILED: %s\n", what, b.error.c_str());
    return std::nullopt;
  }
  return b;
}

}  // namespace bench
