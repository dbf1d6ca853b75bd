// The one way to read a frame column across its blocks.
//
// A frame column spans several blocks. ColumnPieces describes it without
// copying: one contiguous data range per block, the element index at which
// each range starts, and the range's NULL flags when its block has any. The
// reductions and comparison kernels walk these ranges on the data-parallel
// pool, so a column is never gathered into one buffer just to be read once.
// The double reading (column_f64_at), the count of valid cells and the name
// lookup (exact or ASCII case-insensitive) live here too.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/base/buffer.h"
#include "engine/base/result.h"
#include "engine/frame/vastablock.h"

namespace sorvan {

// One schema column of a frame as a list of per-block data ranges.
struct ColumnPieces {
  struct Piece {
    const uint8_t* data = nullptr;   // the block column's data bytes
    uint64_t start = 0;              // index of its first element in the frame
    uint64_t count = 0;              // elements it holds
    uint64_t row = 0;                // frame row of its first element
    std::size_t block = 0;           // index of its block in the frame
    const uint8_t* valid = nullptr;  // one byte per element (0 = NULL), or none
  };
  ColumnType dtype;
  std::size_t index = 0;      // schema position of the column
  uint64_t width = 8;         // bytes per element: 8, or 1 for Boolean (0 for text)
  uint64_t elements = 0;      // sum of the pieces' counts
  bool nullable = false;      // some piece has NULL flags
  std::vector<Piece> pieces;  // block order; empty blocks are left out

  // Calls fn(piece_data, local_begin, local_end, global_begin) for every part
  // of [begin, end) in piece order.
  template <class Fn>
  void for_range(uint64_t begin, uint64_t end, Fn&& fn) const;
  // The same with the piece's NULL flags (nullptr when it has none) as the
  // first argument.
  template <class Fn>
  void for_range_valid(uint64_t begin, uint64_t end, Fn&& fn) const;
};

// The first schema column with this name: byte comparison, or ASCII letters
// matched without regard to case when `ignore_case` is set.
std::optional<std::size_t> find_column(const VastaSchema& schema, std::string_view name, bool ignore_case = false);

// The first schema column named `name` (byte comparison). Fixed-width kinds
// count data bytes / width elements per block, capped at the block's rows; a
// block that lacks the column contributes nothing. Text columns give no
// pieces. Error "Column '{}' not found".
Result<ColumnPieces> column_pieces(const Frame& frame, std::string_view name);
// The same by schema position (the caller checks the position exists).
ColumnPieces column_pieces_at(const Frame& frame, std::size_t index);

// The valid elements of a column in one piece held in `storage` (the input
// itself, copied, when it has no NULL flags).
ColumnPieces valid_pieces(const ColumnPieces& c, ByteBuffer& storage);

// The cells of schema column `index` that hold a value (every type; a block
// lacking the column contributes nothing).
uint64_t valid_cell_count(const Frame& frame, std::size_t index);

// A column read as doubles: either viewed in place or held in `owned`.
struct F64Values {
  Buffer<double> owned;
  const double* ptr = nullptr;
  std::size_t size = 0;
  // One byte per value (0 = NULL) when some value is NULL; empty otherwise.
  ByteBuffer validity;
  std::span<const double> span() const { return {ptr, size}; }
  bool has_nulls() const { return validity.size() != 0; }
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
// other type (Boolean and Decimal included). NULL rows give whatever their
// slot holds; with `with_validity` their flags come along in `validity` (left
// empty when the column has no NULL). With `in_place`, a Float64 column held
// in one piece that covers every row is viewed instead of copied. The caller
// checks `index` exists.
F64Values column_f64_at(const Frame& frame, std::size_t index, F64Rows rows, bool in_place,
                        bool with_validity = false);

// One double per row of the named column, in block order: Int64 values
// converted to the nearest double, Float64 values as stored (NaN and
// infinities included), 0.0 for every row of any other type. NULL rows give
// whatever their slot holds. Error "Column '{}' not found".
Result<Buffer<double>> column_as_f64(const Frame& frame, std::string_view name);

// The doubles of the named column's valid rows only (Int64 and Float64 as
// above; any other type reads 0.0 per valid row). Error "Column '{}' not found".
Result<Buffer<double>> valid_values_f64(const Frame& frame, std::string_view name);

// ---- implementation of the templates ------------------------------------------
template <class Fn>
void ColumnPieces::for_range(uint64_t begin, uint64_t end, Fn&& fn) const {
  for_range_valid(begin, end, [&](const uint8_t*, const uint8_t* d, uint64_t b, uint64_t e, uint64_t g) {
    fn(d, b, e, g);
  });
}

template <class Fn>
void ColumnPieces::for_range_valid(uint64_t begin, uint64_t end, Fn&& fn) const {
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
    if (b < e) fn(pc.valid, pc.data, b, e, pc.start + b);
  }
}

}  // namespace sorvan
