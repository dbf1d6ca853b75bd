/*
 * Joins text chunks built by separate tasks into Utf8 columns in two passes. A serial pass per
 * column sums each chunk's row and byte counts into prefix bases and rejects any column whose
 * bytes pass 32-bit offsets. It then sizes the data and offsets, plus validity only when some
 * chunk is absent or holds a NULL. A parallel pass over every (column, chunk) pair copies bytes,
 * offsets and flags at those precomputed bases, so no two tasks write the same range.
 */
#include "engine/compute/text_builder.h"

#include <cstring>

#include "engine/base/parallel.h"

namespace sorvan {

Result<std::vector<Column>> join_text_chunk_grid(const std::vector<std::vector<const TextChunk*>>& grid,
                                                 const std::vector<uint64_t>& null_rows) {
  const std::size_t k = null_rows.size();
  const std::size_t cols = grid.size();
  // Per column: the first row and byte of each chunk's part.
  std::vector<uint64_t> row_base(cols * (k + 1), 0), byte_base(cols * (k + 1), 0);
  std::vector<uint8_t> nulls(cols, 0);
  std::vector<Column> out;
  out.reserve(cols);
  for (std::size_t g = 0; g < cols; ++g) {
    uint64_t* rb = row_base.data() + g * (k + 1);
    uint64_t* bb = byte_base.data() + g * (k + 1);
    for (std::size_t i = 0; i < k; ++i) {
      const TextChunk* p = grid[g][i];
      if (p && !p->fits()) return make_error(ErrorKind::InvalidInput, "text result reaches 4 GiB");
      // An absent chunk stands for null_rows[i] NULL rows with no bytes; e.g. a 3-row chunk, an
      // absent slot of 2 rows and a 4-row chunk give row bases 0, 3, 5, 9.
      rb[i + 1] = rb[i] + (p ? p->rows() : null_rows[i]);
      bb[i + 1] = bb[i] + (p ? p->bytes.size() : 0);
      nulls[g] = nulls[g] || !p || p->has_null;
    }
    // Each chunk was checked alone above, but their sum can still pass 32 bits.
    if (bb[k] > UINT32_MAX) return make_error(ErrorKind::InvalidInput, "text result reaches 4 GiB");
    const uint64_t n = rb[k];
    Column c(ColumnType::utf8());
    c.len = n;
    c.data.resize(bb[k]);
    c.offsets.emplace();
    c.offsets->resize(n + 1);
    (*c.offsets)[0] = 0;
    if (nulls[g]) c.validity.emplace(n);
    out.push_back(std::move(c));
  }
  // Task index g * k + i maps back to column g and chunk i.
  parallel_each(cols * k, [&](std::size_t task) {
    const std::size_t g = task / k, i = task % k;
    const TextChunk* p = grid[g][i];
    Column& c = out[g];
    const uint64_t row = row_base[g * (k + 1) + i];
    uint32_t* off = c.offsets->data() + row + 1;
    const uint32_t base = static_cast<uint32_t>(byte_base[g * (k + 1) + i]);
    if (!p) {
      for (uint64_t r = 0; r < null_rows[i]; ++r) off[r] = base;
      if (null_rows[i]) std::memset(c.validity->data() + row, 0, null_rows[i]);
      return;
    }
    if (!p->bytes.empty()) std::memcpy(c.data.data() + base, p->bytes.data(), p->bytes.size());
    // Chunk ends are relative to the chunk's own bytes; adding base makes them column offsets,
    // e.g. ends 2, 5 at base 10 become 12, 15.
    for (uint64_t r = 0; r < p->rows(); ++r) off[r] = base + p->ends[r];
    // Validity exists only when nulls[g] is set; then a chunk without NULLs still writes its
    // all-valid flags.
    if (nulls[g] && p->rows()) {
      if (p->has_null) std::memcpy(c.validity->data() + row, p->valid.data(), p->rows());
      else std::memset(c.validity->data() + row, 1, p->rows());
    }
  });
  return out;
}

Result<Column> join_text_chunks(const std::vector<TextChunk>& chunks) {
  std::vector<std::vector<const TextChunk*>> grid(1);
  grid[0].reserve(chunks.size());
  for (const auto& p : chunks) grid[0].push_back(&p);
  // One grid column whose slots all point at chunks, so the zero NULL-row counts are never used as
  // row counts.
  SV_ASSIGN(std::vector<Column> cols, join_text_chunk_grid(grid, std::vector<uint64_t>(chunks.size(), 0)));
  return std::move(cols[0]);
}

namespace text_detail {

void run_chunks(std::size_t count, void (*fn)(void*, std::size_t), void* ctx) {
  parallel_each(count, [&](std::size_t k) { fn(ctx, k); });
}

}  // namespace text_detail

}  // namespace sorvan
