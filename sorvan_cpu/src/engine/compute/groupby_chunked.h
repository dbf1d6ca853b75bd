// Chunked group-by: the frame is aggregated chunk by chunk, each chunk's
// partial result (per group: valid count, sum, minimum, maximum, standard
// deviation, as the specs need) is spilled to a private scratch directory,
// then the partials are read back and combined per group. Counts and sums
// add up, minima and maxima combine, and means and standard deviations are
// combined exactly from each chunk's count, mean and sum of squared
// deviations (Chan's update), so the result equals group_by_aggregate's
// (same shape, same group order, Count Int64) up to float rounding.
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
#include <span>
#include <string>
#include <vector>

#include "engine/base/buffer.h"
#include "engine/base/parallel.h"
#include "engine/base/result.h"
#include "engine/compute/aggkind.h"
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
// parts (chunks, row groups). The spread is kept around a reference value
// (a part's first mean): dev and sq are the sums of the values' deviations
// from `ref` and of their squares, so parts combine without the rounding of
// large means ever entering the squared deviations.
struct GroupStats {
  uint64_t n = 0;
  double sum = -0.0;
  double min = std::numeric_limits<double>::infinity();
  double max = -std::numeric_limits<double>::infinity();
  double ref = 0.0;
  double dev = 0.0;
  double sq = 0.0;

  void add(double x) {
    ++n;
    sum += x;
    min = std::fmin(min, x);
    max = std::fmax(max, x);
  }
  // Folds part b in after this one's rows.
  void fold(const GroupStats& b, bool spread) {
    if (b.n == 0) return;
    sum += b.sum;
    min = std::fmin(min, b.min);
    max = std::fmax(max, b.max);
    if (spread) {
      if (n == 0) ref = b.ref;
      const double d = b.ref - ref, nb = static_cast<double>(b.n);
      sq += b.sq + 2 * d * b.dev + nb * d * d;
      dev += b.dev + nb * d;
    }
    n += b.n;
  }
  // The sum of squared deviations from the mean.
  double m2() const { return n == 0 ? 0.0 : std::max(0.0, sq - dev * dev / static_cast<double>(n)); }
  // The sample standard deviation (0 below two values).
  double sample_std() const { return n < 2 ? 0.0 : std::sqrt(m2() / static_cast<double>(n - 1)); }
};

// The result column of one aggregate over combined group stats: Int64 counts,
// or Float64 values that are NULL for a group without valid values.
Column aggregate_stats_column(std::span<const GroupStats> stats, AggKind kind);

// The same over `groups` groups whose stats get(g) -> GroupStats gives (any
// thread may call it), filled in parallel.
template <class Get>
Column aggregate_stats_column_of(std::size_t groups, AggKind kind, Get&& get) {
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
        case AggKind::Sum: v = x.sum; break;
        case AggKind::Mean: v = x.sum / n; break;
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
