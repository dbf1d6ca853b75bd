// Throughput of the sort, filter and aggregate kernels on one frame.
// Usage: bench_compute_kernels [rows] [filter]   (default 10,000,000 rows;
// "filter" runs only the gathers and filters, best of more runs)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string>
#include <vector>

#include "engine/compute/compare.h"
#include "engine/compute/math.h"
#include "engine/compute/sort.h"
#include "engine/frame/frame.h"
#include "sorvan.h"

#include "bench_clock.h"

using namespace sorvan;

namespace {

// Processor time per run (all threads, user + system) of the last measurement:
// on a shared machine it moves far less with the load than the wall time.
double g_cpu_per_run = 0;

// Runs fn reps times and returns the fastest wall time in seconds. The processor time spans all
// the runs and is divided by reps, so g_cpu_per_run is an average rather than the time of the best
// run: runs of 40, 42 and 50 ms return 0.040.
template <class Fn>
double best_seconds(int reps, Fn&& fn) {
  double best = 1e300;
  const double c0 = cpu_seconds();
  for (int r = 0; r < reps; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  g_cpu_per_run = (cpu_seconds() - c0) / reps;
  return best;
}

// Throughput is rows / s / 1e6, so 10,000,000 rows in 0.05 s print 50.000 ms and 200.0 M rows/s.
// The cpu figure is whatever the last best_seconds call left, so call this straight after one.
void report(const char* what, uint64_t rows, double s) {
  std::printf("%-34s %10.3f ms  %10.1f M rows/s  (cpu %.1f ms/run)\n", what, s * 1e3, rows / s / 1e6,
              g_cpu_per_run * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10'000'000ULL;
  const bool only_filter = argc > 2 && std::string(argv[2]) == "filter";
  const int freps = only_filter ? 20 : 5;
  // The seed is fixed, so the same row count always builds the same data. The range is symmetric
  // about zero, so a > 0 test keeps about half the rows.
  std::mt19937_64 rng(1);
  std::vector<double> f(n);
  std::vector<int64_t> i(n);
  std::uniform_real_distribution<double> u(-1e6, 1e6);
  for (uint64_t k = 0; k < n; ++k) {
    f[k] = u(rng);
    i[k] = static_cast<int64_t>(rng());
  }
  std::vector<Column> cols;
  cols.push_back(make_f64_column(f));
  cols.push_back(make_i64_column(i));
  // The frame holds one block with columns f and i. The vectors f and i are still read below, by
  // argsort_f64 and when the rows are cut into ten blocks.
  Frame frame = std::move(frame_from_block(make_block({"f", "i"}, std::move(cols)))).value();
  std::printf("rows: %llu\n", static_cast<unsigned long long>(n));

  // Each timed call adds part of its result to sink, and sink is printed as a checksum at the end,
  // so every result is used.
  uint64_t sink = 0;
  auto fp = column_pieces(frame, "f").value();
  auto ip = column_pieces(frame, "i").value();
  if (!only_filter) {
    report("argsort Float64 (permutation)", n, best_seconds(3, [&] { sink += argsort_f64(f, false)[0]; }));
    report("argsort Int64 (permutation)", n, best_seconds(3, [&] { sink += argsort_column(frame, 1, false)[0]; }));
    report("sort_values Float64 (2 columns)", n, best_seconds(3, [&] {
             auto s = sort_frame(frame, "f", false);
             sink += s->total_rows;
           }));
    report("compare Float64 > 0 (mask)", n, best_seconds(5, [&] { sink += compare_pieces_scalar(fp, CompareOp::Gt, 0.0).size(); }));
    report("compare Int64 < 0 (mask)", n, best_seconds(5, [&] { sink += compare_pieces_scalar(ip, CompareOp::Lt, int64_t{0}).size(); }));
  }
  // The mask is built once, outside the timing. It serves both frames because they hold the same
  // rows in the same order.
  ByteBuffer mask = compare_pieces_scalar(fp, CompareOp::Gt, 0.0);
  report("apply filter (2 columns, ~50%)", n, best_seconds(freps, [&] { sink += filter_frame(frame, mask.span())->total_rows; }));

  // The same rows in ten blocks, plus a short text column: gathers and
  // filters must read the blocks in place.
  Frame blocks10 = empty_frame();
  {
    // The block size is n/10 rounded up, so the last block can be shorter and a small n gives
    // fewer than ten blocks: n = 25 gives per = 3 and nine blocks, the last with one row.
    const uint64_t per = (n + 9) / 10;
    for (uint64_t b0 = 0; b0 < n; b0 += per) {
      const uint64_t e0 = std::min(n, b0 + per);
      std::vector<double> fb(f.begin() + b0, f.begin() + e0);
      std::vector<int64_t> ib(i.begin() + b0, i.begin() + e0);
      std::vector<std::string> sb;
      sb.reserve(e0 - b0);
      // The text comes from the low 20 bits of each Int64 value, so there are at most 1,048,576
      // distinct strings.
      for (uint64_t k = b0; k < e0; ++k) sb.push_back("s" + std::to_string(i[k] & 0xFFFFF));
      std::vector<Column> bc;
      bc.push_back(make_f64_column(fb));
      bc.push_back(make_i64_column(ib));
      bc.push_back(make_text_column(sb));
      if (!add_block(blocks10, make_block({"f", "i", "s"}, std::move(bc))).ok()) return 1;
    }
  }
  std::vector<uint64_t> top10;
  // These indices continue the same generator after the data fill, and they may repeat.
  for (int k = 0; k < 10; ++k) top10.push_back(rng() % n);
  Buffer<uint64_t> perm = argsort_f64(f, false);
  // The row count passed is 10, so the rate counts only the ten gathered rows.
  report("take_rows 10 rows of 10 blocks", 10, best_seconds(5, [&] { sink += take_rows(blocks10, top10)->total_rows; }));
  // The permutation from argsort sends every row through the gather in sorted order, which jumps
  // between blocks.
  report("take_rows permutation, 10 blocks", n, best_seconds(3, [&] { sink += take_rows(blocks10, perm.span())->total_rows; }));
  report("apply filter 10 blocks (3 cols)", n, best_seconds(freps, [&] { sink += filter_frame(blocks10, mask.span())->total_rows; }));
  if (only_filter) {
    std::printf("(checksum %llu)\n", static_cast<unsigned long long>(sink));
    return 0;
  }

  double dsink = 0;
  report("sum Float64", n, best_seconds(5, [&] { dsink = dsink + agg_sum(fp); }));
  report("mean Float64", n, best_seconds(5, [&] { dsink = dsink + agg_mean(fp); }));
  report("min Float64", n, best_seconds(5, [&] { dsink = dsink + agg_min(fp); }));
  report("max Float64", n, best_seconds(5, [&] { dsink = dsink + agg_max(fp); }));
  report("sum Int64 (exact)", n, best_seconds(5, [&] { dsink = dsink + agg_sum(ip); }));
  report("min Int64", n, best_seconds(5, [&] { dsink = dsink + agg_min(ip); }));
  report("max Int64", n, best_seconds(5, [&] { dsink = dsink + agg_max(ip); }));
  report("std Float64", n, best_seconds(5, [&] { dsink = dsink + agg_std(fp); }));
  std::printf("(checksum %llu %g)\n", static_cast<unsigned long long>(sink), dsink);
  return 0;
}
