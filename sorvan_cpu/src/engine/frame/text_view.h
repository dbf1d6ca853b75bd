// A text column of a frame read in place across its blocks, in one of two
// ways (the fixed-width and joined readings are in column_view.h):
//
// TextPieces, for the parallel text kernels: the Utf8 column's rows cut into
// pieces (rows of one block with contiguous bytes) and the pieces grouped
// into tasks of about the same number of rows. Offsets are checked once here
// (they rise and stay inside the data, else an error) and every piece knows
// whether its bytes are all ASCII.
//
// TextCells, for the readers that take a column cell by cell: a Utf8 or Json
// column addressed by frame row, where a cell its block cannot supply reads
// as NULL instead of failing.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/base/buffer.h"
#include "engine/base/result.h"
#include "engine/frame/column_view.h"
#include "engine/frame/frame.h"

namespace sorvan {

// Rows [b, e) of one block's column; `off` is that block's offsets array
// (it may start above 0), `data` its bytes, `valid` its validity or null.
struct TextPiece {
  const char* data = nullptr;
  const uint32_t* off = nullptr;
  const uint8_t* valid = nullptr;
  uint64_t b = 0, e = 0;
  uint64_t row0 = 0;       // row of the whole column that row b is
  std::size_t end = 0;     // bytes of the block's data buffer
  bool ascii = true;       // every byte of rows [b, e) is below 0x80
  uint64_t rows() const { return e - b; }
  std::size_t bytes() const { return off[e] - off[b]; }
  std::string_view row(uint64_t i) const { return {data + off[i], off[i + 1] - off[i]}; }
  bool null(uint64_t i) const { return valid && !valid[i]; }
};

// Pieces [first, last) of the column, rows [row0, row0 + rows) holding
// `bytes` bytes, of which the tasks before hold `bytes_before`.
struct TextTask {
  std::size_t first = 0, last = 0;
  uint64_t row0 = 0, rows = 0;
  uint64_t bytes = 0, bytes_before = 0;
};

struct TextPieces {
  ColumnPieces parts;  // the column in every block (block_column_pieces)
  std::vector<TextPiece> pieces;
  std::vector<TextTask> tasks;
  uint64_t n = 0;
  uint64_t bytes = 0;   // bytes of all rows
  bool ascii = true;    // every piece is ASCII
  // The joined validity of the column, or nullopt without NULLs.
  std::optional<ByteBuffer> validity() const { return joined_validity(parts); }
};

// What a check of a piece's offsets found.
enum class OffsetFault : uint8_t { None, Beyond, Falling };

// The error of the first piece with a fault, in piece order (no fault: ok).
Status offset_faults(const std::vector<OffsetFault>& faults, std::string_view name);

// Rows a task aims at (a block larger than this is cut into several pieces).
inline constexpr uint64_t kTextTaskRows = uint64_t{1} << 15;

// The Utf8 column `name` of every block of the frame (no blocks: no rows).
// Errors: those of block_column_pieces, "Column '{}' is {}, expected Utf8"
// (Type), "Column '{}' has offsets beyond its data", "Column '{}' has
// falling offsets" (Corrupt).
// With check = false the pieces are left unchecked (and not ASCII, no
// bytes counted): the caller checks each piece's offsets itself.
Result<TextPieces> text_pieces(const Frame& frame, std::string_view name, uint64_t task_rows = kTextTaskRows,
                               bool check = true);

// True when the n bytes at p are all below 0x80 (eight at a time).
inline bool ascii_bytes(const char* p, std::size_t n) {
  std::size_t i = 0;
  uint64_t acc = 0;
  for (; i + 32 <= n; i += 32) {
    uint64_t w[4];
    std::memcpy(w, p + i, 32);
    acc |= w[0] | w[1] | w[2] | w[3];
  }
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    acc |= w;
  }
  for (; i < n; ++i) acc |= static_cast<unsigned char>(p[i]);
  return (acc & 0x8080808080808080ULL) == 0;
}

// A Utf8 or Json column addressed by frame row. A cell a block cannot supply
// (missing column, short or broken offsets, another type) reads as NULL.
class TextCells {
 public:
  uint64_t rows() const { return rows_; }

  // Calls f(row, text, valid) for every row of [b, e) in order.
  template <class F>
  void each(uint64_t b, uint64_t e, F&& f) const;

  // Column `index` of every block.
  static TextCells of(const Frame& frame, std::size_t index);

 private:
  struct Part {
    const Column* col = nullptr;
    uint64_t base = 0;
    uint64_t rows = 0;
    uint64_t held = 0;  // rows the column can supply
  };
  std::vector<Part> parts_;
  uint64_t rows_ = 0;
};

// ---- implementation of the template -----------------------------------------
template <class F>
void TextCells::each(uint64_t b, uint64_t e, F&& f) const {
  if (b >= e) return;
  std::size_t p = 0;
  {
    std::size_t lo = 0, hi = parts_.size();
    while (lo + 1 < hi) {
      const std::size_t mid = (lo + hi) / 2;
      if (parts_[mid].base <= b) lo = mid; else hi = mid;
    }
    p = lo;
  }
  for (uint64_t r = b; r < e; ++r) {
    while (p < parts_.size() && r >= parts_[p].base + parts_[p].rows) ++p;
    if (p >= parts_.size()) { f(r, std::string_view(), false); continue; }
    const Part& pt = parts_[p];
    const uint64_t i = r - pt.base;
    if (i >= pt.held) { f(r, std::string_view(), false); continue; }
    const Column& c = *pt.col;
    if (c.validity && (i >= c.validity->size() || (*c.validity)[i] == 0)) { f(r, std::string_view(), false); continue; }
    const uint32_t lo = (*c.offsets)[i], hi = (*c.offsets)[i + 1];
    if (hi < lo || hi > c.data.size()) { f(r, std::string_view(), false); continue; }
    f(r, std::string_view(reinterpret_cast<const char*>(c.data.data()) + lo, hi - lo), true);
  }
}

}  // namespace sorvan
