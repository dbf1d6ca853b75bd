// Exported functions on nested JSON columns, and distinct values of a column.
#include "sorvan.h"

#include "engine/compute/distinct.h"
#include "engine/compute/nested/nested.h"
#include "capi/helper.h"

using namespace sorvan;

namespace {

// The frame-returning nested functions share this. A failure goes to the Nested stage with the
// function's name, and a success becomes a new handle.
Frame* nested_frame_or_line(Result<Frame> r, const char* function) {
  if (!r) return fail<Stage::Nested>(r.error_value(), function);
  return into_handle(std::move(r).value());
}

}  // namespace

SORVAN_EXPORT sorvan_frame* sorvan_explode(const sorvan_frame* frame, const char* column) noexcept {
  if (!frame) return fail<Stage::NullArgument>();
  auto name = c_str_to_string(column);
  // A column name that cannot be converted is reported under Nested with the function's name, the
  // same way as the operation's own failures.
  if (!name) return fail<Stage::Nested>(name.error_value(), "explode");
  return nested_frame_or_line(nested::explode(*frame, *name), "explode");
}

SORVAN_EXPORT sorvan_frame* sorvan_unnest(const sorvan_frame* frame, const char* column) noexcept {
  if (!frame) return fail<Stage::NullArgument>();
  auto name = c_str_to_string(column);
  if (!name) return fail<Stage::Nested>(name.error_value(), "unnest");
  return nested_frame_or_line(nested::unnest(*frame, *name), "unnest");
}

SORVAN_EXPORT sorvan_frame* sorvan_json_extract(const sorvan_frame* frame, const char* column,
                                                const char* path) noexcept {
  if (!frame) return fail<Stage::NullArgument>();
  auto name = c_str_to_string(column);
  if (!name) return fail<Stage::Nested>(name.error_value(), "json_extract");
  auto p = c_str_to_string(path);
  // The path is converted after the column, and both failures are labelled json_extract.
  if (!p) return fail<Stage::Nested>(p.error_value(), "json_extract");
  return nested_frame_or_line(nested::json_extract(*frame, *name, *p), "json_extract");
}

// On failure the text from fail is returned as an owned string. The caller therefore gets a char*
// result whether or not the call succeeds, unless the frame or column is null.
SORVAN_EXPORT char* sorvan_unique(const sorvan_frame* frame, const char* column) noexcept {
  if (!frame) return fail<Stage::NullArgument>();
  auto name = c_str_to_string(column);
  if (!name) return fail<Stage::NullArgument>();
  // unique_json builds the column's distinct values as JSON text.
  auto r = unique_json(*frame, *name);
  if (!r) return make_owned_string(fail<Stage::Unique>(r.error_value()));
  return make_owned_string(*r);
}

SORVAN_EXPORT char* sorvan_value_counts(const sorvan_frame* frame, const char* column) noexcept {
  if (!frame) return fail<Stage::NullArgument>();
  auto name = c_str_to_string(column);
  if (!name) return fail<Stage::NullArgument>();
  auto r = value_counts_json(*frame, *name);
  if (!r) return make_owned_string(fail<Stage::ValueCounts>(r.error_value()));  // its kind picks the text
  return make_owned_string(*r);
}
