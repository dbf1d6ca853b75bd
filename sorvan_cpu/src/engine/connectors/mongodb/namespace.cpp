/*
 * Splits "database.collection" text at its first dot into a Namespace, or fails with InvalidInput.
 */
#include "engine/connectors/mongodb/namespace.h"

namespace sorvan::mongodb {

Result<Namespace> split_namespace(std::string_view text) {
  const std::size_t dot = text.find('.');
  const std::string_view db = dot == std::string_view::npos ? text : text.substr(0, dot);
  // Checked before the collection part, so "" and ".x" both fail with this text rather than the
  // missing-collection one.
  if (db.empty()) return make_error(ErrorKind::InvalidInput, "Invalid format: expected 'database.collection'");
  if (dot == std::string_view::npos || dot + 1 == text.size())
    return make_error(ErrorKind::InvalidInput, "Missing collection name: use 'database.collection' format");
  return Namespace{std::string(db), std::string(text.substr(dot + 1))};
}

}  // namespace sorvan::mongodb
