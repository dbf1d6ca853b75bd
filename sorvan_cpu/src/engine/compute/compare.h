// Comparison kernels and boolean-mask filters.
//
// A comparison mask is one byte per row: 1 where `left OP right` holds, 0
// where it does not. Doubles compare by IEEE rules (every comparison with NaN
// is false except Neq; -0.0 equals +0.0), integers as signed 64-bit values.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/frame/column_view.h"
#include "engine/base/buffer.h"
#include "engine/base/result.h"
#include "engine/frame/frame.h"

namespace sorvan {

// The comparison code shared by filters, lazy plans and comparisons.
enum class CompareOp : uint8_t { Eq = 0, Neq = 1, Gt = 2, Gte = 3, Lt = 4, Lte = 5 };

// The op for a numeric code 0..5; nullopt for anything else.
std::optional<CompareOp> compare_op_from_code(uint32_t code);

// A comparison mask of frame columns spread across blocks (no gathering
// copy): values[j] OP scalar, or left[j] OP right[j]; a NULL element on
// either side gives 0. The caller checks the element kind: Float64 pieces for
// the double forms, Int64 pieces for the integer forms.
ByteBuffer compare_pieces_scalar(const ColumnPieces& c, CompareOp op, double scalar);
ByteBuffer compare_pieces_scalar(const ColumnPieces& c, CompareOp op, int64_t scalar);
// Int64 pieces against a double, compared by value: 3 == 3.7 is false,
// 3 >= 2.5 true; a whole-number operand in the Int64 range compares as that
// integer; NaN equals nothing (only Neq holds).
ByteBuffer compare_int_pieces_with_f64(const ColumnPieces& c, CompareOp op, double scalar);
// Error "Filter length mismatch: {} vs {}" when the element counts differ.
Result<ByteBuffer> compare_pieces(const ColumnPieces& left, const ColumnPieces& right, CompareOp op);

// Saturating double -> int64: truncates toward zero, NaN gives 0, values
// beyond the range give the nearest bound.
int64_t saturating_i64(double v);

// A Boolean column as one mask byte per row (0 or 1 as stored, 0 where the
// cell is NULL, so a NULL drops its row). A single block without NULLs is
// read in place; otherwise the bytes are joined into `scratch`.
std::span<const uint8_t> mask_bytes(const ColumnPieces& mask, ByteBuffer& scratch);

// Rows of `data` where the mask byte is non-zero. The mask covers the whole
// frame (one byte per row, block order) and is cut along the frame's blocks;
// blocks that keep no row are left out; the result shares the schema.
// Errors: the mask length differs from the rows, or a damaged block.
Result<Frame> filter_frame(const Frame& data, std::span<const uint8_t> mask);
// The same for the schema columns `columns` only (in that order): the result's
// schema is that projection. Queries use it to carry only the columns they read.
Result<Frame> filter_frame_columns(const Frame& data, std::span<const uint8_t> mask,
                                   const std::vector<std::size_t>& columns);
// The same cells as filter_frame_columns, but held in one block when every
// chosen column is fixed-width (a frame of many small blocks then needs no
// second copy before a kernel that reads it by row); otherwise, or on a
// damaged block, exactly filter_frame_columns (errors included).
Result<Frame> filter_frame_columns_packed(const Frame& data, std::span<const uint8_t> mask,
                                          const std::vector<std::size_t>& columns);

}  // namespace sorvan
