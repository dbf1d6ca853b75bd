// BSON documents in standard containers. The bson_t typedef carries a
// 128-byte alignment that a template argument drops (the elements of a
// std::vector<bson_t> would be under-aligned), so containers hold
//   BsonSlot       a document, aligned as the typedef asks;
//   BsonPtr,       a pointer to one, named through the struct's own tag
//   ConstBsonPtr   (converts to and from bson_t*; a pointer needs no more).
#pragma once

#include <bson/bson.h>

namespace sorvan::mongodb {

struct alignas(alignof(bson_t)) BsonSlot {
  bson_t doc;
};

using BsonPtr = _bson_t*;
using ConstBsonPtr = const _bson_t*;

}  // namespace sorvan::mongodb
