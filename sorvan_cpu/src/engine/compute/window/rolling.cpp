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
#include "engine/io/file_util.h"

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

// out[i] gets the window mean of row i; with Nullable, NULL rows (valid 0)
// are left out and counts[i] / out_valid[i] track the valid rows.
template <bool Nullable>
void rolling_segments(const double* v, const uint8_t* valid, uint64_t n, uint64_t w, double* out,
                      uint64_t* counts, uint8_t* out_valid) {
  const uint64_t segments = (n + w - 1) / w;
  const std::size_t grain = static_cast<std::size_t>(std::max<uint64_t>(1, (uint64_t{1} << 16) / w));
  parallel_for(segments, grain, [&](std::size_t k0, std::size_t k1) {
    for (uint64_t k = k0; k < k1; ++k) {
      const uint64_t sb = k * w, se = std::min(n, sb + w);
      if (k > 0) {
        // Suffix sums of the previous segment, kept at the row whose window
        // starts there: row a + w - 1 for a in (sb - w, sb).
        Sum acc;
        uint64_t cnt = 0;
        for (uint64_t a = sb - 1; a > sb - w; --a) {
          if (!Nullable || valid[a]) acc.add(v[a]);
          if constexpr (Nullable) cnt += valid[a];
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
        if (!Nullable || valid[i]) pre.add(v[i]);
        if constexpr (Nullable) cnt += valid[i];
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
  SV_ASSIGN(WindowValues v, window_column_values(frame, name));
  const uint64_t n = v.n;
  Column out(ColumnType::float64());
  out.len = n;
  if (n == 0) return out;
  out.data.resize(n * 8);
  advise_huge_pages(out.data.data(), n * 8);
  // A window longer than the column holds every row so far in every row.
  const uint64_t w = std::min<uint64_t>(static_cast<uint64_t>(window), n);
  if (!v.has_nulls()) {
    rolling_segments<false>(v.ptr, nullptr, n, w, out.values<double>(), nullptr, nullptr);
    return out;
  }
  Buffer<uint64_t> counts(n);
  ByteBuffer valid(n);
  rolling_segments<true>(v.ptr, v.validity.data(), n, w, out.values<double>(), counts.data(), valid.data());
  bool any_null = false;
  for (uint64_t i = 0; i < n && !any_null; ++i) any_null = valid[i] == 0;
  if (any_null) out.validity.emplace(std::move(valid));
  return out;
}

}  // namespace sorvan
