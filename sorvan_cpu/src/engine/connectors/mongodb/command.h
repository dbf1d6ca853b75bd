// One MongoDB database command given as JSON text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <bson/bson.h>

#include "engine/base/json.h"
#include "engine/base/result.h"

namespace sorvan::mongodb {

// JSON -> BSON: objects -> documents (keys in text order), arrays, strings,
// booleans, null; integer literals -> int64 (never int32); other numbers ->
// double. No key has a meaning of its own ("$oid" is an ordinary key).
// The top level must be an object. Failures (InvalidInput) are wrapped as
// "JSON→BSON failed: {}": "Could not be serialized to Document, got {type}
// instead" (Array, String, Int64, Double, Boolean, Null), an integer outside
// the signed 64-bit range, a key holding a NUL byte.
Status json_to_bson_document(const json::Value& v, bson_t* out);

// The reply's "n" when it is an int32, int64 or double, else its "ok" the
// same way, else 0. Doubles are truncated toward zero and clamped to the
// 64-bit range; NaN gives 0.
int64_t reply_number(const bson_t* reply);

// Creates a client, parses the command, runs it on the database (name used
// as given) and returns reply_number of the reply. Failures: "MongoDB
// connect failed: {}", "Invalid command JSON: {}", "JSON→BSON failed: {}",
// "MongoDB command failed: {}".
Result<int64_t> execute_mongodb(const std::string& uri, const std::string& database, std::string_view command);

}  // namespace sorvan::mongodb
