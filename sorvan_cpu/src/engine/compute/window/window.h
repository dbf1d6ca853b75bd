// Window functions over one column of a frame: rank and row number in the
// order of the column's own values, the value a fixed number of rows earlier
// or later (lag, lead) and the mean of a trailing window of rows. The whole
// frame is one window; lag, lead and the rolling mean follow the frame's row
// order (block after block).
//
// Lag, lead and the rolling mean read the column through window_column_values
// (numbers by value: Int64, Date and Timestamp converted, Decimal scaled,
// Boolean 0/1), rank and row number through window_sort_keys (exact order for
// every type); each returns one new column of the frame's row count. NULL rows are missing
// values: they take no rank and no row number (NULL result), a lag or lead
// that lands on a NULL row is NULL, and the rolling mean averages the valid
// rows of each window (NULL when it has none). A column without NULLs gives
// results without a validity buffer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>
#include <string_view>

#include "engine/base/buffer.h"
#include "engine/base/result.h"
#include "engine/frame/column_view.h"
#include "engine/frame/frame.h"

namespace sorvan {

// One double per frame row of a numeric or temporal column, viewed in place
// when the frame holds it as one Float64 piece without NULLs.
struct WindowValues {
  ColumnType type;
  Buffer<double> owned;
  const double* ptr = nullptr;
  uint64_t n = 0;
  // One byte per row (0 = NULL) when some row is NULL; empty otherwise.
  ByteBuffer validity;

  bool has_nulls() const { return validity.size() != 0; }
  std::span<const double> span() const { return {ptr, static_cast<std::size_t>(n)}; }
};

// The first schema column named `name`, one double per row. Errors:
// "window: column '{}' not found" (NotFound), "window: column '{}' is {};
// numeric or temporal type required" for Utf8 and Json (Type), and "window:
// column '{}' not found in block" when a block lacks it (Corrupt). Rows a
// block's data does not cover read as NULL.
Result<WindowValues> window_column_values(const Frame& frame, std::string_view name);

// The column named `name` read block by block where it lies, when it is
// Float64 and every block holds a value slot (and, with NULL flags, a flag)
// for each of its rows: one piece per block, element i being frame row i.
// The kernels copy just the rows each task needs out of it
// (ColumnPieces::copy_range), so the column is never first gathered into one
// frame-long buffer. nullopt otherwise (other types, missing or short block
// data: window_column_values reads those, with its errors).
std::optional<ColumnPieces> window_f64_pieces(const Frame& frame, std::string_view name);

// The same column as order-preserving unsigned keys (compute/sort.h: Float64
// by f64_sort_key, the 64-bit integer types by i64_sort_key on their stored
// value, Boolean 0/1), so ordering is exact for every type; `validity` as
// for WindowValues.
struct WindowKeys {
  Buffer<uint64_t> keys;
  ByteBuffer validity;
};
Result<WindowKeys> window_sort_keys(const Frame& frame, std::string_view name);

// Int64: competition rank from 1 (ties share the smallest position of their
// run, the next value skips ahead). Ordering is total and stable: -0.0 ties
// with 0.0, every NaN ties with every other NaN and sorts after +inf
// ascending (first descending); Int64-like columns compare exactly.
Result<Column> rank_values(const Frame& frame, std::string_view name, bool ascending);
// Int64: 1-based position in the same order; ties keep their row order.
Result<Column> row_number_values(const Frame& frame, std::string_view name, bool ascending);

// Float64: row i holds row i - offset (lag) or i + offset (lead), or `fill`
// where that row does not exist. An offset of at least the row count gives
// the fill value everywhere. Error (InvalidInput) for a negative offset.
Result<Column> lag_values(const Frame& frame, std::string_view name, int64_t offset, double fill);
Result<Column> lead_values(const Frame& frame, std::string_view name, int64_t offset, double fill);

// Float64: the mean of the last `window` rows up to and including row i (the
// first window - 1 rows average all rows so far). A NaN or infinity affects
// only the windows that hold it. Each window is summed without cancellation
// against rows outside it, with compensated additions. Error (InvalidInput)
// for a window below 1.
Result<Column> rolling_mean_values(const Frame& frame, std::string_view name, int64_t window);

}  // namespace sorvan
