// Rolling mean over a trailing window of rows.
//
// The rows are cut into segments of `window` rows. A window ending at row i
// either lies inside i's segment (it starts at the segment's first row, or
// the segment is the first one) or covers the end of the previous segment
// and the start of i's: its sum is the suffix sum of the previous segment
// from the window's first row plus the prefix sum of i's segment up to i.
// Both are running sums restarted at every segment, so a window's sum only
// ever adds the values inside it: no running total is subtracted from, a
// NaN or infinity stays in the windows that hold it, and large values that
// left the window leave no rounding residue behind. The additions are
// compensated. Segments are independent, so ranges of segments
// run in parallel and the result does not depend on the thread count.
#include <cmath>

#include <fmt/format.h>

#include "engine/base/parallel.h"
#include "engine/compute/window/window.h"
#include "engine/base/huge_pages.h"

namespace sorvan {

namespace {

// Compensated running sum: each addition's rounding error, found exactly
// without a branch (Knuth's two-sum), collects in c.
struct Sum {
  double s = 0.0, c = 0.0;
  void add(double x) {
    const double t = s + x;
    const double xp = t - s;
    c += (s - (t - xp)) + (x - xp);
    s = t;
  }
  // A NaN or infinity poisons the correction: the plain sum tells then.
  double value() const { return std::isfinite(s) ? s + c : s; }
};

// The values a range of segments reads: rows [base, base + count) either in
// place (a contiguous column) or copied out of the blocks into scratch.
struct RowSource {
  const double* ptr = nullptr;         // contiguous column, or nullptr
  const uint8_t* valid = nullptr;      // its NULL flags (Nullable only)
  const ColumnPieces* pieces = nullptr;
};

constexpr uint64_t kLanes = 4;

// Segments k .. k + kLanes - 1, all full and after the first, without NULLs
// (v holds rows from `base` on): each lane makes exactly the additions of the
// one-segment loop in rolling_segments, in the same order, so the results
// are the same bits; the lanes' independent chains overlap in the pipeline.
void full_segments(const double* v, uint64_t base, uint64_t k, uint64_t w, double* out) {
  uint64_t sb[kLanes];
  for (uint64_t l = 0; l < kLanes; ++l) sb[l] = (k + l) * w;
  Sum acc[kLanes];
  for (uint64_t a_off = 1; a_off < w; ++a_off) {
    for (uint64_t l = 0; l < kLanes; ++l) {
      const uint64_t a = sb[l] - a_off;
      acc[l].add(v[a - base]);
      out[a + w - 1] = acc[l].value();
    }
  }
  Sum pre[kLanes];
  for (uint64_t t = 0; t < w; ++t) {
    for (uint64_t l = 0; l < kLanes; ++l) {
      const uint64_t i = sb[l] + t;
      pre[l].add(v[i - base]);
      double sum;
      if (t == w - 1) {
        sum = pre[l].value();
      } else {
        Sum both = pre[l];
        both.add(out[i]);
        sum = both.value();
      }
      out[i] = sum / static_cast<double>(t == w - 1 ? t + 1 : w);
    }
  }
}

// out[i] gets the window mean of row i; with Nullable, NULL rows (valid 0)
// are left out and counts[i] / out_valid[i] track the valid rows.
template <bool Nullable>
void rolling_segments(const RowSource& src, uint64_t n, uint64_t w, double* out, uint64_t* counts, uint8_t* out_valid) {
  const uint64_t segments = (n + w - 1) / w;
  const std::size_t grain = static_cast<std::size_t>(std::max<uint64_t>(1, (uint64_t{1} << 16) / w));
  parallel_for(segments, grain, [&](std::size_t k0, std::size_t k1) {
    // Rows this range reads: the tail of the segment before it, then its own.
    const uint64_t lo = k0 > 0 ? k0 * w - w + 1 : 0, hi = std::min<uint64_t>(n, k1 * w);
    Buffer<double> scratch;
    ByteBuffer scratch_valid;
    const double* v = src.ptr;
    const uint8_t* valid = src.valid;
    uint64_t base = 0;
    if (!v) {
      scratch.resize(hi - lo);
      if (Nullable) scratch_valid.resize(hi - lo);
      src.pieces->copy_range(lo, hi, scratch.data(), Nullable ? scratch_valid.data() : nullptr);
      v = scratch.data();
      valid = scratch_valid.data();
      base = lo;
    }
    uint64_t k = k0;
    for (; k < k1; ++k) {
      if constexpr (!Nullable) {
        if (k > 0 && k + kLanes <= k1 && (k + kLanes) * w <= n) {
          full_segments(v, base, k, w, out);
          k += kLanes - 1;
          continue;
        }
      }
      const uint64_t sb = k * w, se = std::min(n, sb + w);
      if (k > 0) {
        // Suffix sums of the previous segment, kept at the row whose window
        // starts there: row a + w - 1 for a in (sb - w, sb).
        Sum acc;
        uint64_t cnt = 0;
        for (uint64_t a = sb - 1; a > sb - w; --a) {
          if (!Nullable || valid[a - base]) acc.add(v[a - base]);
          if constexpr (Nullable) cnt += valid[a - base];
          const uint64_t i = a + w - 1;
          if (i < n) {
            out[i] = acc.value();
            if constexpr (Nullable) counts[i] = cnt;
          }
        }
      }
      Sum pre;
      uint64_t cnt = 0;
      for (uint64_t i = sb; i < se; ++i) {
        if (!Nullable || valid[i - base]) pre.add(v[i - base]);
        if constexpr (Nullable) cnt += valid[i - base];
        const bool inside = k == 0 || i == sb + w - 1;
        double sum;
        uint64_t count;
        if (inside) {
          sum = pre.value();
          count = Nullable ? cnt : i - sb + 1;
        } else {
          Sum both = pre;
          both.add(out[i]);
          sum = both.value();
          count = Nullable ? cnt + counts[i] : w;
        }
        if constexpr (Nullable) {
          out_valid[i] = count != 0;
          out[i] = count ? sum / static_cast<double>(count) : 0.0;
        } else {
          out[i] = sum / static_cast<double>(count);
        }
      }
    }
  });
}

}  // namespace

Result<Column> rolling_mean_values(const Frame& frame, std::string_view name, int64_t window) {
  if (window < 1)
    return make_error(ErrorKind::InvalidInput, fmt::format("window_size must be >= 1, got {}", window));
  if (frame.total_rows == 0) return Column(ColumnType::float64());
  // A Float64 column is read block by block; other types through one
  // converted copy.
  std::optional<ColumnPieces> pieces = window_f64_pieces(frame, name);
  WindowValues v;
  RowSource src;
  bool nullable;
  uint64_t n;
  if (pieces) {
    src.pieces = &*pieces;
    nullable = pieces->nullable;
    n = pieces->elements;
  } else {
    SV_ASSIGN(v, window_column_values(frame, name));
    src.ptr = v.ptr;
    src.valid = v.has_nulls() ? v.validity.data() : nullptr;
    nullable = v.has_nulls();
    n = v.n;
  }
  Column out(ColumnType::float64());
  out.len = n;
  if (n == 0) return out;
  out.data.resize(n * 8);
  advise_huge_pages(out.data.data(), n * 8);
  // A window longer than the column holds every row so far in every row.
  const uint64_t w = std::min<uint64_t>(static_cast<uint64_t>(window), n);
  if (!nullable) {
    rolling_segments<false>(src, n, w, out.values<double>(), nullptr, nullptr);
    return out;
  }
  Buffer<uint64_t> counts(n);
  ByteBuffer valid(n);
  rolling_segments<true>(src, n, w, out.values<double>(), counts.data(), valid.data());
  bool any_null = false;
  for (uint64_t i = 0; i < n && !any_null; ++i) any_null = valid[i] == 0;
  if (any_null) out.validity.emplace(std::move(valid));
  return out;
}

}  // namespace sorvan
