// Exported date functions.
#include "sorvan.h"

#include "engine/compute/functions/date.h"
#include "capi/helper.h"

using namespace sorvan;

// The new column from date_add is handed to column_function_result with the column's name and the
// label date_add.
SORVAN_EXPORT sorvan_frame* sorvan_date_add(const sorvan_frame* frame, const char* column, int64_t days) noexcept {
  if (!frame) return fail<Stage::NullArgument>();
  auto name = c_str_to_string(column);
  if (!name) return fail<Stage::NullArgument>();
  return column_function_result(date_add(*frame, *name, days), *name, "date_add");
}

SORVAN_EXPORT sorvan_frame* sorvan_date_diff(const sorvan_frame* frame, const char* column_a, const char* column_b,
                                             const char* unit) noexcept {
  if (!frame) return fail<Stage::NullArgument>();
  auto a = c_str_to_string(column_a);
  if (!a) return fail<Stage::NullArgument>();
  auto b = c_str_to_string(column_b);
  if (!b) return fail<Stage::NullArgument>();
  auto u = c_str_to_string(unit);
  if (!u) return fail<Stage::NullArgument>();
  // The unit is parsed after all three names are converted. A bad unit goes through
  // column_function_result as an error under the result name "diff", the same path an engine
  // failure takes.
  auto parsed = parse_date_unit(*u);
  if (!parsed) return column_function_result(parsed.take_error(), "diff", "date_diff");
  return column_function_result(date_diff(*frame, *a, *b, *parsed), "diff", "date_diff");
}

SORVAN_EXPORT sorvan_frame* sorvan_date_extract(const sorvan_frame* frame, const char* column, const char* part) noexcept {
  if (!frame) return fail<Stage::NullArgument>();
  auto name = c_str_to_string(column);
  if (!name) return fail<Stage::NullArgument>();
  auto p = c_str_to_string(part);
  if (!p) return fail<Stage::NullArgument>();
  // A part that fails to parse is reported by the same column_function_result path, under the
  // column's name.
  auto parsed = parse_date_part(*p);
  if (!parsed) return column_function_result(parsed.take_error(), *name, "date_extract");
  return column_function_result(date_extract(*frame, *name, *parsed), *name, "date_extract");
}

SORVAN_EXPORT sorvan_frame* sorvan_date_format(const sorvan_frame* frame, const char* column, const char* pattern) noexcept {
  if (!frame) return fail<Stage::NullArgument>();
  auto name = c_str_to_string(column);
  if (!name) return fail<Stage::NullArgument>();
  auto p = c_str_to_string(pattern);
  if (!p) return fail<Stage::NullArgument>();
  // The pattern is compiled once before date_format runs over the column. A pattern that fails to
  // compile is reported like a failed format.
  auto compiled = DatePattern::compile(*p);
  if (!compiled) return column_function_result(compiled.take_error(), *name, "date_format");
  return column_function_result(date_format(*frame, *name, *compiled), *name, "date_format");
}
