// Exported SQL functions: a SELECT over a frame handle, and the small row
// query over an SRVN file.
#include "sorvan.h"

#include "engine/compute/sql_query.h"
#include "helper.h"

using namespace sorvan;

// A NULL handle or unusable SQL text each prints its own line; execute_sql only reads the frame,
// and its result moves into a new handle the caller owns.
SORVAN_EXPORT sorvan_frame* sorvan_sql_query(const sorvan_frame* h, const char* sql) noexcept {
  if (!h) {
    print_err("[SorvaN SQL] mgr_ptr is null");
    return nullptr;
  }
  auto text = c_str_to_string(sql);
  if (!text) {
    print_err("[SorvaN SQL] invalid sql string: {}", text.error());
    return nullptr;
  }
  auto result = execute_sql(*h, *text);
  if (!result) {
    print_err("[SorvaN SQL] query error: {}", result.error());
    return nullptr;
  }
  return into_handle(std::move(result).value());
}

// Unusable path or SQL text gives NULL without a line; otherwise one line is printed and NULL is
// returned without opening the path.
SORVAN_EXPORT const char* sorvan_query_sql(const char* path, const char* sql) noexcept {
  auto p = c_str_to_string(path);
  if (!p) return nullptr;
  auto text = c_str_to_string(sql);
  if (!text) return nullptr;
  print_err("[SorvaN SQL] query error: SRVN files are not available in this build");
  return nullptr;
}
