// Rank and row number: one stable parallel sort of the column's exact keys.
#include <algorithm>
#include <cstring>

#include "engine/base/parallel.h"
#include "engine/compute/sort.h"
#include "engine/compute/window/window.h"
#include "engine/base/huge_pages.h"

namespace sorvan {

namespace {


Column int64_column(uint64_t n) {
  Column c(ColumnType::int64());
  c.len = n;
  c.data.resize(n * 8);
  advise_huge_pages(c.data.data(), n * 8);
  return c;
}

// The valid rows in sorted order (rows of the frame); `wk.keys` is used up
// as the sort's scratch space.
Buffer<uint64_t> sorted_rows(WindowKeys& wk, bool ascending) {
  const uint64_t n = wk.keys.size();
  const uint64_t flip = ascending ? 0 : ~uint64_t{0};
  if (wk.validity.size() == 0) {
    if (flip) {
      uint64_t* k = wk.keys.data();
      parallel_for(n, kRowGrain, [&](std::size_t b, std::size_t e) {
        for (std::size_t r = b; r < e; ++r) k[r] ^= flip;
      });
    }
    return argsort_u64_keys(wk.keys);  // stable: ties keep their row order
  }
  // The valid rows and their keys, compacted chunk by chunk.
  const uint64_t chunk = 1 << 16;
  const std::size_t chunks = static_cast<std::size_t>((n + chunk - 1) / chunk);
  Buffer<uint64_t> at(chunks + 1);
  at[0] = 0;
  parallel_each(chunks, [&](std::size_t c) {
    uint64_t cnt = 0;
    for (uint64_t r = c * chunk, e = std::min(n, r + chunk); r < e; ++r) cnt += wk.validity[r] != 0;
    at[c + 1] = cnt;
  });
  for (std::size_t c = 0; c < chunks; ++c) at[c + 1] += at[c];
  Buffer<uint64_t> rows(at[chunks]);  // compact position -> row
  Buffer<uint64_t> keys(at[chunks]);
  parallel_each(chunks, [&](std::size_t c) {
    uint64_t j = at[c];
    for (uint64_t r = c * chunk, e = std::min(n, r + chunk); r < e; ++r)
      if (wk.validity[r]) {
        rows[j] = r;
        keys[j++] = wk.keys[r] ^ flip;
      }
  });
  Buffer<uint64_t> order = argsort_u64_keys(keys);
  parallel_for(order.size(), kRowGrain, [&](std::size_t b, std::size_t e) {
    for (std::size_t j = b; j < e; ++j) order[j] = rows[order[j]];
  });
  return order;
}

// The result column: NULL where the input row is NULL (validity copied).
Column with_nulls(Column c, const WindowKeys& wk) {
  if (wk.validity.size() == 0) return c;
  int64_t* o = c.values<int64_t>();
  for (uint64_t r = 0; r < c.len; ++r)
    if (!wk.validity[r]) o[r] = 0;
  c.validity.emplace(wk.validity.data(), wk.validity.size());
  return c;
}

}  // namespace

Result<Column> rank_values(const Frame& frame, std::string_view name, bool ascending) {
  if (frame.total_rows == 0) return Column(ColumnType::int64());
  SV_ASSIGN(WindowKeys wk, window_sort_keys(frame, name));
  const uint64_t n = wk.keys.size();
  // The result column holds every row's key until its rank replaces it, so
  // the rank pass touches one place per row.
  Column out = int64_column(n);
  uint64_t* o = reinterpret_cast<uint64_t*>(out.data.data());
  parallel_for(n, kRowGrain, [&](std::size_t b, std::size_t e) { std::memcpy(o + b, wk.keys.data() + b, (e - b) * 8); });
  const Buffer<uint64_t> order = sorted_rows(wk, ascending);
  const uint64_t* ord = order.data();
  const uint64_t m = order.size();
  // A run of equal keys takes the rank of its first position. Chunks find
  // where their runs start (and the key before them) before any rank is
  // written; a run crossing a chunk boundary starts at the last run start of
  // the chunks before.
  const uint64_t chunk = 1 << 16;
  const std::size_t chunks = static_cast<std::size_t>((m + chunk - 1) / chunk);
  Buffer<uint64_t> last_start(chunks), key_before(chunks);
  parallel_each(chunks, [&](std::size_t c) {
    const uint64_t b = c * chunk, e = std::min(m, b + chunk);
    uint64_t at = UINT64_MAX;
    for (uint64_t j = e; j-- > b;)
      if (j == 0 || o[ord[j]] != o[ord[j - 1]]) { at = j; break; }
    last_start[c] = at;
    key_before[c] = b == 0 ? 0 : o[ord[b - 1]];
  });
  Buffer<uint64_t> carry(chunks);
  uint64_t run = 0;
  for (std::size_t c = 0; c < chunks; ++c) {
    carry[c] = run;
    if (last_start[c] != UINT64_MAX) run = last_start[c];
  }
  parallel_each(chunks, [&](std::size_t c) {
    const uint64_t b = c * chunk, e = std::min(m, b + chunk);
    uint64_t start = carry[c];
    uint64_t prev = key_before[c];
    for (uint64_t j = b; j < e; ++j) {
      if (j + 16 < e) __builtin_prefetch(o + ord[j + 16], 1);
      const uint64_t k = o[ord[j]];
      if (j == 0 || k != prev) start = j;
      prev = k;
      o[ord[j]] = start + 1;
    }
  });
  return with_nulls(std::move(out), wk);
}

Result<Column> row_number_values(const Frame& frame, std::string_view name, bool ascending) {
  if (frame.total_rows == 0) return Column(ColumnType::int64());
  SV_ASSIGN(WindowKeys wk, window_sort_keys(frame, name));
  Column out = int64_column(wk.keys.size());
  const Buffer<uint64_t> order = sorted_rows(wk, ascending);
  int64_t* o = out.values<int64_t>();
  parallel_for(order.size(), kRowGrain, [&](std::size_t b, std::size_t e) {
    for (std::size_t j = b; j < e; ++j) o[order[j]] = static_cast<int64_t>(j + 1);
  });
  return with_nulls(std::move(out), wk);
}

}  // namespace sorvan
