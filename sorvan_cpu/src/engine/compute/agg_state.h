// The one definition of every aggregate kind (aggkind.h): what a group (or a
// column, or a partition) holds of its values, how a value is added, how two
// states merge and how the result is finished. Every path that aggregates
// (the hash, chunked and streamed group-bys, the SQL aggregates local and
// distributed, pivot_table, the frame aggregates of math.h) keeps its own
// loops over the rows but adds, merges and finishes through this file, so
// the same values give the same answer whatever the path and however the
// rows are cut.
//
// The rules:
//  - Count: the values added (the path decides which rows take part).
//  - Sum: Sum and Mean of a column of 64-bit integers (Int64, Date,
//    Timestamp, and Decimal's unscaled values) add the integers exactly in
//    128 bits and round once to a double (Decimal then divided by 10^scale):
//    no order of addition and no cut changes them. Other sums (Float64,
//    Boolean, numbers read from text) add doubles in row order; parts are
//    added part after part, so such a sum may differ by rounding between
//    different cuts of the rows.
//  - Mean: the sum over the count.
//  - Min / Max: IEEE minNum / maxNum (NaN never wins over a number; a group
//    of NaN alone gives +inf / -inf).
//  - Std: the sample standard deviation, sqrt(M2 / (n - 1)), from the count,
//    the mean and M2, the sum of squared deviations from the mean. A part's
//    M2 is taken in two passes around its own mean; two parts merge by
//    Chan's parallel formula. 0 below two values; NaN when a value is NaN or
//    infinite; +inf when the sum of finite values overflows or the spread
//    passes the double range.
//  - A state without values finishes as NULL (Count as 0).
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>

#include "engine/base/buffer.h"
#include "engine/base/parallel.h"
#include "engine/compute/aggkind.h"
#include "engine/compute/exact_total.h"
#include "engine/frame/frame.h"

namespace sorvan {

// Whether aggregate `kind` over a column of type `t` comes from the exact
// total of its 64-bit integers: Sum and Mean of Int64, Date, Timestamp and
// Decimal columns.
inline bool sums_exactly(ColumnType t, AggKind kind) {
  const bool integers = t.tag == TypeTag::Int64 || t.tag == TypeTag::Date || t.tag == TypeTag::Timestamp ||
                        t.tag == TypeTag::Decimal;
  return integers && (kind == AggKind::Sum || kind == AggKind::Mean);
}
// The scale an exact total of `t` is read at (Decimal's scale, else 0), or
// nullopt when kind over t does not sum exactly.
inline std::optional<unsigned> exact_sum_scale(ColumnType t, AggKind kind) {
  if (!sums_exactly(t, kind)) return std::nullopt;
  return t.tag == TypeTag::Decimal ? t.scale : 0u;
}

// The type of an aggregate's result column: Int64 for Count, else Float64.
inline ColumnType agg_result_type(AggKind kind) {
  return kind == AggKind::Count ? ColumnType::int64() : ColumnType::float64();
}

// What a group holds of one value column. The spread is kept around a
// reference value `ref` (the mean of the part it was taken over): dev is the
// sum of the values' deviations from ref (so the mean is ref + dev / n
// without the rounding of a large mean) and m2 the sum of squared
// deviations from that mean. `exact` is the exact total of the integers when
// the path sums exactly (sums_exactly), else unused.
struct AggState {
  uint64_t n = 0;
  double sum = -0.0;
  double min = std::numeric_limits<double>::infinity();
  double max = -std::numeric_limits<double>::infinity();
  double ref = 0.0;
  double dev = 0.0;
  double m2 = 0.0;
  DecimalTotal exact = 0;

  // ---- adding values ----
  void add(double x) {
    ++n;
    sum += x;
    min = std::fmin(min, x);
    max = std::fmax(max, x);
  }
  void add_exact(int64_t units) { exact += units; }

  // A part's spread, once every value is added: begin_spread takes its mean
  // as the reference, each value is then read again (add_deviation, or
  // Deviations summed apart and put in with set_deviations), end_spread
  // settles m2.
  void begin_spread() { ref = n ? sum / static_cast<double>(n) : 0.0; }
  void add_deviation(double x) { Deviations::add(dev, m2, x, ref); }
  void end_spread() {
    if (n) m2 = settled(m2 - dev * (dev / static_cast<double>(n)));
  }

  // The deviations of values from one reference, summed apart (per thread,
  // per row range) and added up before end_spread.
  struct Deviations {
    double dev = -0.0;
    double sq = -0.0;
    static void add(double& dev, double& sq, double x, double ref) {
      const double d = x - ref;
      dev += d;
      sq += d * d;
    }
    void add(double x, double ref) { add(dev, sq, x, ref); }
    Deviations& operator+=(const Deviations& o) {
      dev += o.dev;
      sq += o.sq;
      return *this;
    }
  };
  void set_deviations(const Deviations& d) {
    dev = d.dev;
    m2 = d.sq;
  }

  // One step of the running (one-pass) spread for values that cannot be
  // read twice: with n already counting x, ref is the running mean and m2
  // the squared deviations (Welford). A step off the double range leaves the
  // spread infinite (NaN and infinite values are told apart by the sum and
  // the extremes).
  static void running_step(uint64_t n_with_x, double& ref, double& m2, double x) {
    const double delta = x - ref;
    if (std::isfinite(delta)) {
      ref += delta / static_cast<double>(n_with_x);
      m2 += delta * (x - ref);
    } else {
      m2 = std::numeric_limits<double>::infinity();
    }
  }

