// "database.collection" texts of the MongoDB connector.
#pragma once

#include <string>
#include <string_view>

#include "engine/base/result.h"

namespace sorvan::mongodb {

struct Namespace {
  std::string database;
  std::string collection;  // everything after the first dot; may hold dots
};

// Splits at the first dot. Failures (InvalidInput):
// "Invalid format: expected 'database.collection'" (empty database part),
// "Missing collection name: use 'database.collection' format" (no dot, or
// nothing after it).
Result<Namespace> split_namespace(std::string_view text);

}  // namespace sorvan::mongodb
