// Column casts: one column of a frame converted to another type in place,
// and the conversion of one column's values.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/base/result.h"
#include "engine/frame/frame.h"
#include "engine/frame/schema.h"

namespace sorvan {

// The type names casts and staged blocks are given are read by
// plain_type_from_name (engine/frame/schema.h).

// Casts one column of every block to `target`. On failure the frame is left
// as it was and the error text says why ("Column '{}' not found", "Cannot
// safely cast {} to {}", "Cast failed in block for column '{}': {}"). When
// values that were not NULL did not convert (and became NULL), one line
// says how many: "[SorvaN Cast] column '{}': {} values did not fit type {}
// and were read as NULL" (base/report).
Status cast_column(Frame& frame, const std::string& name, ColumnType target);

// The conversion of one column (no schema change): a row is NULL where it was
// NULL or has no value in the target type (text that is not a number of it,
// NaN to Int64); other conversions as the cast rules say.
Result<Column> cast_column_values(const Column& c, ColumnType target);

}  // namespace sorvan
