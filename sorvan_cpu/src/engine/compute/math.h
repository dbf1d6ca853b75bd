// Single-number aggregates of one frame column and flat double reductions.
// Columns are read through the column view (engine/frame/column_view.h).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "engine/base/buffer.h"
#include "engine/base/huge_pages.h"
#include "engine/base/result.h"
#include "engine/frame/column_view.h"
#include "engine/frame/frame.h"

namespace sorvan {

// Aggregates of one column over its valid elements (NULL rows are left out),
// by value. Int64 sums are exact (128-bit) and converted to double once;
// Boolean rows count as 0 or 1 (non-zero is 1); a Decimal(s) column is read
// as its unscaled integers over 10^s: its sum is the exact 128-bit total of
// the unscaled integers (as decimal_sum adds them; no 64-bit column can
// overflow it) divided once by 10^s, its extremes the extreme integers so
// divided. The other types (text, Date, Timestamp) give 0.0: callers check
// aggregate_type first.
double agg_sum(const ColumnPieces& c);
// Sum divided by the valid element count; 0.0 without valid elements.
double agg_mean(const ColumnPieces& c);
// Float64: IEEE minNum/maxNum, so NaN never wins over a number (an all-NaN
// column gives +inf / -inf; one without valid elements NaN). Int64, Decimal
// and Boolean: 0.0 without valid elements.
double agg_min(const ColumnPieces& c);
double agg_max(const ColumnPieces& c);
// Sample standard deviation (divisor n - 1), as every aggregate path finishes
// it (AggState, agg_state.h): 0.0 below two valid elements, NaN when an
// element is NaN or infinite, +inf when the sum or the spread of finite
// elements passes the double range.
double agg_std(const ColumnPieces& c);

// The column types the aggregates above read by value: Int64, Float64,
// Boolean and Decimal.
bool aggregates_by_value(ColumnType t);
// ok for such a type; otherwise a Type error "Column '{}' is {}; {what} reads
// Int64, Float64, Boolean and Decimal columns".
Status aggregate_type(ColumnType t, std::string_view column, std::string_view what);

// advise_huge_pages(p, bytes) comes from engine/base/huge_pages.h.

// Sample standard deviation of the values, as agg_std gives it; 0.0 for
// fewer than two.
double sample_stddev_f64(std::span<const double> v);

}  // namespace sorvan
