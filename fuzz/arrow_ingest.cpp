// Fuzz target for Arrow C data import: a struct array (or a single array)
// whose formats, lengths, offsets, null counts, buffer counts, missing
// buffers and buffer contents come from the input. The C interface carries no
// buffer sizes, so every buffer is allocated as large as its own array's
// declared offset + length needs (text data as large as the largest offset);
// everything else is left to the importer to refuse.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "engine/formats/arrow/c_import.h"
#include "support/target.h"

using namespace sorvan;

namespace {

// Hands out the input one byte at a time and gives zeros past its end, so an input of any length
// drives every choice below; short inputs yield zero lengths and flags.
class Bytes {
 public:
  Bytes(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  uint8_t next() { return i_ < n_ ? p_[i_++] : 0; }
  void fill(uint8_t* out, size_t n) {
    for (size_t k = 0; k < n; ++k) out[k] = next();
  }

 private:
  const uint8_t* p_;
  size_t n_, i_ = 0;
};

// An Arrow format string with its buffer layout; offset_bytes is 4 or 8 for the text kinds' offset
// entries and 0 otherwise.
struct Kind {
  const char* format;
  int buffers;     // buffers of the layout
  int width_bits;  // value width; 0: text (offsets + data)
  int offset_bytes;
};
const Kind kKinds[] = {
    {"b", 2, 1, 0},   {"l", 2, 64, 0},      {"g", 2, 64, 0},  {"tsu:", 2, 64, 0}, {"tsu:UTC", 2, 64, 0},
    {"tdD", 2, 32, 0}, {"u", 3, 0, 4},      {"U", 3, 0, 8},   {"i", 2, 32, 0},    {"tsm:", 2, 64, 0},
    {"f", 2, 32, 0},  {"zz", 2, 64, 0},     {"d:5,2", 2, 128, 0}, {"n", 0, 0, 0},
};
constexpr size_t kKindCount = sizeof(kKinds) / sizeof(kKinds[0]);

// Owns every buffer, array and schema built for one input; deques keep the addresses of earlier
// elements stable as more are appended, so pointers handed to the importer stay valid.
struct Arena {
  std::deque<std::vector<uint8_t>> bytes;
  std::deque<std::vector<const void*>> buffer_lists;
  std::deque<std::vector<ArrowArray*>> child_lists;
  std::deque<std::vector<ArrowSchema*>> schema_lists;
  std::deque<ArrowArray> arrays;
  std::deque<ArrowSchema> schemas;
  int releases = 0;

