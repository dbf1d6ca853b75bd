// A frame seen as a dense matrix of doubles: one matrix column per frame
// column (schema order), one matrix row per frame row (block order).
//
// Numbers are read by value: Int64, Date and Timestamp as their integer
// counts, Float64 as stored, Boolean as 1.0 / 0.0, Decimal at its scale.
// Utf8 and Json columns are refused (ErrorKind::Type).
//
// NULLs: every sum skips the terms that involve a NULL (a norm, a dot
// product, a mean, a covariance); a result cell made of no valid term is
// NULL, and a NULL input cell of an element-wise result stays NULL. A cell
// a block cannot supply (a short or missing column) reads as NULL.
//
// Results are new one-block frames of Float64 columns, or the empty frame
// (no blocks, no columns) where a call has nothing to compute. Every kernel
// sums in a fixed order, so results do not depend on the thread count.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/base/buffer.h"
#include "engine/base/result.h"
#include "engine/frame/frame.h"

namespace sorvan::linalg {

// Column-major doubles with optional per-column NULL flags.
struct Matrix {
  uint64_t rows = 0;
  std::vector<std::string> names;
  std::vector<Buffer<double>> cols;
  std::vector<ByteBuffer> valid;  // per column: one byte per row (0 = NULL), empty when none

  std::size_t width() const { return cols.size(); }
  bool has_nulls() const;
};

// The frame as a matrix of at most `max_rows` rows. Error (Type) "Column '{}'
// is {}, expected a numeric column" for a Utf8 or Json column.
Result<Matrix> read_matrix(const Frame& frame, uint64_t max_rows = UINT64_MAX);
// Checks the column types only.
Status check_numeric(const Frame& frame, std::size_t columns);

// A one-block frame of Float64 columns (validity kept where a flag is 0).
Result<Frame> matrix_frame(Matrix m);

// Cosine of the first rows of a and b over their first min(columns) columns;
// 0.0 when either has no rows or no pair of valid values remains, or when a
// norm is 0.
Result<double> cosine_sim(const Frame& a, const Frame& b);

// Every row scaled to unit L1 (sum of |x|) or L2 (Euclidean) norm; a row of
// norm 0 becomes 0.0. Norms that overflow or underflow are taken on scaled
// values. The empty frame for a frame without columns or rows.
Result<Frame> l1_normalize(const Frame& frame);
Result<Frame> l2_normalize(const Frame& frame);

// A (m x k) times B (k x p): p columns named as B's, m rows. Error
// "matmul: inner dimension mismatch — A has {} columns, B has {} rows". The
// empty frame when m, k or p is 0. Each cell sums its products in order of
// the inner index, starting from the first.
Result<Frame> matmul(const Frame& a, const Frame& b);

// Projection onto the leading min(components, columns, rows) principal
// components, found by power iteration (200 steps from a unit vector) with
// deflation: columns "pc1", "pc2", ... Error for components < 1.
Result<Frame> pca(const Frame& frame, int32_t components);

}  // namespace sorvan::linalg
