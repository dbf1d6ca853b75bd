// Rank and row number: one stable parallel sort of the column's exact keys.
#include <algorithm>

#include "engine/base/parallel.h"
#include "engine/compute/sort.h"
#include "engine/compute/window/window.h"
#include "engine/io/file_util.h"

namespace sorvan {

namespace {

constexpr std::size_t kGrain = 1 << 16;

Column int64_column(uint64_t n) {
  Column c(ColumnType::int64());
  c.len = n;
  c.data.resize(n * 8);
  advise_huge_pages(c.data.data(), n * 8);
  return c;
}

// The sorted order of the valid rows: order[j] is a row of the frame.
struct Sorted {
  Buffer<uint64_t> order;
  Buffer<uint64_t> keys;  // per sorted position: its key (ties are equal keys)
};

Sorted sort_valid_rows(WindowKeys& wk, bool ascending, bool need_keys) {
  const uint64_t n = wk.keys.size();
  const uint64_t flip = ascending ? 0 : ~uint64_t{0};
  Sorted s;
  Buffer<uint64_t> rows;  // compact position -> row, when some row is NULL
  Buffer<uint64_t> keys;
  if (wk.validity.size() == 0) {
    keys.resize(n);
    uint64_t* k = keys.data();
    const uint64_t* src = wk.keys.data();
    parallel_for(n, kGrain, [&](std::size_t b, std::size_t e) {
      for (std::size_t r = b; r < e; ++r) k[r] = src[r] ^ flip;
    });
  } else {
    for (uint64_t r = 0; r < n; ++r)
      if (wk.validity[r]) rows.push_back(r);
    keys.resize(rows.size());
    for (uint64_t j = 0; j < rows.size(); ++j) keys[j] = wk.keys[rows[j]] ^ flip;
  }
  s.order = argsort_u64_keys(keys);  // stable: ties keep their row order
  const uint64_t m = s.order.size();
  if (need_keys) s.keys.resize(m);
  const bool compact = wk.validity.size() != 0;
  parallel_for(m, kGrain, [&](std::size_t b, std::size_t e) {
    for (std::size_t j = b; j < e; ++j) {
      if (compact) s.order[j] = rows[s.order[j]];
      if (need_keys) s.keys[j] = wk.keys[s.order[j]];
    }
  });
  return s;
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
  const Sorted s = sort_valid_rows(wk, ascending, true);
  Column out = int64_column(wk.keys.size());
  int64_t* o = out.values<int64_t>();
  const uint64_t m = s.order.size();
  // A run of equal keys takes the rank of its first position. Chunks find
  // where their runs start; a run crossing a chunk boundary starts at the
  // last run start of the chunks before.
  const uint64_t chunk = 1 << 16;
  const std::size_t chunks = static_cast<std::size_t>((m + chunk - 1) / chunk);
  Buffer<uint64_t> last_start(chunks);
  parallel_each(chunks, [&](std::size_t c) {
    const uint64_t b = c * chunk, e = std::min(m, b + chunk);
    uint64_t at = UINT64_MAX;
    for (uint64_t j = e; j-- > b;)
      if (j == 0 || s.keys[j] != s.keys[j - 1]) { at = j; break; }
    last_start[c] = at;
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
    for (uint64_t j = b; j < e; ++j) {
      if (j == 0 || s.keys[j] != s.keys[j - 1]) start = j;
      o[s.order[j]] = static_cast<int64_t>(start + 1);
    }
  });
  return with_nulls(std::move(out), wk);
}

Result<Column> row_number_values(const Frame& frame, std::string_view name, bool ascending) {
  if (frame.total_rows == 0) return Column(ColumnType::int64());
  SV_ASSIGN(WindowKeys wk, window_sort_keys(frame, name));
  const Sorted s = sort_valid_rows(wk, ascending, false);
  Column out = int64_column(wk.keys.size());
  int64_t* o = out.values<int64_t>();
  parallel_for(s.order.size(), kGrain, [&](std::size_t b, std::size_t e) {
    for (std::size_t j = b; j < e; ++j) o[s.order[j]] = static_cast<int64_t>(j + 1);
  });
  return with_nulls(std::move(out), wk);
}

}  // namespace sorvan
