// What a frame's memory holds, walked in one place: by the worker's budget
// (what a partition or a result holds), by the bound of a query (what its
// copies take), and by the Node addon (what a frame handed to JavaScript
// allocated).
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/frame/frame.h"

namespace sorvan {

// The bytes a column's buffers hold (its data, offsets and validity), by size.
uint64_t column_bytes(const Column& c);
// The bytes a frame holds: its column buffers, and its column names, once in
// the schema and once more in every block (each block keeps its own copy).
uint64_t frame_bytes(const Frame& frame);

// What a block allocated: its buffers by capacity, and the records that hold
// them (the block, its column slots and its names).
uint64_t block_allocated_bytes(const Block& b);

// The bytes one row takes in the buffers of a column of type t: its value
// (8 bytes; a Boolean 1; a text its offset, its bytes not included), and
// its NULL flag when the column carries them.
inline uint64_t row_bytes(ColumnType t, bool flags) {
  const uint64_t value = t.is_boolean() ? 1 : t.is_variable() ? sizeof(uint32_t) : 8;
  return value + (flags ? 1 : 0);
}
// The bytes of a block's records besides its buffers and names, for a block
// of `columns` columns (what every block a copy makes adds).
constexpr uint64_t block_record_bytes(std::size_t columns) {
  return sizeof(Block) + columns * (sizeof(Column) + sizeof(std::string));
}

}  // namespace sorvan