  // A partition's state from its summary: count, sum, extremes and sample
  // standard deviation (as a path gives them for the partition; a NaN std
  // stands for NaN values, which the sum or the extremes also show).
  static AggState of_summary(uint64_t n, double sum, double min, double max, double std) {
    AggState s;
    if (n == 0) return s;
    s.n = n;
    s.sum = sum;
    s.min = min;
    s.max = max;
    s.begin_spread();
    s.m2 = n > 1 ? settled(static_cast<double>(n - 1) * (std * std)) : 0.0;
    return s;
  }

  // ---- merging ----
  // Folds part b in after this one's rows (Chan's update for the spread,
  // when `spread`).
  void fold(const AggState& b, bool spread) {
    if (b.n == 0) return;
    if (n == 0) {
      *this = b;
      return;
    }
    if (spread) {
      const double na = static_cast<double>(n), nb = static_cast<double>(b.n);
      const double shift = b.ref - ref;
      const double delta = shift + (b.dev / nb - dev / na);
      m2 = settled(m2 + b.m2 + delta * (delta * (na * nb / (na + nb))));
      dev += b.dev + nb * shift;
    }
    sum = sum_with(b);
    min = std::fmin(min, b.min);
    max = std::fmax(max, b.max);
    exact += b.exact;
    n += b.n;
  }
  // This sum plus part b's, as adding b's values one by one would give: a
  // sum that overflowed to an infinity keeps it through b, unless b holds an
  // infinite value of the other sign (NaN then).
  double sum_with(const AggState& b) const {
    if (std::isinf(sum) && std::isinf(b.sum) && (sum > 0) != (b.sum > 0)) {
      const bool b_holds_it = b.sum > 0 ? b.max == b.sum : b.min == b.sum;
      return b_holds_it ? std::numeric_limits<double>::quiet_NaN() : sum;
    }
    return sum + b.sum;
  }

  // ---- finishing ----
  // The sum: the exact total at `exact_scale` when the path sums exactly,
  // else the float sum.
  double total(std::optional<unsigned> exact_scale) const {
    return exact_scale ? decimal_total_value(exact, *exact_scale) : sum;
  }
  // Whether a value was NaN or infinite (a sum of finite values overflows to
  // an infinity, never to NaN).
  bool non_finite_values() const {
    return std::isnan(sum) || max == std::numeric_limits<double>::infinity() ||
           min == -std::numeric_limits<double>::infinity();
  }
  // The sample standard deviation (see the rules above).
  double sample_std() const {
    if (n < 2) return 0.0;
    if (non_finite_values()) return std::numeric_limits<double>::quiet_NaN();
    if (!std::isfinite(sum)) return std::numeric_limits<double>::infinity();
    return std::sqrt(m2 / static_cast<double>(n - 1));
  }
  // The result of `kind`: nullopt (NULL) without values, except Count.
  std::optional<double> finish(AggKind kind, std::optional<unsigned> exact_scale = std::nullopt) const {
    if (kind == AggKind::Count) return static_cast<double>(n);
    if (n == 0) return std::nullopt;
    switch (kind) {
      case AggKind::Sum: return total(exact_scale);
      case AggKind::Mean: return total(exact_scale) / static_cast<double>(n);
      case AggKind::Min: return min;
      case AggKind::Max: return max;
      case AggKind::Std: return sample_std();
      default: return std::nullopt;
    }
  }

 private:
  // A sum of squared deviations: never below 0 (rounding); NaN, which only
  // an overflow of finite values' deviations gives here (NaN and infinite
  // values are told apart by the sum and the extremes), is infinite.
  static double settled(double x) {
    return std::isnan(x) ? std::numeric_limits<double>::infinity() : std::max(x, 0.0);
  }
};

// The result column of one aggregate over `groups` groups whose states
// get(g) -> AggState gives (any thread may call it), filled in parallel:
// Int64 counts, or Float64 values with a NULL cell for a group without
// values. `exact_scale` as for AggState::total.
template <class Get>
Column aggregate_state_column(std::size_t groups, AggKind kind, Get&& get,
                              std::optional<unsigned> exact_scale = std::nullopt) {
  Column c(agg_result_type(kind));
  c.len = groups;
  c.data.resize(groups * 8);
  ByteBuffer valid;
  if (kind != AggKind::Count) valid.resize(groups);
  std::atomic<bool> any_null{false};
  parallel_for(groups, std::size_t{1} << 15, [&](std::size_t b, std::size_t e) {
    bool null_seen = false;
    for (std::size_t g = b; g < e; ++g) {
      const AggState x = get(g);
      if (kind == AggKind::Count) {
        const int64_t v = static_cast<int64_t>(x.n);
        std::memcpy(c.data.data() + g * 8, &v, 8);
        continue;
      }
      const std::optional<double> r = x.finish(kind, exact_scale);
      const double v = r.value_or(0.0);
      null_seen = null_seen || !r;
      valid[g] = r ? 1 : 0;
      std::memcpy(c.data.data() + g * 8, &v, 8);
    }
    if (null_seen) any_null.store(true, std::memory_order_relaxed);
  });
  if (any_null.load()) c.validity.emplace(std::move(valid));
  return c;
}

// The same over a span of states.
inline Column aggregate_state_column(std::span<const AggState> states, AggKind kind,
                                     std::optional<unsigned> exact_scale = std::nullopt) {
  return aggregate_state_column(states.size(), kind, [states](std::size_t g) { return states[g]; }, exact_scale);
}

}  // namespace sorvan
