// Gap filling over one column of a frame, in row order (block after block):
// forward fill carries the last present value down over missing rows,
// backward fill the next present value up, and interpolation joins the
// present Float64 values around a gap with a straight line (by row
// position).
//
// A row is missing when it is NULL; a Float64 row also when it holds NaN; a
// Utf8 or Json row also when its text is empty. A missing row that no fill
// reaches stays as it was (a NULL stays NULL, a NaN stays NaN). The result is
// a frame of one block holding only the filled column under its own name:
// the input type (Json comes back as Utf8, text repaired to UTF-8), with a
// validity buffer only while some row is still NULL. A frame without rows
// gives a frame without columns.
#pragma once

#include <string_view>

#include "engine/base/result.h"
#include "engine/frame/frame.h"

namespace sorvan {

enum class FillDirection : uint8_t { Forward, Backward };

// Error "timeseries: column '{}' not found" (NotFound).
Result<Frame> fill_gaps(const Frame& frame, std::string_view name, FillDirection direction);

// Float64 only: each run of missing rows between two present rows at s - 1
// and e becomes a + (b - a) * (j / (e - s + 1)) for its j-th row; runs at
// the top or the bottom stay missing. Errors: the column lookup of
// fill_gaps, then "interpolate: column '{}' is {}; only Float64 is
// supported" (Type).
Result<Frame> interpolate_gaps(const Frame& frame, std::string_view name);

}  // namespace sorvan
