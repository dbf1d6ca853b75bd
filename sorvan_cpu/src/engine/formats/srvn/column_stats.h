// Statistics of one column computed straight from an SRVN file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/base/result.h"
#include "engine/formats/srvn/chunks.h"

namespace sorvan {

// The statistics read Int64, Float64 and Decimal columns by value: a
// Decimal(s) column as its unscaled integers over 10^s (its sum the exact
// 128-bit total of the integers divided once, its extremes the extreme
// integers divided). Errors: NotFound "Column '{}' not found" for a name the
// file does not hold; Type "Column '{}' is {}; {srvn_min | srvn_max | the
// sum} reads Int64, Float64 and Decimal columns" for a column of another
// type; the decoders' errors for a damaged chunk.

// Minimum / maximum of the column (NaN and NULL never count; 0.0 when there
// is no value).
Result<double> srvn_column_min(const SrvnFile& file, std::string_view name);
Result<double> srvn_column_max(const SrvnFile& file, std::string_view name);

struct SumCount {
  double sum = 0.0;
  uint64_t count = 0;
};
// Sum (Int64 and Float64 in file order) and count of the column's non-NULL
// values.
Result<SumCount> srvn_column_sum(const SrvnFile& file, std::string_view name);

// Minimum and maximum of a numeric column (Int64, Float64, Decimal by value)
// over the row groups `groups` of the file (NULL and NaN skipped; 0.0 for
// both when no value remains); the decoders' errors for a damaged chunk.
// The file statistics text (plan/stats.h) reads its columns with this.
struct SrvnExtremes {
  double min = 0.0, max = 0.0;
};
Result<SrvnExtremes> srvn_column_extremes(const SrvnFile& file, const std::vector<GroupRef>& groups, std::size_t j);

}  // namespace sorvan
