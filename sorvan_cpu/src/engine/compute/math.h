// Numeric column access and single-number aggregates.
//
// A frame column spans several blocks. ColumnPieces describes it without
// copying: one contiguous data range per block, and the element index at
// which each range starts. The reductions and comparison kernels walk these
// ranges on the data-parallel pool, so a column is never gathered into one
// buffer just to be read once.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "engine/base/buffer.h"
#include "engine/io/file_util.h"
#include "engine/base/result.h"
#include "engine/frame/vastablock.h"

namespace sorvan {

// One schema column of a frame as a list of per-block data ranges.
struct ColumnPieces {
  struct Piece {
    const uint8_t* data = nullptr;  // the block column's data bytes
    uint64_t start = 0;             // index of its first element in the frame
    uint64_t count = 0;             // elements it holds
    uint64_t row = 0;               // frame row of its first element
    std::size_t block = 0;          // index of its block in the frame
  };
  ColumnType dtype;
  std::size_t index = 0;      // schema position of the column
  uint64_t width = 8;         // bytes per element: 8, or 1 for Boolean (0 for text)
  uint64_t elements = 0;      // sum of the pieces' counts
  std::vector<Piece> pieces;  // block order; empty blocks are left out

  // Calls fn(piece_data, local_begin, local_end, global_begin) for every part
  // of [begin, end) in piece order.
  template <class Fn>
  void for_range(uint64_t begin, uint64_t end, Fn&& fn) const;
};

// The first schema column named `name` (byte comparison). Fixed-width kinds
// count data bytes / width elements per block, capped at the block's rows; a
// block that lacks the column contributes nothing. Text columns give no
// pieces. Error "Column '{}' not found".
Result<ColumnPieces> column_pieces(const Frame& frame, std::string_view name);
// The same by schema position (the caller checks the position exists).
ColumnPieces column_pieces_at(const Frame& frame, std::size_t index);

// A column read as doubles: either viewed in place or held in `owned`.
struct F64Values {
  Buffer<double> owned;
  const double* ptr = nullptr;
  std::size_t size = 0;
  std::span<const double> span() const { return {ptr, size}; }
};

// Which rows a column read as doubles has.
enum class F64Rows : uint8_t {
  // The elements the blocks hold (the pieces); a non-numeric column gives one
  // 0.0 per row of each block that has the column.
  Held,
  // Exactly the frame's total_rows: 0.0 where a block lacks the column, holds
  // fewer values than rows, or holds a type other than the schema's.
  Frame,
};

// Schema column `index` as doubles: Int64 converted to the nearest double,
// Float64 as stored (NaN and infinities included), 0.0 for every row of any
// other type (Boolean and Decimal included); NULL rows give whatever their
// slot holds. With `in_place`, a Float64 column held in one piece that covers
// every row is viewed instead of copied. The caller checks `index` exists.
F64Values column_f64_at(const Frame& frame, std::size_t index, F64Rows rows, bool in_place);

// One double per row of the named column, in block order: Int64 values
// converted to the nearest double, Float64 values as stored (NaN and
// infinities included), 0.0 for every row of any other type. NULL rows give
// whatever their slot holds. Error "Column '{}' not found".
Result<Buffer<double>> column_as_f64(const Frame& frame, std::string_view name);

// Aggregates of one column. Int64 sums are exact (128-bit) and converted to
// double once; Boolean rows count as 0 or 1 (non-zero is 1). NULL slots take
// part with their stored value. Types other than Int64, Float64 and Boolean
// give 0.0. The row count of a column is the frame's total_rows.
double agg_sum(const ColumnPieces& c);
// Sum divided by the element count; 0.0 for an empty column.
double agg_mean(const ColumnPieces& c);
// Float64: IEEE minNum/maxNum, so NaN never wins over a number (an all-NaN
// column gives +inf / -inf; an empty one NaN). Int64 and Boolean: 0.0 for an
// empty column.
double agg_min(const ColumnPieces& c);
double agg_max(const ColumnPieces& c);
// Sample standard deviation (divisor n - 1); 0.0 below two elements.
double agg_std(const ColumnPieces& c);

// advise_huge_pages(p, bytes) comes from engine/io/file_util.h.

// Float64 reductions over a flat array (deterministic split on the pool).
double sum_f64(std::span<const double> v);
// Sample standard deviation of the values; 0.0 for fewer than two.
double sample_stddev_f64(std::span<const double> v);

// ---- implementation of the template ------------------------------------------
template <class Fn>
void ColumnPieces::for_range(uint64_t begin, uint64_t end, Fn&& fn) const {
  if (begin >= end || pieces.empty()) return;
  // First piece whose range reaches past `begin`.
  std::size_t lo = 0, hi = pieces.size();
  while (lo + 1 < hi) {
    std::size_t mid = (lo + hi) / 2;
    if (pieces[mid].start <= begin) lo = mid; else hi = mid;
  }
  for (std::size_t p = lo; p < pieces.size() && pieces[p].start < end; ++p) {
    const Piece& pc = pieces[p];
    uint64_t b = begin > pc.start ? begin - pc.start : 0;
    uint64_t e = std::min(pc.count, end - pc.start);
    if (b < e) fn(pc.data, b, e, pc.start + b);
  }
}

}  // namespace sorvan
