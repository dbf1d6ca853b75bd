// Exported rendering functions: ASCII table and JSON texts of a frame.
#include "sorvan.h"

#include <cstdint>

#include "engine/render/ascii_table.h"
#include "engine/render/json_cells.h"
#include "capi/error_table.h"
#include "capi/helper.h"

using namespace sorvan;

SORVAN_EXPORT const char* sorvan_manager_to_ascii(const sorvan_frame* h, uint64_t max_rows) noexcept {
  if (!h) return fail<Stage::NullArgument>();
  // set_result_string hands back a const char* text of the ASCII table, cut to max_rows rows.
  return set_result_string(frame_to_ascii(*h, max_rows));
}

SORVAN_EXPORT const char* sorvan_manager_to_json(const sorvan_frame* h, uint64_t max_rows) noexcept {
  if (!h) return fail<Stage::NullArgument>();
  // Records start at row 0, with at most max_rows of them.
  return set_result_string(frame_to_json_records(*h, 0, max_rows));
}

SORVAN_EXPORT const char* sorvan_manager_to_json_range(const sorvan_frame* h, uint64_t start, uint64_t len) noexcept {
  if (!h) return fail<Stage::NullArgument>();
  // start and len pick the range of rows written as records.
  return set_result_string(frame_to_json_records(*h, start, len));
}

// This function and the next return char* strings made by make_owned_string. UINT64_MAX as the
// length takes every row.
SORVAN_EXPORT char* sorvan_to_json_records(const sorvan_frame* h) noexcept {
  if (!h) return fail<Stage::NullArgument>();
  return make_owned_string(frame_to_json_records(*h, 0, UINT64_MAX));
}

SORVAN_EXPORT char* sorvan_to_json_arrays(const sorvan_frame* h) noexcept {
  if (!h) return fail<Stage::NullArgument>();
  return make_owned_string(frame_to_json_arrays(*h));
}
