// A named column of a frame seen block by block without copying, and the
// pieces the column functions share: the result's validity and the parallel
// assembly of a Utf8 result.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/buffer.h"
#include "engine/base/parallel.h"
#include "engine/base/result.h"
#include "engine/frame/frame.h"

namespace sorvan {

struct ColumnParts {
  std::vector<const Column*> parts;  // one per block, in block order
  std::vector<uint64_t> rows;        // rows taken from each part
  ColumnType type;
  uint64_t total = 0;

  bool has_nulls() const {
    for (const Column* c : parts)
      if (c->validity) return true;
    return false;
  }
};

// The column named `name` in every block, in block order; a block without it
// gives "Column '{}' not found in block". Fixed-width parts yield as many rows
// as their data holds (at most the column's length); Utf8/Json parts need
// offsets ("Column '{}' has no offsets (corrupted Utf8)") and yield as many
// rows as those cover.
Result<ColumnParts> column_parts(const Frame& frame, std::string_view name);

// The validity of the parts joined in row order, or nullopt when no part has
// NULLs.
std::optional<ByteBuffer> joined_validity(const ColumnParts& parts);

// The parts as one column of parts.total rows: the only part itself, or the
// parts' rows copied into `store` (offsets rebased to start at 0). Fails when
// joined text would reach 4 GiB.
Result<const Column*> flat_column(const ColumnParts& parts, Column& store);

// Builds a Utf8 column of n rows in parallel: emit(row, out) appends row's
// text to `out` (a std::string). Fails with "text result reaches 4 GiB" when
// the offsets would not hold the total size. `row_bytes` is the expected
// size of one row's text (space is reserved for it up front).
template <class Emit>
Result<Column> build_text_column(uint64_t n, Emit&& emit, std::size_t row_bytes = 0);

// Closes the gaps of a text column rendered range by range in place: range k
// (rows k*rows_per_range onwards) wrote used[k] bytes at data + slot(k) with
// its offsets relative to that slot. Moves the ranges together, rebases the
// offsets and returns the total size. `off` holds n + 1 offsets, off[0] = 0.
template <class Slot>
uint64_t close_text_gaps(char* data, uint32_t* off, uint64_t n, uint64_t rows_per_range,
                         const std::vector<uint64_t>& used, Slot&& slot);

// ---- implementation of the templates ---------------------------------------

namespace text_detail {
inline constexpr uint64_t kChunkRows = 16384;
// A chunk adds its bytes to the shared total in steps of this size, so that a
// result bound to exceed the offsets stops early on every thread.
inline constexpr std::size_t kReportBytes = std::size_t{1} << 24;
struct Chunk {
  std::string bytes;
  std::vector<uint32_t> ends;  // end of each row inside `bytes`
};
Result<Column> assemble(std::vector<Chunk>& chunks, uint64_t n);
void run_chunks(std::size_t count, void (*fn)(void*, std::size_t), void* ctx);
}  // namespace text_detail

template <class Emit>
Result<Column> build_text_column(uint64_t n, Emit&& emit, std::size_t row_bytes) {
  using namespace text_detail;
  const std::size_t count = static_cast<std::size_t>((n + kChunkRows - 1) / kChunkRows);
  std::vector<Chunk> chunks(count);
  std::atomic<bool> too_big{false};
  std::atomic<uint64_t> total{0};  // bytes of all chunks, counted in steps
  struct Ctx {
    std::vector<Chunk>* chunks;
    uint64_t n;
    Emit* emit;
    std::atomic<bool>* too_big;
    std::atomic<uint64_t>* total;
    std::size_t row_bytes;
  } ctx{&chunks, n, &emit, &too_big, &total, std::min<std::size_t>(row_bytes, 4096)};
  run_chunks(count, [](void* p, std::size_t k) {
    auto& c = *static_cast<Ctx*>(p);
    Chunk& ch = (*c.chunks)[k];
    const uint64_t b = k * kChunkRows, e = std::min(c.n, b + kChunkRows);
    ch.ends.resize(e - b);
    ch.bytes.reserve((e - b) * c.row_bytes);
    std::size_t reported = 0;  // bytes of this chunk already counted in *total
    for (uint64_t r = b; r < e; ++r) {
      (*c.emit)(r, ch.bytes);
      if (ch.bytes.size() - reported > kReportBytes) {
        const uint64_t step = ch.bytes.size() - reported;
        reported = ch.bytes.size();
        if (c.total->fetch_add(step) + step > UINT32_MAX || c.too_big->load(std::memory_order_relaxed)) {
          c.too_big->store(true);
          return;
        }
      }
      if (ch.bytes.size() > UINT32_MAX) {
        c.too_big->store(true);
        return;
      }
      ch.ends[r - b] = static_cast<uint32_t>(ch.bytes.size());
    }
  }, &ctx);
  if (too_big.load()) return make_error(ErrorKind::InvalidInput, "text result reaches 4 GiB");
  return assemble(chunks, n);
}

template <class Slot>
uint64_t close_text_gaps(char* data, uint32_t* off, uint64_t n, uint64_t rows_per_range,
                         const std::vector<uint64_t>& used, Slot&& slot) {
  const std::size_t ranges = used.size();
  std::vector<uint64_t> base(ranges + 1, 0);
  for (std::size_t k = 0; k < ranges; ++k) {
    base[k + 1] = base[k] + used[k];
    const uint64_t from = slot(k);
    if (base[k] != from) std::memmove(data + base[k], data + from, used[k]);
  }
  parallel_each(ranges, [&](std::size_t k) {
    const uint64_t b = k * rows_per_range, e = std::min(n, b + rows_per_range);
    for (uint64_t i = b; i < e; ++i) off[i + 1] += static_cast<uint32_t>(base[k]);
  });
  return base[ranges];
}

}  // namespace sorvan
