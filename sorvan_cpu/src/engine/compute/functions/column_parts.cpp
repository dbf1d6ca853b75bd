/*
 * Finds one named column in every block of a frame without copying it, taking from each block only
 * as many rows as its buffers really hold, and joins those pieces when a contiguous column is
 * needed. column_parts yields the per-block pointers and clamped row counts that joined_validity
 * and flat_column then read. flat_column either returns the only part or fills the caller's store,
 * so the store must outlive the returned pointer. assemble stitches the per-chunk text of
 * build_text_column into one Utf8 column, and run_chunks runs that template's chunks through
 * parallel_each.
 */
#include "engine/compute/functions/column_parts.h"

#include <cstring>

#include <fmt/format.h>

#include "engine/base/parallel.h"

namespace sorvan {

Result<ColumnParts> column_parts(const Frame& frame, std::string_view name) {
  ColumnParts out;
  out.parts.reserve(frame.blocks.size());
  for (const Block& block : frame.blocks) {
    const Column* found = nullptr;
    // Only indexes both vectors up to the shorter one, so a block whose names and columns differ
    // in length is never read past either end.
    const std::size_t k = std::min(block.column_names.size(), block.columns.size());
    for (std::size_t i = 0; i < k; ++i)
      if (block.column_names[i] == name) {
        found = &block.columns[i];
        break;
      }
    if (!found) return make_error(ErrorKind::NotFound, fmt::format("Column '{}' not found in block", name));
    uint64_t rows;
    if (found->dtype.is_variable()) {
      if (!found->offsets || found->offsets->empty())
        return make_error(ErrorKind::Corrupt, fmt::format("Column '{}' has no offsets (corrupted Utf8)", name));
      // Offsets hold one entry more than rows, so a column of len 10 with only 6 offsets yields 5
      // rows.
      rows = std::min<uint64_t>(found->len, found->offsets->size() - 1);
    } else if (found->dtype.is_fixed8()) {
      rows = std::min<uint64_t>(found->len, found->data.size() / 8);
    } else {
      rows = std::min<uint64_t>(found->len, found->data.size());
    }
    if (found->validity) rows = std::min<uint64_t>(rows, found->validity->size());
    // The type comes from the first block only; later blocks' types are not compared.
    if (out.parts.empty()) out.type = found->dtype;
    out.parts.push_back(found);
    out.rows.push_back(rows);
    out.total += rows;
  }
  return out;
}

std::optional<ByteBuffer> joined_validity(const ColumnParts& parts) {
  if (!parts.has_nulls()) return std::nullopt;
  ByteBuffer v(parts.total);
  const std::size_t count = parts.parts.size();
  std::vector<uint64_t> at(count + 1, 0);
  // Prefix sums of the row counts: rows {3, 0, 5} give start positions {0, 3, 3, 8}.
  for (std::size_t i = 0; i < count; ++i) at[i + 1] = at[i] + parts.rows[i];
  parallel_for(count, 256, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      const Column* c = parts.parts[i];
      const uint64_t n = parts.rows[i];
      if (n == 0) continue;
      if (c->validity) std::memcpy(v.data() + at[i], c->validity->data(), n);
      else std::memset(v.data() + at[i], 1, n);
    }
  });
  return v;
}

