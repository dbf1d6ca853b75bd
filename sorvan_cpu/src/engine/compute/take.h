// The one row gather: rows of a frame picked by position.
//
// Rows are read straight from their blocks: a position maps to (block, row in
// block) through the blocks' start rows, so no column is merged first and the
// cost follows the number of positions, not the frame's size. Sorting, the
// hash join, the group-by's key columns and the GPU sort all gather here.
// With several columns, the positions are placed once and the columns
// gathered one after another, every thread on the same column, so that the
// rows being read stay in the shared cache.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/base/result.h"
#include "engine/frame/frame.h"

namespace sorvan {

// Places frame rows in their blocks: a coarse table names the block holding
// every 2^shift-th row (about four entries a block), and a short walk over
// the block starts goes on from there. The gather and the join's direct
// writer share it.
class RowPlacer {
 public:
  explicit RowPlacer(const Frame& frame) {
    const std::size_t nb = frame.blocks.size();
    starts_.reserve(nb + 1);
    uint64_t at = 0;
    for (const auto& b : frame.blocks) {
      starts_.push_back(at);
      at += b.rows;
    }
    starts_.push_back(at);
    rows_ = at;
    while (shift_ < 40 && (rows_ >> (shift_ + 1)) >= 4 * std::max<uint64_t>(nb, 1)) ++shift_;
    coarse_.resize((rows_ >> shift_) + 1);
    for (std::size_t b = 0, t = 0; t < coarse_.size(); ++t) {
      const uint64_t p = std::min<uint64_t>(uint64_t{t} << shift_, rows_);
      while (b + 1 < nb && starts_[b + 1] <= p) ++b;
      coarse_[t] = static_cast<uint32_t>(b);
    }
  }
  uint64_t rows() const { return rows_; }
  // Row p < rows(): its block, and its row inside that block.
  std::size_t block_of(uint64_t p) const {
    std::size_t b = coarse_[p >> shift_];
    while (starts_[b + 1] <= p) ++b;
    return b;
  }
  uint64_t start_of(std::size_t block) const { return starts_[block]; }
  void place(uint64_t p, uint32_t& block, uint32_t& row) const {
    const std::size_t b = block_of(p);
    block = static_cast<uint32_t>(b);
    row = static_cast<uint32_t>(p - starts_[b]);
  }

 private:
  std::vector<uint64_t> starts_;
  std::vector<uint32_t> coarse_;
  uint64_t rows_ = 0;
  unsigned shift_ = 0;
};

// A new one-block frame whose rows are the frame's rows at `positions`, in
// that order (repeats allowed). It shares the frame's schema, carries
// validity, and moves text bytes unchanged. A position at or beyond the row
// count gives a NULL row (zero value, empty text). Fails only when a text
// column of the result would exceed 4 GiB (or the frame has 2^32 - 1 blocks).
Result<Frame> take_rows(const Frame& frame, std::span<const uint64_t> positions);
Result<Frame> take_rows_u32(const Frame& frame, std::span<const uint32_t> positions);

// The _u32 forms take 32-bit positions (the join's pairs, group first rows).
// take_column is the same for schema column `index` alone. Also an error when the frame has
// no such column.
Result<Column> take_column(const Frame& frame, std::size_t index, std::span<const uint64_t> positions);
Result<Column> take_column_u32(const Frame& frame, std::size_t index, std::span<const uint32_t> positions);

}  // namespace sorvan
