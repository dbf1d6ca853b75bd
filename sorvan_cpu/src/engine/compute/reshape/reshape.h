// Reshaping: pivot_table turns a long frame into a wide one (one row per
// index key, one Float64 column per columns key, each cell the aggregate of
// the values over the rows carrying that pair); melt unfolds value columns
// into (variable name, value) rows. Both read every block, leave the frame
// unchanged and return a new frame of one block (a frame without columns for
// an input without rows, and for melt without value columns).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/base/result.h"
#include "engine/compute/aggkind.h"
#include "engine/frame/column_view.h"
#include "engine/frame/frame.h"

namespace sorvan {

// Keys group as in the hash group-by (compute/groupby.h): by value, -0.0 with
// 0.0, every NaN alike, all NULLs of a key column one key; index rows and
// value columns follow the first appearance of their keys. Column 0 is the
// index column (its own name and type, the key's first value); then one
// Float64 column per columns key, named by the key's text (cell_text; a NULL
// key "null"). A cell is the aggregate of its rows' valid values (text values
// read by text_number, compute/groupby_text.h); a cell without source rows,
// or whose rows are all NULL (Count aside: 0), is NULL. Names are never made
// unique: a result whose names would repeat (a key text equal to the index
// column's name, or the NULL key next to the text "null") is refused.
// Errors: "pivot_table: column '{}' not found" (NotFound, names looked up as
// index, columns, values), "pivot_table: unknown aggregation" (InvalidInput),
// "pivot_table: values column '{}' holds text that is not a number at row
// {}: '{}'" (InvalidInput; the lowest such row; never for Count),
// "pivot_table: {} index keys x {} column keys exceed {} cells"
// (InvalidInput), "pivot_table: " and check_result_budget's error when the
// cells (9 bytes each) would pass the memory budget, "pivot_table: Failed to
// add column '{}': Column '{}' already exists." (InvalidInput). Sum and Mean
// of a Decimal column are exact, as in the group-by.
Result<Frame> pivot_table(const Frame& frame, std::string_view index, std::string_view columns,
                          std::string_view values, AggKind agg);

// Rows in row-major order: for each input row, for each value name in order:
// the id columns' cells (own names and types), the value name (Utf8 column
// `var_name`) and the value (column `value_name`): Float64 by value when
// every value column is Int64, Float64, Boolean or Decimal, otherwise Utf8
// holding cell_text. NULL cells stay NULL. A name may appear in both lists
// and repeat among the value names; the result's names (ids, var_name,
// value_name) must all differ. Errors: "melt: Failed to add column '{}':
// Column '{}' already exists." (InvalidInput; before the names are looked
// up), "melt: column '{}' not found" (NotFound; ids first), "melt: " and
// check_result_budget's error when the rows would pass the memory budget.
Result<Frame> melt(const Frame& frame, const std::vector<std::string>& id_vars,
                   const std::vector<std::string>& value_vars, std::string_view var_name,
                   std::string_view value_name);

// The text of row r (NULL not considered): 64-bit integer types their stored
// integer (a Date its day count, a Decimal its unscaled value); Float64 the
// shortest text that reads back the same, with ".0" when integral, in
// exponent form ("1e16", "2.5e-7") when |v| >= 1e16 or 0 < |v| < 1e-4, "NaN",
// "inf", "-inf"; Boolean "true" / "false"; text with invalid UTF-8 repaired.
std::string cell_text(const FlatColumn& c, uint64_t r);
// The Float64 text form above.
std::string float_text(double v);
// Row r as a number: by value (Decimal scaled, Boolean 0/1); text by
// text_number, 0.0 when it is not one (melt reads no text through it).
double cell_number(const FlatColumn& c, uint64_t r);

}  // namespace sorvan
