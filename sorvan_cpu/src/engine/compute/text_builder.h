// Utf8 results built in parallel, chunk by chunk: a task appends its rows to
// a TextChunk of its own (or renders them into its slot of the result), and
// the chunks are then joined into one column. Shared by the column functions
// (compute/functions) and the JSON column functions (compute/nested).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/parallel.h"
#include "engine/base/result.h"
#include "engine/frame/frame.h"

namespace sorvan {

// Rows of a text result, appended in order: one chunk of the result a task
// builds on its own.
struct TextChunk {
  std::string bytes;
  std::vector<uint32_t> ends;  // end of each row in `bytes`
  // One byte per row once the chunk has a NULL row; empty before (every row
  // a value), so chunks without NULLs cost nothing for them.
  std::vector<uint8_t> valid;
  bool has_null = false;

  uint64_t rows() const { return ends.size(); }
  void end_row() {
    ends.push_back(static_cast<uint32_t>(bytes.size()));
    if (has_null) valid.push_back(1);
  }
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
  // False once the chunk's bytes no longer fit 32-bit offsets.
  bool fits() const { return bytes.size() <= UINT32_MAX; }
};

// One Utf8 column of the chunks in order. Error "text result reaches 4 GiB".
Result<Column> join_text_chunks(const std::vector<TextChunk>& chunks);
// Several such columns at once: column g joins grid[g] (one entry per chunk,
// null_rows[k] NULL rows where grid[g][k] is null), filled in parallel over
// every (column, chunk).
Result<std::vector<Column>> join_text_chunk_grid(const std::vector<std::vector<const TextChunk*>>& grid,
                                                 const std::vector<uint64_t>& null_rows);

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
void run_chunks(std::size_t count, void (*fn)(void*, std::size_t), void* ctx);
}  // namespace text_detail

template <class Emit>
Result<Column> build_text_column(uint64_t n, Emit&& emit, std::size_t row_bytes) {
  using namespace text_detail;
  const std::size_t count = static_cast<std::size_t>((n + kChunkRows - 1) / kChunkRows);
  std::vector<TextChunk> chunks(count);
  std::atomic<bool> too_big{false};
  std::atomic<uint64_t> total{0};  // bytes of all chunks, counted in steps
  struct Ctx {
    std::vector<TextChunk>* chunks;
    uint64_t n;
    Emit* emit;
    std::atomic<bool>* too_big;
    std::atomic<uint64_t>* total;
    std::size_t row_bytes;
  } ctx{&chunks, n, &emit, &too_big, &total, std::min<std::size_t>(row_bytes, 4096)};
  run_chunks(count, [](void* p, std::size_t k) {
    auto& c = *static_cast<Ctx*>(p);
    TextChunk& ch = (*c.chunks)[k];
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
  return join_text_chunks(chunks);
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