Result<const Column*> flat_column(const ColumnParts& parts, Column& store) {
  // A single part is returned as it is, without copying, and store is left untouched.
  if (parts.parts.size() == 1) return parts.parts[0];
  store = Column(parts.type);
  store.len = parts.total;
  store.validity = joined_validity(parts);
  const std::size_t count = parts.parts.size();
  // Where each part's rows (and bytes) start in the joined column.
  std::vector<uint64_t> row_at(count + 1, 0), byte_at(count + 1, 0);
  for (std::size_t i = 0; i < count; ++i) row_at[i + 1] = row_at[i] + parts.rows[i];
  if (parts.type.is_variable()) {
    for (std::size_t i = 0; i < count; ++i) {
      const Column* c = parts.parts[i];
      const uint32_t* o = c->offsets->data();
      const uint64_t n = parts.rows[i];
      // Only the last offset is checked against the data size and against the first offset.
      if (o[n] > c->data.size() || o[n] < o[0])
        return make_error(ErrorKind::Corrupt, "text offsets point outside the column data");
      // Bytes are counted from o[0], so a part whose offsets start past 0 copies only its own
      // text.
      byte_at[i + 1] = byte_at[i] + (o[n] - o[0]);
    }
    // The joined offsets are uint32, so the text must stay below 4 GiB.
    if (byte_at[count] > UINT32_MAX) return make_error(ErrorKind::InvalidInput, "joined text reaches 4 GiB");
    store.offsets.emplace(parts.total + 1);
    store.data.resize(byte_at[count]);
    uint32_t* out = store.offsets->data();
    out[0] = 0;
    parallel_for(count, 64, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) {
        const Column* c = parts.parts[i];
        const uint32_t* o = c->offsets->data();
        const uint64_t n = parts.rows[i];
        const uint32_t first = o[0];
        const uint64_t at = byte_at[i];
        if (o[n] > first) std::memcpy(store.data.data() + at, c->data.data() + first, o[n] - first);
        uint32_t* d = out + row_at[i];
        // Part i writes offsets 1..n after its first row; entry 0 is the previous part's last one.
        // With byte_at 100 and o = {20, 25, 30}, it writes 105 and 110.
        for (uint64_t r = 1; r <= n; ++r) d[r] = static_cast<uint32_t>(at + (o[r] - first));
      }
    });
  } else {
    // Fixed8 types take 8 bytes a row; every other fixed type takes 1.
    const std::size_t width = parts.type.is_fixed8() ? 8 : 1;
    store.data.resize(parts.total * width);
    parallel_for(count, 64, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i)
        if (parts.rows[i])
          std::memcpy(store.data.data() + row_at[i] * width, parts.parts[i]->data.data(), parts.rows[i] * width);
    });
  }
  return static_cast<const Column*>(&store);
}

namespace text_detail {

void run_chunks(std::size_t count, void (*fn)(void*, std::size_t), void* ctx) {
  // Calls fn(ctx, k) once for each chunk index k, in parallel.
  parallel_each(count, [&](std::size_t k) { fn(ctx, k); });
}

Result<Column> assemble(std::vector<Chunk>& chunks, uint64_t n) {
  std::vector<uint64_t> base(chunks.size() + 1, 0);
  // Prefix sums of the chunks' byte sizes give where each chunk's text starts in the result.
  for (std::size_t k = 0; k < chunks.size(); ++k) base[k + 1] = base[k] + chunks[k].bytes.size();
  if (base.back() > UINT32_MAX) return make_error(ErrorKind::InvalidInput, "text result reaches 4 GiB");
  Column out(ColumnType::utf8());
  out.len = n;
  out.data.resize(base.back());
  out.offsets.emplace(n + 1);
  uint32_t* off = out.offsets->data();
  off[0] = 0;
  parallel_each(chunks.size(), [&](std::size_t k) {
    const Chunk& ch = chunks[k];
    if (!ch.bytes.empty()) std::memcpy(out.data.data() + base[k], ch.bytes.data(), ch.bytes.size());
    const uint32_t b = static_cast<uint32_t>(base[k]);
    // Chunk k starts at row k*kChunkRows, so every chunk but the last must hold exactly kChunkRows
    // rows. Its chunk-relative ends are shifted by its base: with base 5000 and ends {3, 7}, chunk
    // 1 writes 5003 and 5007 at off[16385] and off[16386].
    uint32_t* o = off + 1 + k * kChunkRows;
    for (std::size_t r = 0; r < ch.ends.size(); ++r) o[r] = b + ch.ends[r];
  });
  return out;
}

}  // namespace text_detail

}  // namespace sorvan