  // Every allocation is zero-filled and carries 8 bytes beyond what was asked.
  uint8_t* alloc(size_t n) { return bytes.emplace_back(n + 8, 0).data(); }
};

// Only the top array counts its releases, in the arena reached through private_data; children and
// schemas just mark themselves released.
void release_top(ArrowArray* a) {
  static_cast<Arena*>(a->private_data)->releases++;
  a->release = nullptr;
}
void release_child(ArrowArray* a) { a->release = nullptr; }
void release_schema(ArrowSchema* s) { s->release = nullptr; }

// One leaf array and its schema from the input.
void leaf(Arena& arena, Bytes& in, ArrowArray*& array, ArrowSchema*& schema) {
  const Kind& kind = kKinds[in.next() % kKindCount];
  const uint8_t flags = in.next();
  ArrowArray& a = arena.arrays.emplace_back();
  std::memset(&a, 0, sizeof a);
  a.length = in.next() % 64;
  a.offset = in.next() % 9;
  // Gives -1..68; -1 is the C data interface's unknown null count.
  a.null_count = static_cast<int64_t>(in.next() % 70) - 1;
  // Bit 0x80 makes the length negative, e.g. 5 becomes -6.
  if (flags & 0x80) a.length = -a.length - 1;
  // Slots a buffer must cover: offset plus a non-negative length, e.g. offset 3 and length 10 give
  // 13.
  const int64_t slots = a.offset + (a.length > 0 ? a.length : 0);
  // Bits 0x40 and 0x20 declare one buffer more or fewer than the layout has; together they cancel.
  a.n_buffers = kind.buffers + ((flags & 0x40) ? 1 : 0) - ((flags & 0x20) ? 1 : 0);
  auto& bufs = arena.buffer_lists.emplace_back(4, nullptr);
  // Bit 1 leaves the validity bitmap absent; otherwise it takes slots / 8 + 1 bytes, 2 for 13
  // slots.
  if (kind.buffers > 0 && !(flags & 1)) {
    uint8_t* v = arena.alloc(static_cast<size_t>(slots / 8 + 1));
    in.fill(v, static_cast<size_t>(slots / 8 + 1));
    bufs[0] = v;
  }
  if (kind.buffers > 1 && !(flags & 2)) {
    if (kind.width_bits > 0) {
      // For 13 slots of 64 bits this is 105 bytes, of which only the first 64 come from the input.
      const size_t n = static_cast<size_t>(slots * kind.width_bits / 8 + 1);
      uint8_t* v = arena.alloc(n);
      in.fill(v, std::min<size_t>(n, 64));
      bufs[1] = v;
    } else {
      // Offsets bounded by the data length, in any order (some decrease).
      const size_t data_len = in.next();
      const size_t entries = static_cast<size_t>(slots) + 1;
      uint8_t* o = arena.alloc(entries * kind.offset_bytes);
      int64_t running = 0;
      for (size_t k = 0; k < entries; ++k) {
        const uint8_t step = in.next();
        // With bit 4 each offset is drawn on its own in 0..data_len, so offsets may decrease;
        // without it they grow by 0..7 and stop at data_len.
        running = (flags & 4) ? static_cast<int64_t>(step % (data_len + 1))
                              : std::min<int64_t>(running + step % 8, static_cast<int64_t>(data_len));
        // Bit 8 makes the first offset -1.
        if ((flags & 8) && k == 0) running = -1;
        if (kind.offset_bytes == 4) {
          const auto v = static_cast<int32_t>(running);
          std::memcpy(o + k * 4, &v, 4);
        } else {
          std::memcpy(o + k * 8, &running, 8);
        }
      }
      bufs[1] = o;
      // Bit 16 leaves the data buffer absent while the offsets still point into it.
      if (!(flags & 16)) {
        uint8_t* d = arena.alloc(data_len);
        in.fill(d, data_len);
        bufs[2] = d;
      }
    }
  }
  a.buffers = bufs.data();
  a.release = &release_child;
  ArrowSchema& s = arena.schemas.emplace_back();
  std::memset(&s, 0, sizeof s);
  s.format = kind.format;
  s.name = "c";
  s.release = &release_schema;
  array = &a;
  schema = &s;
}

}  // namespace

SORVAN_FUZZ_TARGET(arrow_ingest)(const uint8_t* data, size_t size) {
  Bytes in(data, size);
  Arena arena;
  const uint8_t shape = in.next();
  ArrowArray* top = nullptr;
  ArrowSchema* top_schema = nullptr;
  // Shape bit 0 picks a single leaf; otherwise a struct of shape / 2 % 5 children, 0 to 4.
  if (shape & 1) {
    leaf(arena, in, top, top_schema);
  } else {
    const size_t n = shape / 2 % 5;
    auto& kids = arena.child_lists.emplace_back(n, nullptr);
    auto& skids = arena.schema_lists.emplace_back(n, nullptr);
    for (size_t i = 0; i < n; ++i) leaf(arena, in, kids[i], skids[i]);
    ArrowArray& s = arena.arrays.emplace_back();
    std::memset(&s, 0, sizeof s);
    s.length = in.next() % 64;
    s.offset = in.next() % 9;
    s.null_count = static_cast<int64_t>(in.next() % 4) - 1;
    s.n_buffers = 1;
    auto& bufs = arena.buffer_lists.emplace_back(1, nullptr);
    // Shape bit 2 gives the struct a validity bitmap; without it that buffer is null.
    if (shape & 2) {
      uint8_t* v = arena.alloc(static_cast<size_t>((s.offset + s.length) / 8 + 1));
      in.fill(v, static_cast<size_t>((s.offset + s.length) / 8 + 1));
      bufs[0] = v;
    }
    s.buffers = bufs.data();
    // Shape bit 4 gives the array one child fewer than its schema declares.
    s.n_children = static_cast<int64_t>(n) - ((shape & 4) ? 1 : 0);
    if (s.n_children < 0) s.n_children = 0;
    s.children = kids.data();
    ArrowSchema& ss = arena.schemas.emplace_back();
    std::memset(&ss, 0, sizeof ss);
    ss.format = "+s";
    ss.name = "";
    ss.n_children = static_cast<int64_t>(n);
    ss.children = skids.data();
    ss.release = &release_schema;
    top = &s;
    top_schema = &ss;
  }
  // Set only here, after leaf has given its arrays release_child, so the top's release alone
  // reaches the arena.
  top->private_data = &arena;
  top->release = &release_top;
  auto frame = arrow::ingest_c_data(*top, *top_schema);
  // A schema refusal is told apart from other errors by its message prefix.
  const bool schema_failed = !frame && frame.error().rfind("Arrow Schema Import Failed", 0) == 0;
  // Released exactly once unless the schema was refused (then not at all).
  if (arena.releases != (schema_failed ? 0 : 1)) std::abort();
  // Any frame the importer accepts must hold columns that pass their own check and whose length
  // equals their block's row count.
  if (frame) {
    for (const Block& b : frame->blocks)
      for (const Column& c : b.columns)
        if (!c.check().ok() || c.len != b.rows) std::abort();
  }
  return 0;
}
