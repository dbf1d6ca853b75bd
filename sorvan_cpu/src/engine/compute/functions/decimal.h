// Fixed-point decimal columns: a Decimal(s) cell holds a signed 64-bit
// unscaled integer u standing for u / 10^s. An Int64 column counts as a
// decimal of scale 0 wherever a decimal is expected.
//
// Scales above 18 are refused (10^19 does not fit 64 bits). Integer results
// never wrap: an overflow fails the call. Float conversions round halves away
// from zero and clamp to the 64-bit range; a NaN or infinite float gives a
// NULL row. NULL rows stay NULL.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/base/result.h"
#include "engine/compute/exact_total.h"
#include "engine/frame/schema.h"
#include "engine/frame/frame.h"

namespace sorvan {

// Errors shared by the functions below: "Column '{}' not found" (not in the
// schema), "Column '{}' is {}; expected Decimal or Int64" ("...; expected
// Float64" for the float source), "Column '{}' not found in block",
// "Decimal scale {} is above 18".
Result<Column> decimal_from_float(const Frame& frame, std::string_view column, unsigned scale);
Result<Column> decimal_to_float(const Frame& frame, std::string_view column);
// Errors: "decimal_add: scale mismatch ({} vs {}); use decimal_round first",
// "decimal_add: row count mismatch ({} vs {})", "decimal_add: row {}
// overflows the 64-bit range" (decimal_sub alike).
Result<Column> decimal_add(const Frame& frame, std::string_view a, std::string_view b);
Result<Column> decimal_sub(const Frame& frame, std::string_view a, std::string_view b);
Result<Column> decimal_mul_float(const Frame& frame, std::string_view column, double factor);
// Halves away from zero when the scale drops; "Rescaling row {} to scale {}
// overflows the 64-bit range" when it grows too far.
Result<Column> decimal_round(const Frame& frame, std::string_view column, unsigned scale);
// The exact total of the valid rows (as a float) divided by 10^s; 0.0 when no
// row holds a value.
Result<double> decimal_sum(const Frame& frame, std::string_view column);

// The scale of a Decimal column in the schema; -1 for any other column.
int32_t decimal_scale(const Frame& frame, std::string_view column);

}  // namespace sorvan
