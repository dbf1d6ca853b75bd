// Exact totals of integer cells: Int64 values and a Decimal column's unscaled
// values add in 128 bits and round once to a double. Every sum of such a
// column (decimal_sum, the aggregates of every group-by road, SQL) adds
// through these.
#pragma once

#include <cstdint>

#include "engine/compute/aggkind.h"
#include "engine/frame/schema.h"

namespace sorvan {

// 128 bits: fewer than 2^64 values of 64 bits cannot reach its range, so a
// total over anything that fits in memory never overflows.
using DecimalTotal = __int128;

// The total of the values of a run whose `valid` byte is not 0 (every value
// when `valid` is null).
inline DecimalTotal decimal_run_total(const int64_t* values, const uint8_t* valid, uint64_t n) {
  DecimalTotal s = 0;
  if (valid)
    for (uint64_t i = 0; i < n; ++i) s += valid[i] ? values[i] : 0;
  else
    for (uint64_t i = 0; i < n; ++i) s += values[i];
  return s;
}

// A total as a float: the integer rounded once to the nearest double, then
// divided by 10^scale (so 9999999998 at scale 2 gives 99999999.98).
inline double decimal_total_value(DecimalTotal total, unsigned scale) {
  return static_cast<double>(total) / power_of_ten(scale);
}

// Whether aggregate `kind` over a column of type `t` comes from the exact
// totals: Sum and Mean of a Decimal column.
inline bool sums_exact_decimal(const ColumnType& t, AggKind kind) {
  return t.tag == TypeTag::Decimal && (kind == AggKind::Sum || kind == AggKind::Mean);
}

}  // namespace sorvan
