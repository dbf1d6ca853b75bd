/*
 * Reads and writes FlatBuffers buffers. On the read side, View bounds-checks positions in one
 * buffer, table_at locates a table and its vtable, and Table resolves field ids to checked
 * positions, scalars, strings, vectors and sub-tables. A failed check returns a Corrupt error. On
 * the write side, Builder records tables, strings and vectors as nodes in nodes_, linked by Ref
 * indices, and finish() emits them recursively from the root. Each parent comes before its
 * children, so every offset points forward.
 */
#include "engine/formats/arrow/flatbuf.h"

#include <algorithm>

#include <fmt/format.h>

namespace sorvan::fb {

namespace {

// Builds the error that every reader check returns, naming the item and the byte position.
Error out_of_range(std::string_view what, uint64_t pos) {
  return make_error(ErrorKind::Corrupt, fmt::format("flatbuffer {} at byte {} lies outside the message", what, pos));
}

}  // namespace

Result<Table> View::root() const {
  // The buffer's first four bytes hold the root table's position, counted from byte 0.
  if (!has(0, 4)) return out_of_range("root offset", 0);
  return table_at(read<uint32_t>(0));
}

Result<Table> View::table_at(uint64_t pos) const {
  if (!has(pos, 4)) return out_of_range("table", pos);
  const int64_t soff = read<int32_t>(pos);
  // The table starts with a signed offset back to its vtable, so the vtable is at pos minus that
  // value. A negative result is refused.
  const int64_t vt = static_cast<int64_t>(pos) - soff;
  if (vt < 0 || !has(static_cast<uint64_t>(vt), 4)) return out_of_range("vtable", pos);
  const uint16_t vt_size = read<uint16_t>(vt);
  const uint16_t tbl_size = read<uint16_t>(vt + 2);
  // vt_size counts the two 16-bit header words and every field slot. Anything under 4 cannot hold
  // the header.
  if (vt_size < 4 || !has(static_cast<uint64_t>(vt), vt_size)) return out_of_range("vtable", static_cast<uint64_t>(vt));
  if (tbl_size < 4 || !has(pos, tbl_size)) return out_of_range("table body", pos);
  return Table(this, pos, static_cast<uint64_t>(vt), vt_size, tbl_size);
}

Result<uint64_t> Table::field(uint16_t id, uint64_t width) const {
  // Field id 3 uses slot byte 10, so the vtable must be at least 12 bytes long to list it. A
  // shorter vtable means the field is absent, not broken.
  const uint64_t slot = 4 + 2 * static_cast<uint64_t>(id);
  if (slot + 2 > vt_size_) return uint64_t{0};
  const uint16_t off = v_->read<uint16_t>(vt_ + slot);
  if (off == 0) return uint64_t{0};
  // Offsets 0 to 3 would overlap the table's own soffset. Zero can stay the "absent" marker
  // because a present field is at pos_ + 4 or later.
  if (off < 4 || off + width > tbl_size_) return out_of_range("field", pos_ + off);
  return pos_ + off;
}

Result<uint64_t> Table::target(uint16_t id) const {
  SV_ASSIGN(uint64_t at, field(id, 4));
  if (at == 0) return uint64_t{0};
  const uint32_t u = v_->read<uint32_t>(at);
  // A zero relative offset would point back at the field itself. The four bytes checked at the
  // target are the length or count word that string() and vector() read.
  if (u == 0 || !v_->has(at + u, 4)) return out_of_range("offset", at);
  return at + u;
}

Result<bool> Table::table(uint16_t id, Table& out) const {
  SV_ASSIGN(uint64_t t, target(id));
  if (t == 0) return false;
  SV_ASSIGN(out, v_->table_at(t));
  return true;
}

Result<std::string_view> Table::string(uint16_t id) const {
  SV_ASSIGN(uint64_t t, target(id));
  if (t == 0) return std::string_view();
  const uint32_t len = v_->read<uint32_t>(t);
  if (!v_->has(t + 4, len)) return out_of_range("string", t);
  return std::string_view(reinterpret_cast<const char*>(v_->data() + t + 4), len);
}

Result<VectorRef> Table::vector(uint16_t id, uint64_t elem) const {
  SV_ASSIGN(uint64_t t, target(id));
  if (t == 0) return VectorRef{};
  const uint32_t count = v_->read<uint32_t>(t);
  // The count is widened to 64 bits before the multiply, so count * elem cannot wrap.
  if (!v_->has(t + 4, static_cast<uint64_t>(count) * elem)) return out_of_range("vector", t);
  return VectorRef{t + 4, count};
}

Result<Table> Table::table_in(const VectorRef& vec, uint32_t i) const {
  if (i >= vec.count) return out_of_range("vector element", vec.pos);
  // The caller must have fetched `vec` with elem 4, because each slot is checked to span only four
  // bytes. Each slot holds an offset relative to itself.
  const uint64_t slot = vec.pos + 4 * static_cast<uint64_t>(i);
  const uint32_t u = v_->read<uint32_t>(slot);
  if (u == 0) return out_of_range("vector element", slot);
  return v_->table_at(slot + u);
}

// --- writer ------------------------------------------------------------------

Ref Builder::table() {
  nodes_.emplace_back();
  return Ref{static_cast<int>(nodes_.size() - 1)};
}

void Builder::add_scalar(Ref t, uint16_t id, uint8_t size, uint64_t bits) {
  nodes_[t.index].scalars.push_back({id, size, bits});
}

void Builder::add_ref(Ref t, uint16_t id, Ref child) { nodes_[t.index].refs.emplace_back(id, child.index); }

Ref Builder::string(std::string_view s) {
  Node n;
  n.kind = Node::Str;
  n.bytes.assign(s);
  nodes_.push_back(std::move(n));
  return Ref{static_cast<int>(nodes_.size() - 1)};
}

Ref Builder::bytes_vector(const void* data, std::size_t elem_size, std::size_t count) {
  Node n;
  n.kind = Node::Bytes;
  n.bytes.assign(static_cast<const char*>(data), elem_size * count);
  n.count = static_cast<uint32_t>(count);
  n.elem = elem_size;
  nodes_.push_back(std::move(n));
  return Ref{static_cast<int>(nodes_.size() - 1)};
}

Ref Builder::ref_vector(const std::vector<Ref>& items) {
  Node n;
  n.kind = Node::Refs;
  for (Ref r : items) n.items.push_back(r.index);
  nodes_.push_back(std::move(n));
  return Ref{static_cast<int>(nodes_.size() - 1)};
}

namespace {

// Pads with zero bytes until size % align == rem. For example, a size of 10 with align 8 and rem 4
// grows to 12.
void pad_to(std::vector<uint8_t>& out, std::size_t align, std::size_t rem = 0) {
  while (out.size() % align != rem) out.push_back(0);
}
template <class T>
void put(std::vector<uint8_t>& out, T v) {
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  out.insert(out.end(), p, p + sizeof(T));
}
template <class T>
void put_at(std::vector<uint8_t>& out, std::size_t pos, T v) {
  std::memcpy(out.data() + pos, &v, sizeof(T));
}

}  // namespace

uint32_t Builder::emit(int index, std::vector<uint8_t>& out) {
  Node& n = nodes_[index];
  switch (n.kind) {
    case Node::Str: {
      pad_to(out, 4);
      const auto pos = static_cast<uint32_t>(out.size());
      put<uint32_t>(out, static_cast<uint32_t>(n.bytes.size()));
      out.insert(out.end(), n.bytes.begin(), n.bytes.end());
      // The terminating NUL is written but not counted in the length word.
      out.push_back(0);
      return pos;
    }
    case Node::Bytes: {
      // Padding to 4 mod 8 makes the data that follows the 4-byte count 8-aligned.
      if (n.elem >= 8) pad_to(out, 8, 4);
      else pad_to(out, 4);
      const auto pos = static_cast<uint32_t>(out.size());
      put<uint32_t>(out, n.count);
      out.insert(out.end(), n.bytes.begin(), n.bytes.end());
      return pos;
    }
    case Node::Refs: {
      pad_to(out, 4);
      const auto pos = static_cast<uint32_t>(out.size());
      put<uint32_t>(out, static_cast<uint32_t>(n.items.size()));
      const std::size_t slots = out.size();
      // All offset slots are reserved before any child is emitted. Each child then lands after its
      // slot, and the slot is patched with child - slot. The patch uses indices because out may
      // reallocate.
      out.resize(out.size() + 4 * n.items.size());
      for (std::size_t i = 0; i < n.items.size(); ++i) {
        const uint32_t child = emit(n.items[i], out);
        const std::size_t slot = slots + 4 * i;
        put_at<uint32_t>(out, slot, static_cast<uint32_t>(child - slot));
      }
      return pos;
    }
    case Node::Tbl:
      break;
  }
  // Inline layout: 8-byte scalars first (the table starts 4 bytes before an
  // 8-byte boundary), then 4-byte offsets and scalars, then 2- and 1-byte ones.
  struct Slot {
    uint16_t id;
    uint8_t size;
    uint64_t bits;
    int child;
    uint16_t off = 0;
  };
  std::vector<Slot> slots;
  for (const Scalar& s : n.scalars) slots.push_back({s.id, s.size, s.bits, -1});
  for (const auto& [id, child] : n.refs) slots.push_back({id, 4, 0, child});
  // A stable sort by descending size. For example, an i16 with id 0 and an i64 with id 2 get
  // offsets 12 and 4, giving tbl_size 14 and vt_size 10, with vtable entries 12, 0 and 4.
  std::stable_sort(slots.begin(), slots.end(), [](const Slot& a, const Slot& b) { return a.size > b.size; });
  uint16_t rel = 4;
  int max_id = -1;
  for (Slot& s : slots) {
    s.off = rel;
    rel = static_cast<uint16_t>(rel + s.size);
    max_id = std::max(max_id, static_cast<int>(s.id));
  }
  const uint16_t tbl_size = rel;
  // An empty table has max_id -1, so both sizes are 4.
  const uint16_t vt_size = static_cast<uint16_t>(4 + 2 * (max_id + 1));

  pad_to(out, 2);
  const std::size_t vt = out.size();
  put<uint16_t>(out, vt_size);
  put<uint16_t>(out, tbl_size);
  // Ids with no slot get 0, meaning absent. When an id is added twice, the later slot in sorted
  // order wins.
  for (int id = 0; id <= max_id; ++id) {
    uint16_t off = 0;
    for (const Slot& s : slots)
      if (s.id == id) off = s.off;
    put<uint16_t>(out, off);
  }
  // The vtable has already been written, so soffset is pos - vt and always positive. Starting the
  // table at 4 mod 8 puts its first field, which is the largest, on an 8-byte boundary.
  pad_to(out, 8, 4);
  const auto pos = static_cast<uint32_t>(out.size());
  put<int32_t>(out, static_cast<int32_t>(pos - vt));
  out.resize(out.size() + (tbl_size - 4), 0);
  for (const Slot& s : slots)
    if (s.child < 0) std::memcpy(out.data() + pos + s.off, &s.bits, s.size);  // little-endian host
  // Children are emitted only after the whole table body exists, so their offsets are forward.
  for (const Slot& s : slots) {
    if (s.child < 0) continue;
    const uint32_t child = emit(s.child, out);
    put_at<uint32_t>(out, pos + s.off, static_cast<uint32_t>(child - (pos + s.off)));
  }
  return pos;
}

std::vector<uint8_t> Builder::finish(Ref root) {
  std::vector<uint8_t> out;
  out.reserve(256);
  // A placeholder for the root offset. Since it sits at byte 0, the root's absolute position is
  // also its relative offset.
  put<uint32_t>(out, 0);
  const uint32_t r = emit(root.index, out);
  put_at<uint32_t>(out, 0, r);
  pad_to(out, 8);
  return out;
}

}  // namespace sorvan::fb
