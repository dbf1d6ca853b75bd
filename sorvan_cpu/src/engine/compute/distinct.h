// The distinct values of a column as JSON text: `unique` (an array, values in
// order of first appearance) and `value_counts` (an object from each value's
// key text to its count, largest count first, ties by key in byte order).
//
// A value reads as its JSON form: Int64 and Decimal (exact, at its scale) as
// numbers, Float64 in shortest round-trip form with NaN and infinities as
// null and -0.0 as 0.0, Boolean as true / false, Utf8 and Json as strings
// (invalid UTF-8 repaired), Date and Timestamp as their calendar texts (the
// plain count outside the calendar). Two cells are one value when their
// forms are equal. A value's key text is its form, a string without quotes.
//
// NULLs: `unique` lists one null (with NaN and the infinities, which read as
// null too) at the place of the first of them; `value_counts` counts values
// only, so NULL cells are left out.
#pragma once

#include <string>
#include <string_view>

#include "engine/base/result.h"
#include "engine/frame/frame.h"

namespace sorvan {

// Error "Column '{}' not found" (NotFound) for a name not in the schema.
Result<std::string> unique_json(const Frame& frame, std::string_view column);
Result<std::string> value_counts_json(const Frame& frame, std::string_view column);

}  // namespace sorvan
