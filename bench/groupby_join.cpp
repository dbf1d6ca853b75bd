// Throughput of the hash group-by, the hash join and the element-wise
// kernels. Usage: bench_groupby_join [scale]   (scale 1 = 1,000,000 rows;
// the full-size run is scale 10: 10M-row group-by, 10M x 1M join). A second
// argument "groupby", "join" or "kernels" runs that part alone.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/compute/arith.h"
#include "engine/compute/groupby.h"
#include "engine/gpu/ops.h"
#include "engine/compute/join.h"

using namespace sorvan;

namespace {

// Runs f reps times and returns the fastest wall-clock time in seconds. Taking the minimum rather
// than the mean drops runs slowed by cold caches or scheduling.
template <class F>
double best_seconds(int reps, F&& f) {
  // Starts above any real timing, so the first rep always replaces it. With reps of 0 the function
  // returns 1e30.
  double best = 1e30;
  for (int i = 0; i < reps; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  return best;
}

// Prints the label padded to 44 characters, then rows, milliseconds and millions of rows per
// second. For example, 1,000,000 rows in 0.05 s prints 50.00 ms and 20.0 M rows/s.
void report(const char* what, uint64_t rows, double s) {
  std::printf("%-44s %12llu rows  %8.2f ms  %8.1f M rows/s\n", what, static_cast<unsigned long long>(rows), s * 1e3,
              rows / s / 1e6);
}

// Xorshift step with shifts 13, 7 and 17 that updates the caller's state in place. A nonzero state
// never becomes zero, and the fixed seed below makes every run generate the same data.
uint64_t rng(uint64_t& s) {
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric scale makes atof return 0, which gives n of 0.
  const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
  const std::string only = argc > 2 ? argv[2] : "";
  auto runs = [&](const char* part) { return only.empty() || only == part; };
  // Scale 10 gives 10,000,000 rows. A fractional scale truncates, so 0.5 gives 500,000.
  const uint64_t n = static_cast<uint64_t>(1'000'000 * scale);
  // The floor of 1 keeps the `% right_n` in the join setup from dividing by zero when n is below
  // 10.
  const uint64_t right_n = std::max<uint64_t>(1, n / 10);
  const uint64_t keys = 100'000;
  uint64_t seed = 0x1234567;

  // Group-by input: Int64 key, Utf8 key, Float64 value.
  std::vector<int64_t> ik(n);
  std::vector<double> v(n);
  std::vector<std::string> sk(n);
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t k = rng(seed) % keys;
    // k is below 100,000, so k * 2654435761 stays under about 2.7e14. That cannot overflow,
    // distinct k stay distinct, and the keys are spread over a wide range.
    ik[i] = static_cast<int64_t>(k * 2654435761ULL);
    sk[i] = "customer_" + std::to_string(k);
    // Values run from 0.0 to 99.9 in steps of 0.1.
    v[i] = static_cast<double>(rng(seed) % 1000) / 10.0;
  }
  Frame gf;
  {
    std::vector<Column> cols;
    cols.push_back(make_i64_column(ik));
    cols.push_back(make_text_column(sk));
    cols.push_back(make_f64_column(v));
    (void)add_block(gf, make_block({"ik", "sk", "v"}, std::move(cols)));
  }
  std::vector<std::string> sum_mean_int = {"ik"};
  std::vector<AggSpec> aggs = {{"v", AggKind::Sum}, {"v", AggKind::Mean}};
  uint64_t groups = 0;
  double s = 0;
  if (runs("groupby") || only == "groupby-int") {
  s = best_seconds(5, [&] { groups = group_by_aggregate(gf, {"ik"}, aggs)->total_rows; });
  report("group-by Int64 key (SUM, MEAN)", n, s);
  if (only == "groupby-int") return 0;
  s = best_seconds(5, [&] { groups = group_by_aggregate(gf, {"sk"}, aggs)->total_rows; });
  report("group-by Utf8 key (SUM, MEAN)", n, s);
  std::printf("  (%llu groups)\n", static_cast<unsigned long long>(groups));
  }

  // Join: n left rows against n/10 right rows on Int64, every left key present.
  Frame left, right;
  {
    std::vector<int64_t> lk(n), lv(n), rk(right_n), rv(right_n);
    // Right keys are 0, 7, 14, … and are all distinct. For n = 1,000,000 there are 100,000 of
    // them, up to 699,993.
    for (uint64_t i = 0; i < right_n; ++i) { rk[i] = static_cast<int64_t>(i * 7); rv[i] = static_cast<int64_t>(i); }
    // Each left key is a randomly chosen right key. Every left row therefore matches exactly one
    // right row, and joined should equal n.
    for (uint64_t i = 0; i < n; ++i) { lk[i] = static_cast<int64_t>((rng(seed) % right_n) * 7); lv[i] = static_cast<int64_t>(i); }
    std::vector<Column> lc, rc;
    lc.push_back(make_i64_column(lk));
    lc.push_back(make_i64_column(lv));
    rc.push_back(make_i64_column(rk));
    rc.push_back(make_i64_column(rv));
    (void)add_block(left, make_block({"k", "lv"}, std::move(lc)));
    (void)add_block(right, make_block({"k", "rv"}, std::move(rc)));
  }
  uint64_t joined = 0;
  if (runs("join")) {
  s = best_seconds(5, [&] { joined = hash_join_frames(left, right, "k", "k")->total_rows; });
  report("hash join Int64 (probe rows, build+probe+copy)", n, s);
  std::printf("  (%llu build rows, %llu result rows)\n", static_cast<unsigned long long>(right_n),
              static_cast<unsigned long long>(joined));
  }
  // Reached with only empty or "kernels"; any other argument stops here.
  if (!runs("kernels")) return 0;

  // Element-wise kernels into a preallocated buffer, and the full column op.
  std::vector<double> a(n), b(n), out(n);
  // b pairs each row with the row 7 positions on. When n is 0 the loop body never runs, so `% n`
  // is never evaluated.
  for (uint64_t i = 0; i < n; ++i) { a[i] = v[i] + 1.0; b[i] = v[(i * 7) % n] + 2.0; }
  out.assign(n, 0.0);
  // Writes into out, so no allocation is timed; the series and unary runs below also time building
  // a new column.
  s = best_seconds(5, [&] { add_f64(a.data(), b.data(), out.data(), n); });
  report("kernel add (into existing buffer)", n, s);
  Column ca = make_f64_column(a), cb = make_f64_column(b);
  s = best_seconds(5, [&] { (void)series_compute(ca, cb, SeriesOp::Div); });
  report("series div (new result column)", n, s);
  s = best_seconds(5, [&] { (void)unary_values_cpu(a, GpuUnary::Sqrt); });
  report("sqrt, processor path (new result column)", n, s);
  // Exp gets 3 reps instead of 5.
  s = best_seconds(3, [&] { (void)unary_values_cpu(a, GpuUnary::Exp); });
  report("exp, processor path (new result column)", n, s);
  return 0;
}
