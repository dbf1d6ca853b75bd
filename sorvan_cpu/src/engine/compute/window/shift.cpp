// Lag and lead: the column shifted by a fixed number of rows.
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "engine/base/parallel.h"
#include "engine/compute/window/window.h"
#include "engine/base/huge_pages.h"

namespace sorvan {

namespace {


// Row i takes source row i - shift (shift may be negative); rows whose source
// lies outside the column take `fill`. |shift| >= n gives the fill value
// everywhere.
// The rows a lag (backward) or lead takes from its source, range by range.
// lag: rows [0, k) fill, row i >= k from i - k; lead: row i < n - k from
// i + k, rows [n - k, n) fill. Within each range the fill rows and the
// copied rows are one run each.
struct ShiftPlan {
  uint64_t n, k;
  bool backward;
  uint64_t fill_begin() const { return backward ? 0 : n - k; }
  uint64_t fill_end() const { return backward ? k : n; }
  uint64_t src_of(uint64_t i) const { return backward ? i - k : i + k; }
  template <class OnFill, class OnCopy>
  void each_part(uint64_t b, uint64_t e, OnFill&& on_fill, OnCopy&& on_copy) const {
    const uint64_t fb = std::max(b, fill_begin()), fe = std::min(e, fill_end());
    if (fb < fe) on_fill(fb, fe);
    const uint64_t cb = backward ? std::max(b, fill_end()) : b;
    const uint64_t ce = backward ? e : std::min(e, fill_begin());
    if (cb < ce) on_copy(cb, ce);
  }
};

// A Float64 column read block by block: each output range copies its source
// rows straight out of the blocks, one pass on the pool into a buffer that is
// never zero-filled. The result is a copy, not a view of the source: a
// window result is one block whose column owns its values, and the in-place
// edits (NULL fills, rounding, casts) write into a column's own buffer, so
// shared memory would let an edit of the source change the shifted column.
Column shifted_pieces(const ColumnPieces& p, uint64_t offset, bool backward, double fill) {
  const uint64_t n = p.elements;
  const ShiftPlan plan{n, std::min(offset, n), backward};
  Column out(ColumnType::float64());
  out.len = n;
  out.data.resize(n * 8);
  advise_huge_pages(out.data.data(), n * 8);
  double* o = out.values<double>();
  uint8_t* ov = nullptr;
  if (p.nullable) {
    out.validity.emplace(n);
    ov = out.validity->data();
  }
  parallel_for(n, kRowGrain, [&](std::size_t b, std::size_t e) {
    plan.each_part(
        b, e,
        [&](uint64_t x, uint64_t y) {
          std::fill(o + x, o + y, fill);
          if (ov) std::fill(ov + x, ov + y, uint8_t{1});
        },
        [&](uint64_t x, uint64_t y) {
          p.copy_range(plan.src_of(x), plan.src_of(y), o + x, ov ? ov + x : nullptr);
          if (ov)
            for (uint64_t i = x; i < y; ++i)
              if (!ov[i]) o[i] = 0.0;
        });
  });
  return out;
}

Result<Column> shifted(const Frame& frame, std::string_view name, uint64_t offset, bool backward, double fill) {
  if (frame.total_rows == 0) return Column(ColumnType::float64());
  if (auto pieces = window_f64_pieces(frame, name)) return shifted_pieces(*pieces, offset, backward, fill);
  SV_ASSIGN(WindowValues v, window_column_values(frame, name));
  const uint64_t n = v.n;
  Column out(ColumnType::float64());
  out.len = n;
  out.data.resize(n * 8);
  advise_huge_pages(out.data.data(), n * 8);
  double* o = out.values<double>();
  const double* src = v.ptr;
  const ShiftPlan plan{n, std::min(offset, n), backward};
  auto each_part = [&](std::size_t b, std::size_t e, auto&& on_fill, auto&& on_copy) {
    plan.each_part(b, e, on_fill, on_copy);
  };
  auto src_of = [&](std::size_t i) { return plan.src_of(i); };
  parallel_for(n, kRowGrain, [&](std::size_t b, std::size_t e) {
    each_part(
        b, e, [&](std::size_t x, std::size_t y) { std::fill(o + x, o + y, fill); },
        [&](std::size_t x, std::size_t y) { std::memcpy(o + x, src + src_of(x), (y - x) * 8); });
  });
  if (v.has_nulls()) {
    out.validity.emplace(n);
    uint8_t* ov = out.validity->data();
    const uint8_t* iv = v.validity.data();
    parallel_for(n, kRowGrain, [&](std::size_t b, std::size_t e) {
      each_part(
          b, e, [&](std::size_t x, std::size_t y) { std::fill(ov + x, ov + y, uint8_t{1}); },
          [&](std::size_t x, std::size_t y) {
            std::memcpy(ov + x, iv + src_of(x), y - x);
            for (std::size_t i = x; i < y; ++i)
              if (!ov[i]) o[i] = 0.0;
          });
    });
  }
  return out;
}

}  // namespace

Result<Column> lag_values(const Frame& frame, std::string_view name, int64_t offset, double fill) {
  if (offset < 0) return make_error(ErrorKind::InvalidInput, fmt::format("offset must be >= 0, got {}", offset));
  return shifted(frame, name, static_cast<uint64_t>(offset), true, fill);
}

Result<Column> lead_values(const Frame& frame, std::string_view name, int64_t offset, double fill) {
  if (offset < 0) return make_error(ErrorKind::InvalidInput, fmt::format("offset must be >= 0, got {}", offset));
  return shifted(frame, name, static_cast<uint64_t>(offset), false, fill);
}

}  // namespace sorvan
