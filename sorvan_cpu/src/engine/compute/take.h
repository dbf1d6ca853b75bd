// The one row gather: rows of a frame picked by position.
//
// Rows are read straight from their blocks: a position maps to (block, row in
// block) through the blocks' start rows, so no column is merged first and the
// cost follows the number of positions, not the frame's size. Sorting, the
// hash join, the group-by's key columns and the GPU sort all gather here.
// With several columns, the positions are placed once and the columns
// gathered one after another, every thread on the same column, so that the
// rows being read stay in the shared cache.
#pragma once

#include <cstdint>
#include <span>

#include "engine/base/result.h"
#include "engine/frame/frame.h"

namespace sorvan {

// A new one-block frame whose rows are the frame's rows at `positions`, in
// that order (repeats allowed). It shares the frame's schema, carries
// validity, and moves text bytes unchanged. A position at or beyond the row
// count gives a NULL row (zero value, empty text). Fails only when a text
// column of the result would exceed 4 GiB (or the frame has 2^32 - 1 blocks).
Result<Frame> take_rows(const Frame& frame, std::span<const uint64_t> positions);
Result<Frame> take_rows_u32(const Frame& frame, std::span<const uint32_t> positions);

// The _u32 forms take 32-bit positions (the join's pairs, group first rows).
// take_column is the same for schema column `index` alone. Also an error when the frame has
// no such column.
Result<Column> take_column(const Frame& frame, std::size_t index, std::span<const uint64_t> positions);
Result<Column> take_column_u32(const Frame& frame, std::size_t index, std::span<const uint32_t> positions);

}  // namespace sorvan
