// Arrow C data structures built by hand for tests: a small arena that owns
// every buffer, array and schema it hands out, and counts how often the
// release callback of a top-level array runs.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "sorvan/arrow_c_data.h"

namespace sorvan::test {

class ArrowArena {
 public:
  // Release calls seen on arrays made with `top = true`.
  int releases = 0;

  template <class T>
  const void* buffer(const std::vector<T>& v) {
    auto& b = bytes_.emplace_back(v.size() * sizeof(T) + 8, 0);
    if (!v.empty()) std::memcpy(b.data(), v.data(), v.size() * sizeof(T));
    return b.data();
  }
  // A bitmap from one flag per slot.
  const void* bits(const std::vector<int>& flags) {
    auto& b = bytes_.emplace_back(flags.size() / 8 + 8, 0);
    for (std::size_t i = 0; i < flags.size(); ++i)
      if (flags[i]) b[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    return b.data();
  }
  // Offsets and data of a text array.
  std::vector<const void*> text(const std::vector<std::string>& rows) {
    std::vector<int32_t> off{0};
    std::string data;
    for (const auto& r : rows) {
      data += r;
      off.push_back(static_cast<int32_t>(data.size()));
    }
    return {buffer(off), buffer(std::vector<char>(data.begin(), data.end()))};
  }

  ArrowArray* array(int64_t length, std::vector<const void*> bufs, std::vector<ArrowArray*> children = {},
                    int64_t null_count = 0, int64_t offset = 0, bool top = false) {
    auto& node = nodes_.emplace_back();
    node.bufs = std::move(bufs);
    node.kids = std::move(children);
    ArrowArray& a = node.array;
    a.length = length;
    a.null_count = null_count;
    a.offset = offset;
    a.n_buffers = static_cast<int64_t>(node.bufs.size());
    a.n_children = static_cast<int64_t>(node.kids.size());
    a.buffers = node.bufs.data();
    a.children = node.kids.empty() ? nullptr : node.kids.data();
    a.dictionary = nullptr;
    a.private_data = this;
    a.release = top ? &release_top : &release_child;
    return &a;
  }

  ArrowSchema* schema(const char* format, const char* name, std::vector<ArrowSchema*> children = {}) {
    auto& node = schemas_.emplace_back();
    node.format = format;
    node.name = name;
    node.kids = std::move(children);
    ArrowSchema& s = node.schema;
    s.format = node.format.c_str();
    s.name = node.name.c_str();
    s.metadata = nullptr;
    s.flags = ARROW_FLAG_NULLABLE;
    s.n_children = static_cast<int64_t>(node.kids.size());
    s.children = node.kids.empty() ? nullptr : node.kids.data();
    s.dictionary = nullptr;
    s.release = &release_schema;
    s.private_data = nullptr;
    return &s;
  }

 private:
  struct ArrayNode {
    ArrowArray array{};
    std::vector<const void*> bufs;
    std::vector<ArrowArray*> kids;
  };
  struct SchemaNode {
    ArrowSchema schema{};
    std::string format, name;
    std::vector<ArrowSchema*> kids;
  };
  static void release_top(ArrowArray* a) {
    static_cast<ArrowArena*>(a->private_data)->releases++;
    a->release = nullptr;
  }
  static void release_child(ArrowArray* a) { a->release = nullptr; }
  static void release_schema(ArrowSchema* s) { s->release = nullptr; }

  std::deque<std::vector<uint8_t>> bytes_;
  std::deque<ArrayNode> nodes_;
  std::deque<SchemaNode> schemas_;
};

}  // namespace sorvan::test
