// Exported text functions.
#include "sorvan.h"

#include "engine/compute/functions/string.h"
#include "capi/helper.h"

using namespace sorvan;

namespace {


using OneColumn = Result<Column> (*)(const Frame&, std::string_view);

// Shared by the four one-column text functions. fn is called on the frame and column, and
// column_function_result turns its result into the returned handle. The column name and `who` are
// passed along, and the ColumnFunction row prints "[SorvaN <who>] <message>".
Frame* one_column(const sorvan_frame* frame, const char* column, OneColumn fn, const char* who) {
  if (!frame) return fail<Stage::NullArgument>();
  auto name = c_str_to_string(column);
  // An unusable column text returns NULL silently, the same way as a null frame.
  if (!name) return fail<Stage::NullArgument>();
  return column_function_result(fn(*frame, *name), *name, who);
}

}  // namespace

SORVAN_EXPORT sorvan_frame* sorvan_str_len(const sorvan_frame* frame, const char* column) noexcept {
  return one_column(frame, column, str_len, "str_len");
}
SORVAN_EXPORT sorvan_frame* sorvan_str_lower(const sorvan_frame* frame, const char* column) noexcept {
  return one_column(frame, column, str_lower, "str_lower");
}
SORVAN_EXPORT sorvan_frame* sorvan_str_upper(const sorvan_frame* frame, const char* column) noexcept {
  return one_column(frame, column, str_upper, "str_upper");
}
SORVAN_EXPORT sorvan_frame* sorvan_str_trim(const sorvan_frame* frame, const char* column) noexcept {
  return one_column(frame, column, str_trim, "str_trim");
}

// All three arguments are checked before str_contains runs, and each unusable one returns NULL
// with no line. The pattern is passed exactly as given.
SORVAN_EXPORT sorvan_frame* sorvan_str_contains(const sorvan_frame* frame, const char* column, const char* pattern) noexcept {
  if (!frame) return fail<Stage::NullArgument>();
  auto name = c_str_to_string(column);
  if (!name) return fail<Stage::NullArgument>();
  auto p = c_str_to_string(pattern);
  if (!p) return fail<Stage::NullArgument>();
  return column_function_result(str_contains(*frame, *name, *p), *name, "str_contains");
}

// Each of the four arguments is checked in order and returns NULL silently when unusable. from and
// to reach str_replace unchanged.
SORVAN_EXPORT sorvan_frame* sorvan_str_replace(const sorvan_frame* frame, const char* column, const char* from,
                                               const char* to) noexcept {
  if (!frame) return fail<Stage::NullArgument>();
  auto name = c_str_to_string(column);
  if (!name) return fail<Stage::NullArgument>();
  auto f = c_str_to_string(from);
  if (!f) return fail<Stage::NullArgument>();
  auto t = c_str_to_string(to);
  if (!t) return fail<Stage::NullArgument>();
  return column_function_result(str_replace(*frame, *name, *f, *t), *name, "str_replace");
}
