// Chunked group-by: the frame is aggregated chunk by chunk, each chunk's
// partial result (per group: valid count, sum, minimum, maximum, standard
// deviation, as the specs need) is spilled to a private scratch directory,
// then the partials are read back and combined per group. Counts and sums
// add up, minima and maxima combine, and means and standard deviations are
// combined exactly from each chunk's count, mean and sum of squared
// deviations (Chan's update), so the result equals group_by_aggregate's
// (same shape, same group order, Count Int64) up to float rounding; NaN and
// infinities come out as there, and Decimal sums are exact.
//
// Also here: the exact numbering of a frame's group keys, shared with the
// streaming group-by.
#pragma once

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/base/buffer.h"
#include "engine/base/parallel.h"
#include "engine/base/result.h"
#include "engine/compute/aggkind.h"
#include "engine/compute/functions/decimal.h"
#include "engine/formats/spill/scratch_dir.h"
#include "engine/frame/frame.h"

namespace sorvan {

// Errors: "Empty manager" (no rows), those of group_by_aggregate (a missing
// group or aggregate column, an empty list), spill file errors. A frame that
// fits in one chunk is aggregated in one pass and writes no file; partial
// files never outlive the call.
Result<Frame> chunked_group_by(const Frame& frame, const std::vector<std::string>& group_cols,
                               const std::vector<AggSpec>& aggs, const SpillOptions& options = {});

// Every row's group id by the exact tuple of the given schema columns (ids
// by first appearance), as group_by_aggregate groups: texts bytewise, floats
// with NaN alike and -0.0 equal to 0.0, all NULLs of a column one key.
struct KeyNumbering {
  Buffer<uint32_t> id_of_row;  // per row
  Buffer<uint32_t> first_row;  // per group: its first row
};
Result<KeyNumbering> number_group_keys(const Frame& frame, std::span<const std::size_t> columns);

// What one group holds of one value column, for aggregates combined from
// parts (chunks, row groups): the count, the sum in row order, the extremes
// (NaN skipped), the spread and, for a Decimal column, the exact total of
// its unscaled values. The spread is kept around a reference value (a part's
// first mean): dev is the sum of the values' deviations from `ref` (so the
// mean is ref + dev / n without the rounding of a large mean) and m2 the sum
// of squared deviations from that mean. Parts fold as the rows add up in the
// hash group-by, with the same NaN and infinities whatever the split.
struct GroupStats {
  uint64_t n = 0;
  double sum = -0.0;
  double min = std::numeric_limits<double>::infinity();
  double max = -std::numeric_limits<double>::infinity();
  double ref = 0.0;
  double dev = 0.0;
  double m2 = 0.0;
  DecimalTotal exact = 0;

  void add(double x) {
    ++n;
    sum += x;
    min = std::fmin(min, x);
    max = std::fmax(max, x);
  }
  // A part's spread, once every value is added: begin_spread takes its mean
  // as the reference, add_deviation reads each value again, end_spread
  // settles m2.
  void begin_spread() { ref = n ? sum / static_cast<double>(n) : 0.0; }
  void add_deviation(double x) {
    const double d = x - ref;
    dev += d;
    m2 += d * d;
  }
  void end_spread() {
    if (n) m2 = settled(m2 - dev * (dev / static_cast<double>(n)));
  }
  // The sum: the exact total at `decimal_scale` for a Decimal source, else
  // the float sum.
  double total(std::optional<unsigned> decimal_scale) const {
    return decimal_scale ? decimal_total_value(exact, *decimal_scale) : sum;
  }
  // Whether a value was NaN or infinite (a sum of finite values overflows to
  // an infinity, never to NaN).
  bool non_finite_values() const {
    return std::isnan(sum) || max == std::numeric_limits<double>::infinity() ||
           min == -std::numeric_limits<double>::infinity();
  }
  // Folds part b in after this one's rows (Chan's update for the spread).
  void fold(const GroupStats& b, bool spread) {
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
  double sum_with(const GroupStats& b) const {
    if (std::isinf(sum) && std::isinf(b.sum) && (sum > 0) != (b.sum > 0)) {
      const bool b_holds_it = b.sum > 0 ? b.max == b.sum : b.min == b.sum;
      return b_holds_it ? std::numeric_limits<double>::quiet_NaN() : sum;
    }
    return sum + b.sum;
  }
  // The sample standard deviation as the hash group-by gives it: 0 below two
  // values, NaN when a value is NaN or infinite, infinity when the sum of
  // finite values overflows (its mean is then infinite) or the spread
  // passes the double range.
  double sample_std() const {
    if (n < 2) return 0.0;
    if (non_finite_values()) return std::numeric_limits<double>::quiet_NaN();
    if (!std::isfinite(sum)) return std::numeric_limits<double>::infinity();
    return std::sqrt(m2 / static_cast<double>(n - 1));
  }

 private:
  // A sum of squared deviations: never below 0 (rounding); NaN, which only
  // an overflow of finite values' deviations gives here (NaN and infinite
  // values are told apart by the sum and the extremes), is infinite.
  static double settled(double x) {
    return std::isnan(x) ? std::numeric_limits<double>::infinity() : std::max(x, 0.0);
  }
};

// The result column of one aggregate over combined group stats: Int64 counts,
// or Float64 values that are NULL for a group without valid values. With
// `decimal_scale` (a Decimal source), Sum and Mean come from the exact
// totals.
Column aggregate_stats_column(std::span<const GroupStats> stats, AggKind kind,
                              std::optional<unsigned> decimal_scale = std::nullopt);

// The same over `groups` groups whose stats get(g) -> GroupStats gives (any
// thread may call it), filled in parallel.
template <class Get>
Column aggregate_stats_column_of(std::size_t groups, AggKind kind, Get&& get,
                                 std::optional<unsigned> decimal_scale = std::nullopt) {
  Column c(kind == AggKind::Count ? ColumnType::int64() : ColumnType::float64());
  c.len = groups;
  c.data.resize(groups * 8);
  ByteBuffer valid;
  if (kind != AggKind::Count) valid.resize(groups);
  std::atomic<bool> any_null{false};
  parallel_for(groups, std::size_t{1} << 15, [&](std::size_t b, std::size_t e) {
    bool null_seen = false;
    for (std::size_t g = b; g < e; ++g) {
      const GroupStats x = get(g);
      if (kind == AggKind::Count) {
        const int64_t v = static_cast<int64_t>(x.n);
        std::memcpy(c.data.data() + g * 8, &v, 8);
        continue;
      }
      double v = 0.0;
      const double n = static_cast<double>(x.n);
      switch (kind) {
        case AggKind::Sum: v = x.total(decimal_scale); break;
        case AggKind::Mean: v = x.total(decimal_scale) / n; break;
        case AggKind::Min: v = x.min; break;
        case AggKind::Max: v = x.max; break;
        case AggKind::Std: v = x.sample_std(); break;
        default: break;
      }
      if (x.n == 0) {
        v = 0.0;
        null_seen = true;
      }
      valid[g] = x.n != 0;
      std::memcpy(c.data.data() + g * 8, &v, 8);
    }
    if (null_seen) any_null.store(true, std::memory_order_relaxed);
  });
  if (any_null.load()) c.validity.emplace(std::move(valid));
  return c;
}

}  // namespace sorvan
