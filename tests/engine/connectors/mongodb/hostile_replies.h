// What the hostile-server tests of the MongoDB connector (the inner reader's
// and the exports') share: short time-outs and a well-formed find answer.
#pragma once

#include <cstdint>
#include <string>

#include "connectors/mongodb/fake_mongo.h"

namespace sorvan::test {

// Short bounds so every case ends in well under a second or two.
inline const std::string kMongoHostileFast = "serverSelectionTimeoutMS=1500&connectTimeoutMS=600&socketTimeoutMS=600";

inline const std::string kMongoHostileFindBatch = bson_bytes([](bson_t* d) { BSON_APPEND_INT32(d, "a", 1); });

// The find answer of a one-document collection.
inline std::string mongo_hostile_find_reply(int32_t id) {
  return op_msg(id, cursor_document("firstBatch", {kMongoHostileFindBatch}, 0, "db.c"));
}

}  // namespace sorvan::test
