// In-place frame edits (column cast) and block staging into the process-wide
// staged frame.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/result.h"
#include "engine/frame/frame.h"

namespace sorvan {

// "Int64", "Float64", "Boolean", "Utf8", "Date", "Timestamp", "Json" (exact
// case); Decimal and anything else give nullopt.
std::optional<ColumnType> staging_type_from_name(std::string_view name);

// Casts one column of every block to `target`. On failure the frame is left
// as it was and the error text says why ("Column '{}' not found", "Cannot
// safely cast {} to {}", "Cast failed in block for column '{}': {}").
Status cast_column(Frame& frame, const std::string& name, ColumnType target);

// The conversion of one column (no schema change): a row is NULL where it was
// NULL or has no value in the target type (text that is not a number of it,
// NaN to Int64); other conversions as the cast rules say.
Result<Column> cast_column_values(const Column& c, ColumnType target);

// A block without rows from a JSON array of names and a JSON array of type
// names of the same length. Fails on anything else.
Result<Block> create_staging_block(std::string_view names_json, std::string_view types_json);

// Adds a block to the staged frame under its mutex; the total row count after
// the addition, or the rejection text.
Result<uint64_t> stage_block(Block block);

// Replaces the staged frame with an empty one.
void reset_staged_frame();

}  // namespace sorvan
