// Pieces shared by the JSON column functions: the text cells of a column
// across blocks, and Utf8 results built chunk by chunk in parallel. The cells
// are read with the non-allocating scanner (engine/base/json_scan.h), whose
// append_element gives a value's element text.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/result.h"
#include "engine/frame/frame.h"

namespace sorvan::nested {

// Rows per chunk of parallel work.
inline constexpr uint64_t kChunkRows = 8192;

// A Utf8 or Json column addressed by frame row. A cell a block cannot supply
// (missing column, short or broken offsets, another type) reads as NULL.
class TextCells {
 public:
  uint64_t rows() const { return rows_; }

  // Calls f(row, text, valid) for every row of [b, e) in order.
  template <class F>
  void each(uint64_t b, uint64_t e, F&& f) const;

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

// The schema position of a JSON column, or the common errors.
Result<std::size_t> json_column_index(const Frame& frame, std::string_view name);

// Rows of a text result, appended in order.
struct TextPiece {
  std::string bytes;
  std::vector<uint32_t> ends;  // end of each row in `bytes`
  // One byte per row once the piece has a NULL row; empty before (every row
  // a value), so pieces without NULLs cost nothing for them.
  std::vector<uint8_t> valid;
  bool has_null = false;

  uint64_t rows() const { return ends.size(); }
  void end_row() {
    ends.push_back(static_cast<uint32_t>(bytes.size()));
    if (has_null) valid.push_back(1);
  }
  void push_text(std::string_view t) { bytes.append(t); end_row(); }
  void push_null() {
    if (!has_null) {
      valid.assign(ends.size(), 1);
      has_null = true;
    }
    ends.push_back(static_cast<uint32_t>(bytes.size()));
    valid.push_back(0);
  }
  // Removes the last row.
  void pop_row() {
    ends.pop_back();
    if (has_null) valid.pop_back();
    bytes.resize(ends.empty() ? 0 : ends.back());
  }
  // False once the piece's bytes no longer fit 32-bit offsets.
  bool fits() const { return bytes.size() <= UINT32_MAX; }
};

// One Utf8 column of the pieces in order; a null entry stands for
// `null_rows[i]` NULL rows. Error "text result reaches 4 GiB".
Result<Column> join_pieces(const std::vector<TextPiece>& pieces);
// Several such columns at once: column g joins grid[g] (one entry per chunk,
// null_rows[k] NULL rows where grid[g][k] is null), filled in parallel over
// every (column, chunk).
Result<std::vector<Column>> join_piece_grid(const std::vector<std::vector<const TextPiece*>>& grid,
                                            const std::vector<uint64_t>& null_rows);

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

}  // namespace sorvan::nested
