// What the hostile-server tests of the MongoDB connector (the inner reader's
// and the exports') share: short time-outs, a well-formed find answer, and
// cursor replies built byte by byte, so that a batch document may lie about
// its own length.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "connectors/mongodb/fake_mongo.h"

namespace sorvan::test {

// Short bounds so every case ends in well under a second or two.
inline const std::string kMongoHostileFast = "serverSelectionTimeoutMS=1500&connectTimeoutMS=600&socketTimeoutMS=600";

inline const std::string kMongoHostileFindBatch = bson_bytes([](bson_t* d) { BSON_APPEND_INT32(d, "a", 1); });

// The find answer of a one-document collection.
inline std::string mongo_hostile_find_reply(int32_t id) {
  return op_msg(id, cursor_document("firstBatch", {kMongoHostileFindBatch}, 0, "db.c"));
}

// `n` documents {a: from}, {a: from + 1}, ...
inline std::vector<std::string> mongo_numbered_docs(int n, int from = 0) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(bson_bytes([&](bson_t* d) { BSON_APPEND_INT32(d, "a", from + i); }));
  return out;
}

// The document with its own length field moved by `delta` bytes (its bytes
// unchanged).
inline std::string mongo_length_off(const std::string& doc, int32_t delta) {
  int32_t len;
  std::memcpy(&len, doc.data(), 4);
  return Wire().i32(len + delta).raw(doc.substr(4)).b;
}

// {cursor: {<batch>: docs, id, ns}, ok: 1.0} with every document laid in as
// it is given, each length field as it stands; the containers' own lengths
// are the bytes they hold.
inline std::string mongo_raw_cursor_document(const char* batch, const std::vector<std::string>& docs, int64_t id,
                                             const std::string& ns) {
  auto document = [](const std::string& elements) {
    return Wire().i32(static_cast<int32_t>(4 + elements.size() + 1)).raw(elements).u8(0).b;
  };
  Wire array;
  for (std::size_t i = 0; i < docs.size(); ++i) array.u8(0x03).raw(std::to_string(i)).u8(0).raw(docs[i]);
  Wire cursor;
  cursor.u8(0x04).raw(batch).u8(0).raw(document(array.b));
  cursor.u8(0x12).raw("id").u8(0).i64(id);
  cursor.u8(0x02).raw("ns").u8(0).i32(static_cast<int32_t>(ns.size() + 1)).raw(ns).u8(0);
  Wire top;
  top.u8(0x03).raw("cursor").u8(0).raw(document(cursor.b));
  top.u8(0x01).raw("ok").u8(0).i64(0x3FF0000000000000LL);  // 1.0
  return document(top.b);
}

}  // namespace sorvan::test
