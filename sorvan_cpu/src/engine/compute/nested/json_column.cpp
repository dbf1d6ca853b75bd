/*
 * Finds a named column's schema position and rejects it unless its type is variable-length text,
 * with NotFound or Type errors.
 */
#include "engine/compute/nested/json_column.h"

#include <fmt/format.h>

namespace sorvan::nested {

Result<std::size_t> json_column_index(const Frame& frame, std::string_view name) {
  const Schema& s = *frame.schema;
  const auto at = s.find(name);
  // A position past column_types counts as missing.
  if (!at || *at >= s.column_types.size())
    return make_error(ErrorKind::NotFound, fmt::format("Column '{}' not found", name));
  const ColumnType t = s.column_types[*at];
  if (!t.is_variable())
    return make_error(ErrorKind::Type, fmt::format("Column '{}' is {}, expected Utf8 or Json", name, type_name(t)));
  return *at;
}

}  // namespace sorvan::nested
