// A named column of a frame seen block by block without copying, and the
// pieces the column functions share: the result's validity and the parallel
// assembly of a Utf8 result.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/buffer.h"
#include "engine/base/result.h"
#include "engine/frame/vastablock.h"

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
// the offsets would not hold the total size.
template <class Emit>
Result<Column> build_text_column(uint64_t n, Emit&& emit);

// ---- implementation of the template ----------------------------------------

namespace text_detail {
inline constexpr uint64_t kChunkRows = 16384;
struct Chunk {
  std::string bytes;
  std::vector<uint32_t> ends;  // end of each row inside `bytes`
};
Result<Column> assemble(std::vector<Chunk>& chunks, uint64_t n);
void run_chunks(std::size_t count, void (*fn)(void*, std::size_t), void* ctx);
}  // namespace text_detail

template <class Emit>
Result<Column> build_text_column(uint64_t n, Emit&& emit) {
  using namespace text_detail;
  const std::size_t count = static_cast<std::size_t>((n + kChunkRows - 1) / kChunkRows);
  std::vector<Chunk> chunks(count);
  std::atomic<bool> too_big{false};
  struct Ctx {
    std::vector<Chunk>* chunks;
    uint64_t n;
    Emit* emit;
    std::atomic<bool>* too_big;
  } ctx{&chunks, n, &emit, &too_big};
  run_chunks(count, [](void* p, std::size_t k) {
    auto& c = *static_cast<Ctx*>(p);
    Chunk& ch = (*c.chunks)[k];
    const uint64_t b = k * kChunkRows, e = std::min(c.n, b + kChunkRows);
    ch.ends.resize(e - b);
    for (uint64_t r = b; r < e; ++r) {
      (*c.emit)(r, ch.bytes);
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

}  // namespace sorvan
