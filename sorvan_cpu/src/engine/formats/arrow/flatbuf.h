// A small FlatBuffers reader and writer for the Arrow IPC message headers.
//
// The reader never trusts the buffer: every table, vtable, field, string and
// vector is bounds-checked against the buffer before it is read, and scalars
// are read with memcpy (no alignment assumption). A failed check is an error
// value naming what was out of range.
//
// The writer builds a tree of tables, vectors and strings and lays it out front
// to back: a parent first, its children after it (FlatBuffers offsets point
// forward), every 8-byte scalar and struct vector 8-aligned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/result.h"

namespace sorvan::fb {

// --- reading -----------------------------------------------------------------

class Table;

// A bounds-checked view of one FlatBuffers buffer.
class View {
 public:
  View() = default;
  View(const uint8_t* p, std::size_t n) : p_(p), n_(n) {}

  std::size_t size() const { return n_; }
  const uint8_t* data() const { return p_; }

  bool has(uint64_t pos, uint64_t len) const { return pos <= n_ && len <= n_ - pos; }
  template <class T>
  T read(uint64_t pos) const {  // caller checked has(pos, sizeof(T))
    T v;
    std::memcpy(&v, p_ + pos, sizeof(T));
    return v;
  }

  // The root table (the buffer starts with its offset).
  Result<Table> root() const;
  Result<Table> table_at(uint64_t pos) const;

 private:
  const uint8_t* p_ = nullptr;
  std::size_t n_ = 0;
};

// A vector's element data: `count` elements of `elem` bytes at `pos`.
struct VectorRef {
  uint64_t pos = 0;
  uint32_t count = 0;
};

class Table {
 public:
  Table() = default;
  Table(const View* v, uint64_t pos, uint64_t vt, uint16_t vt_size, uint16_t tbl_size)
      : v_(v), pos_(pos), vt_(vt), vt_size_(vt_size), tbl_size_(tbl_size) {}

  // Position of field `id` inside the buffer, or 0 when the field is absent.
  // Fails when the field's `width` bytes would leave the table.
  Result<uint64_t> field(uint16_t id, uint64_t width) const;

  template <class T>
  Result<T> scalar(uint16_t id, T fallback) const {
    SV_ASSIGN(uint64_t at, field(id, sizeof(T)));
    if (at == 0) return fallback;
    return v_->read<T>(at);
  }
  // Sub-table; absent when the field is not set.
  Result<bool> table(uint16_t id, Table& out) const;
  // String field; empty when absent.
  Result<std::string_view> string(uint16_t id) const;
  // Vector field of `elem`-byte elements; count 0 when absent.
  Result<VectorRef> vector(uint16_t id, uint64_t elem) const;
  // Element i of a vector of tables.
  Result<Table> table_in(const VectorRef& vec, uint32_t i) const;

  const View& view() const { return *v_; }

 private:
  Result<uint64_t> target(uint16_t id) const;  // position an offset field points at, 0 when absent

  const View* v_ = nullptr;
  uint64_t pos_ = 0;
  uint64_t vt_ = 0;
  uint16_t vt_size_ = 0;
  uint16_t tbl_size_ = 0;
};

// --- writing -----------------------------------------------------------------

class Builder;

// A handle to an object made by a Builder.
struct Ref {
  int index = -1;
};

class Builder {
 public:
  // A table; fields are added before the table is finished by serialize().
  Ref table();
  void add_i64(Ref t, uint16_t id, int64_t v) { add_scalar(t, id, 8, static_cast<uint64_t>(v)); }
  void add_i32(Ref t, uint16_t id, int32_t v) { add_scalar(t, id, 4, static_cast<uint32_t>(v)); }
  void add_i16(Ref t, uint16_t id, int16_t v) { add_scalar(t, id, 2, static_cast<uint16_t>(v)); }
  void add_u8(Ref t, uint16_t id, uint8_t v) { add_scalar(t, id, 1, v); }
  void add_ref(Ref t, uint16_t id, Ref child);

  Ref string(std::string_view s);
  // A vector of fixed-size structs or scalars, given as raw little-endian bytes.
  Ref bytes_vector(const void* data, std::size_t elem_size, std::size_t count);
  Ref ref_vector(const std::vector<Ref>& items);

  // Lays the buffer out with `root` as its root table; the size is a multiple of 8.
  std::vector<uint8_t> finish(Ref root);

 private:
  struct Scalar {
    uint16_t id;
    uint8_t size;
    uint64_t bits;
  };
  struct Node {
    enum Kind { Tbl, Str, Bytes, Refs } kind = Tbl;
    std::vector<Scalar> scalars;                    // Tbl
    std::vector<std::pair<uint16_t, int>> refs;     // Tbl: (field id, child)
    std::string bytes;                              // Str, Bytes
    uint32_t count = 0;                             // Bytes: element count
    std::size_t elem = 1;                           // Bytes: element size
    std::vector<int> items;                         // Refs
  };
  void add_scalar(Ref t, uint16_t id, uint8_t size, uint64_t bits);
  uint32_t emit(int node, std::vector<uint8_t>& out);

  std::deque<Node> nodes_;
};

}  // namespace sorvan::fb
