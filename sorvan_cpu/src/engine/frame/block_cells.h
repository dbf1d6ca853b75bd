// A frame column read by frame row where it lies, block by block: the rows
// FlatColumn gives, without FlatColumn's copy of a frame of uneven blocks.
// BlockCells finds a row's block by a division (equal blocks) or a binary
// search; its Walk, for rows read in mostly ascending order, tries the block
// of the last row read first.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "engine/frame/column_view.h"
#include "engine/frame/frame.h"

namespace sorvan {

// The cells of a column by frame row, for a class that finds the part
// (block) holding a row: Self::locate(r) gives the part, whose own readers
// take the row's place in it.
template <class Self>
class CellsByRow {
 public:
  uint8_t valid(uint64_t r) const { return at(r, [](const auto& p, uint64_t i) { return p.valid(i); }); }
  int64_t i64(uint64_t r) const { return at(r, [](const auto& p, uint64_t i) { return p.i64(i); }); }
  double f64(uint64_t r) const { return at(r, [](const auto& p, uint64_t i) { return p.f64(i); }); }
  uint8_t byte(uint64_t r) const { return at(r, [](const auto& p, uint64_t i) { return p.byte(i); }); }
  std::string_view text(uint64_t r) const { return at(r, [](const auto& p, uint64_t i) { return p.text(i); }); }
  // Asks for the cache line that a cell reader (text: its offsets) reads.
  void prefetch(uint64_t r) const { at(r, [](const auto& p, uint64_t i) { p.prefetch(i); }); }

 private:
  template <class Read>
  decltype(auto) at(uint64_t r, Read&& read) const {
    const auto& p = static_cast<const Self&>(*this).locate(r);
    return read(p, r - p.base);
  }
};

// One column of a frame read in place, block by block, with the rows
// FlatColumn gives it (a block lacking the column contributes nothing, rows
// past a block's data or offsets are left out, offsets outside the data read
// as empty text) but nothing copied. A row's block is found by a division
// when the blocks hold equal rows (the last one at most as many), else by a
// binary search.
class BlockCells : public CellsByRow<BlockCells> {
 public:
  static BlockCells of(const Frame& frame, std::size_t index) {
    BlockCells v;
    v.dtype_ = frame.schema->column_types[index];
    const bool text = v.dtype_.is_variable();
    const std::size_t width = v.dtype_.is_boolean() ? 1 : 8;
    for (const Block& b : frame.blocks) {
      if (index >= b.columns.size()) continue;
      const Column& c = b.columns[index];
      Part p;
      p.col = &c;
      const ReadableRows rr = readable_rows(b, c, text, width);
      const uint64_t n = rr.n;
      if (text) {  // text offsets are 32-bit, so the range fits
        p.first = static_cast<uint32_t>(rr.first);
        p.last = static_cast<uint32_t>(rr.last);
      }
      if (n == 0) continue;
      p.base = v.len_;
      p.rows = n;
      p.valid_held = c.validity ? std::min<uint64_t>(n, c.validity->size()) : 0;
      v.len_ += n;
      v.parts_.push_back(p);
    }
    if (!v.parts_.empty()) {
      v.uniform_ = v.parts_[0].rows;
      for (std::size_t k = 0; k + 1 < v.parts_.size(); ++k)
        if (v.parts_[k].rows != v.uniform_) v.uniform_ = 0;
      if (v.parts_.back().rows > v.uniform_) v.uniform_ = 0;
    }
    return v;
  }

  ColumnType dtype() const { return dtype_; }
  uint64_t len() const { return len_; }

  // The same cells read at rows that mostly ascend: the block of the last
  // row read is tried first, then the next ones, before a lookup.
  class Walk : public CellsByRow<Walk> {
   public:
    explicit Walk(const BlockCells& c) : c_(c) {}

   private:
    friend class CellsByRow<Walk>;
    const auto& locate(uint64_t r) const {
      const std::vector<Part>& parts = c_.parts_;
      if (r < parts[k_].base) k_ = c_.part_index(r);
      while (r >= parts[k_].base + parts[k_].rows && k_ + 1 < parts.size()) ++k_;
      return parts[k_];
    }
    const BlockCells& c_;
    mutable std::size_t k_ = 0;
  };

 private:
  friend class CellsByRow<BlockCells>;

  struct Part {
    const Column* col = nullptr;
    uint64_t base = 0, rows = 0, valid_held = 0;
    uint32_t first = 0, last = 0;

    // Cells of row i of the part.
    uint8_t valid(uint64_t i) const { return !col->validity || i >= valid_held || (*col->validity)[i] ? 1 : 0; }
    int64_t i64(uint64_t i) const {
      int64_t v;
      std::memcpy(&v, col->data.data() + i * 8, 8);
      return v;
    }
    double f64(uint64_t i) const {
      double v;
      std::memcpy(&v, col->data.data() + i * 8, 8);
      return v;
    }
    uint8_t byte(uint64_t i) const { return col->data.data()[i]; }
    std::string_view text(uint64_t i) const {
      const uint32_t* o = col->offsets->data();
      const uint32_t a = std::clamp(o[i], first, last), b = std::clamp(o[i + 1], first, last);
      if (b < a) return {};
      return {reinterpret_cast<const char*>(col->data.data()) + a, static_cast<std::size_t>(b - a)};
    }
    void prefetch(uint64_t i) const {
      if (col->offsets) __builtin_prefetch(col->offsets->data() + i);
      else __builtin_prefetch(col->data.data() + i * (col->dtype.is_boolean() ? 1 : 8));
    }
  };

  std::size_t part_index(uint64_t r) const {
    if (uniform_) {
      const std::size_t k = static_cast<std::size_t>(r / uniform_);
      return k < parts_.size() ? k : parts_.size() - 1;
    }
    std::size_t lo = 0, hi = parts_.size();
    while (lo + 1 < hi) {
      const std::size_t mid = (lo + hi) / 2;
      if (parts_[mid].base <= r) lo = mid; else hi = mid;
    }
    return lo;
  }
  const Part& locate(uint64_t r) const { return parts_[part_index(r)]; }

  ColumnType dtype_;
  uint64_t len_ = 0;
  uint64_t uniform_ = 0;  // the rows of every block but the last, when they agree
  std::vector<Part> parts_;
};

}  // namespace sorvan
