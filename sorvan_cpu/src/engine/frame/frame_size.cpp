/*
 * Sums the memory a column, a frame or a block takes. column_bytes and frame_bytes count buffer
 * sizes, while block_allocated_bytes counts buffer capacities plus the fixed records that hold
 * them, so for the same block it is usually the larger figure.
 */
#include "engine/frame/frame_size.h"

namespace sorvan {

uint64_t column_bytes(const Column& c) {
  uint64_t n = c.data.size_bytes();
  if (c.offsets) n += c.offsets->size_bytes();
  if (c.validity) n += c.validity->size_bytes();
  return n;
}

uint64_t frame_bytes(const Frame& frame) {
  uint64_t n = 0;
  for (const auto& name : frame.schema->column_names) n += name.size();
  for (const auto& b : frame.blocks) {
    for (const auto& name : b.column_names) n += name.size();
    for (const auto& c : b.columns) n += column_bytes(c);
  }
  return n;
}

uint64_t block_allocated_bytes(const Block& b) {
  // Every reserved Column slot is counted by capacity, not only the slots in use.
  uint64_t bytes = sizeof(Block) + b.columns.capacity() * sizeof(Column);
  for (const std::string& name : b.column_names) bytes += sizeof(std::string) + name.capacity();
  for (const Column& c : b.columns) {
    bytes += c.data.capacity();
    if (c.offsets) bytes += c.offsets->capacity() * sizeof(uint32_t);
    if (c.validity) bytes += c.validity->capacity();
  }
  return bytes;
}

}  // namespace sorvan
