// Exported date functions.
#include "sorvan.h"

#include "engine/compute/functions/date.h"
#include "capi/helper.h"

using namespace sorvan;

namespace {

// The computed column as a new frame, or the error as one "[SorvaN {who}] ..." line and NULL.
VastaBlockManager* finish(Result<Column> r, std::string name, const char* who) {
  if (!r) {
    print_err("[SorvaN {}] {}", who, r.error());
    return nullptr;
  }
  return single_column_result(std::move(r).value(), std::move(name));
}

}  // namespace

SORVAN_EXPORT sorvan_frame* sorvan_date_add(const sorvan_frame* frame, const char* column, int64_t days) noexcept {
  if (!frame) return nullptr;
  auto name = c_str_to_string(column);
  if (!name) return nullptr;
  return finish(date_add(*frame, *name, days), *name, "date_add");
}

SORVAN_EXPORT sorvan_frame* sorvan_date_diff(const sorvan_frame* frame, const char* column_a, const char* column_b,
                                             const char* unit) noexcept {
  if (!frame) return nullptr;
  auto a = c_str_to_string(column_a);
  if (!a) return nullptr;
  auto b = c_str_to_string(column_b);
  if (!b) return nullptr;
  auto u = c_str_to_string(unit);
  if (!u) return nullptr;
  auto parsed = parse_date_unit(*u);
  if (!parsed) return finish(parsed.take_error(), "diff", "date_diff");
  return finish(date_diff(*frame, *a, *b, *parsed), "diff", "date_diff");
}

SORVAN_EXPORT sorvan_frame* sorvan_date_extract(const sorvan_frame* frame, const char* column, const char* part) noexcept {
  if (!frame) return nullptr;
  auto name = c_str_to_string(column);
  if (!name) return nullptr;
  auto p = c_str_to_string(part);
  if (!p) return nullptr;
  auto parsed = parse_date_part(*p);
  if (!parsed) return finish(parsed.take_error(), *name, "date_extract");
  return finish(date_extract(*frame, *name, *parsed), *name, "date_extract");
}

SORVAN_EXPORT sorvan_frame* sorvan_date_format(const sorvan_frame* frame, const char* column, const char* pattern) noexcept {
  if (!frame) return nullptr;
  auto name = c_str_to_string(column);
  if (!name) return nullptr;
  auto p = c_str_to_string(pattern);
  if (!p) return nullptr;
  auto compiled = DatePattern::compile(*p);
  if (!compiled) return finish(compiled.take_error(), *name, "date_format");
  return finish(date_format(*frame, *name, *compiled), *name, "date_format");
}
