#include "engine/compute/take.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <string_view>

#include "engine/base/parallel.h"
#include "engine/base/huge_pages.h"

namespace sorvan {

namespace {



// Frame rows are gathered straight from their blocks: a position maps to
// (block, row in block) through the blocks' start rows, so no column is ever
// merged first and a gather of ten rows touches ten rows.

// Where each block's rows start, and the row count as the last entry.
std::vector<uint64_t> block_starts(const Frame& frame) {
  std::vector<uint64_t> starts;
  starts.reserve(frame.blocks.size() + 1);
  uint64_t at = 0;
  for (const auto& b : frame.blocks) {
    starts.push_back(at);
    at += b.rows;
  }
  starts.push_back(at);
  return starts;
}

// One block's part of a column, with the bounds its buffers really have:
// values past `have` read as zero, texts with offsets out of order or past
// the data read as empty, and rows past a short validity list as NULL.
struct BlockPart {
  const uint8_t* data = nullptr;
  uint64_t data_size = 0;
  uint64_t have = 0;                 // rows holding a value (fixed) or an offset pair (text)
  const uint32_t* offsets = nullptr;
  const uint8_t* validity = nullptr;  // null: every row has a value
  uint64_t validity_have = 0;

  uint64_t fixed8(uint64_t r) const {
    uint64_t v = 0;
    if (r < have) std::memcpy(&v, data + r * 8, 8);
    return v;
  }
  uint8_t fixed1(uint64_t r) const { return r < have ? data[r] : 0; }
  std::string_view text(uint64_t r) const {
    if (r >= have) return {};
    const uint32_t s = offsets[r], e = offsets[r + 1];
    if (s > e || e > data_size) return {};
    return {reinterpret_cast<const char*>(data) + s, e - s};
  }
  uint8_t valid(uint64_t r) const { return !validity ? 1 : r < validity_have ? validity[r] : 0; }
};

// What a position past the last row reads: zero, empty text, NULL. It is the
// part after the frame's last block, and such a position reads its row 0.
constexpr uint64_t kZeroValue = 0;
constexpr uint8_t kNullFlag = 0;

// One column to gather: its part of every block, then the part positions
// past the last row read.
struct TakeColumn {
  std::size_t index = 0;
  ColumnType type;
  std::vector<BlockPart> parts;
  // Every block holds a value for each of its rows: values are read without
  // a bounds check, from bases[block] (the zero value for the last entry).
  bool full = true;
  std::vector<const uint8_t*> bases;
  bool flags = false;  // the result carries NULL flags
  std::size_t mean_text = 0;  // text bytes per row over the blocks (rounded up)
};

TakeColumn take_column_of(const Frame& frame, std::size_t index, ColumnType t, bool any_outside) {
  TakeColumn tc;
  tc.index = index;
  tc.type = t;
  bool any_validity = false;
  tc.parts.resize(frame.blocks.size() + 1);
  const uint64_t w = t.is_boolean() ? 1 : 8;
  for (std::size_t i = 0; i < frame.blocks.size(); ++i) {
    const Block& b = frame.blocks[i];
    BlockPart& part = tc.parts[i];
    if (index < b.columns.size()) {  // a block lacking the column reads as zeros
      const Column& c = b.columns[index];
      part.data = c.data.data();
      part.data_size = c.data.size();
      if (t.is_variable()) {
        if (c.offsets && !c.offsets->empty()) {
          part.offsets = c.offsets->data();
          part.have = std::min<uint64_t>(b.rows, c.offsets->size() - 1);
        }
      } else {
        part.have = std::min<uint64_t>(b.rows, c.data.size() / w);
      }
      if (c.validity) {
        any_validity = true;
        part.validity = c.validity->data();
        part.validity_have = std::min<uint64_t>(b.rows, c.validity->size());
      }
    }
    if (part.have < b.rows) tc.full = false;
  }
  if (t.is_variable()) {
    uint64_t bytes = 0, rows = 0;
    for (std::size_t i = 0; i + 1 < tc.parts.size(); ++i) {
      bytes += tc.parts[i].data_size;
      rows += frame.blocks[i].rows;
    }
    tc.mean_text = rows == 0 ? 0 : static_cast<std::size_t>(std::min<uint64_t>((bytes + rows - 1) / rows, 1 << 16));
  }
  BlockPart& outside = tc.parts.back();
  outside.validity = &kNullFlag;
  outside.validity_have = 1;
  tc.flags = any_validity || any_outside;
  if (tc.full && !t.is_variable()) {
    tc.bases.resize(tc.parts.size());
    for (std::size_t i = 0; i + 1 < tc.parts.size(); ++i) tc.bases[i] = tc.parts[i].data;
    tc.bases.back() = reinterpret_cast<const uint8_t*>(&kZeroValue);
  }
  return tc;
}

// Most rows per task of the gather, and rows per step: a step's locations are
// found once and stay in cache while every column reads them.
constexpr std::size_t kTakeTaskRows = std::size_t{1} << 15;
constexpr std::size_t kTakeStepRows = std::size_t{1} << 11;
// How far ahead the value gathers prefetch their sources.
constexpr std::size_t kTakeAhead = 16;

// A text column's bytes of one task, gathered before the result's size is
// known; the task's offsets are relative to its first byte until placed.
using TaskText = Buffer<uint8_t>;

// Copies a text of `len` bytes to `dst` (room for len + 16 bytes). A short
// text moves as one 16-byte copy when its source allows reading that far;
// the bytes past it are overwritten by the next text or never kept.
inline void copy_text(uint8_t* dst, const char* src, std::size_t len, std::size_t src_room) {
  if (len <= 16 && src_room >= 16) std::memcpy(dst, src, 16);
  else if (len != 0) std::memcpy(dst, src, len);
}

// Text bytes past this many are counted into the column's total at once.
constexpr uint64_t kTextCountBytes = uint64_t{1} << 20;

// Where position p lies: (block, row in block); past the last row, row 0 of
// the part after the last block. `last` is the block found before:
// positions often come in runs inside one block (a slice, a filter's
// survivors), so it is tried before the binary search.
inline std::pair<uint32_t, uint64_t> locate_row(const std::vector<uint64_t>& starts, uint64_t p, std::size_t& last) {
  const std::size_t nb = starts.size() - 1;
  if (p >= starts.back()) return {static_cast<uint32_t>(nb), 0};
  if (p - starts[last] >= starts[last + 1] - starts[last]) {
    // The last block whose start is at most p: it holds p, since the next
    // start (or the row count) is above p.
    std::size_t lo = 0, len = nb;
    while (len > 1) {
      const std::size_t half = len / 2;
      lo = starts[lo + half] <= p ? lo + half : lo;
      len -= half;
    }
    last = lo;
  }
  return {static_cast<uint32_t>(last), p - starts[last]};
}

// The text bytes a column gathered at `pos` holds.
template <class Index>
uint64_t text_bytes_at(const Frame&, const TakeColumn& tc, std::span<const Index> pos,
                       const std::vector<uint64_t>& starts) {
  return parallel_reduce<uint64_t>(
      pos.size(), kRowGrain, 0,
      [&](std::size_t b, std::size_t e) {
        uint64_t sum = 0;
        std::size_t last = 0;
        for (std::size_t k = b; k < e; ++k) {
          const auto [blk, r] = locate_row(starts, pos[k], last);
          sum += tc.parts[blk].text(r).size();
        }
        return sum;
      },
      [](uint64_t l, uint64_t r) { return l + r; });
}

// The result columns of n rows: values (or offsets, offsets[0] = 0) and the
// NULL flags of the columns that carry them, allocated.
void size_gathered_columns(const std::vector<TakeColumn>& cols, std::size_t n, std::vector<Column>& out) {
  for (std::size_t c = 0; c < cols.size(); ++c) {
    const ColumnType t = cols[c].type;
    Column& col = out[c];
    col = Column(t);
    col.len = n;
    if (t.is_variable()) {
      col.offsets.emplace(n + 1);
      advise_huge_pages(col.offsets->data(), col.offsets->size_bytes());
      (*col.offsets)[0] = 0;
    } else {
      col.data.resize(t.is_boolean() ? n : n * 8);
      advise_huge_pages(col.data.data(), col.data.size());
    }
    if (cols[c].flags) {
      col.validity.emplace(n);
      advise_huge_pages(col.validity->data(), n);
    }
  }
}

// Each position's place, packed as block << 40 | row; a position past the
// last row gets the part after the last block.
template <class Index>
Buffer<uint64_t> place_positions(const Frame& frame, std::span<const Index> pos) {
  const std::size_t n = pos.size();
  Buffer<uint64_t> placed(n);
  advise_huge_pages(placed.data(), placed.size_bytes());
  const RowPlacer placer(frame);
  const std::size_t nb = frame.blocks.size();
  const uint64_t rows = placer.rows();
  parallel_for(n, kRowGrain, [&](std::size_t b, std::size_t e) {
    for (std::size_t k = b; k < e; ++k) {
      const uint64_t p = pos[k];
      if (p >= rows) {
        placed[k] = uint64_t{nb} << 40;
        continue;
      }
      const std::size_t blk = placer.block_of(p);
      placed[k] = uint64_t{blk} << 40 | (p - placer.start_of(blk));
    }
  });
  return placed;
}

// One step of a text column's gather: the texts of the m rows placed at
// (lb[i], lr[i]) appended to the task's bytes `buf` (a task of task_len
// rows), their ends written to o[i]. The column's bytes so far are counted
// in `total` as they grow, so a result past 4 GiB stops the gather before it
// is held: false once `overflow` is set.
inline bool gather_text_step(const TakeColumn& tc, const uint32_t* lb, const uint64_t* lr, std::size_t m,
                             std::size_t task_len, TaskText& buf, uint32_t* o, std::atomic<uint64_t>& total,
                             std::atomic<bool>& overflow) {
  const BlockPart* parts = tc.parts.data();
  uint64_t pending = 0;
  for (std::size_t i = 0; i < m; ++i) {
    // Two rows' offsets and one row's bytes are fetched ahead: the
    // bytes' place is known once the offsets are.
    if (i + 2 * kTakeAhead < m) {
      const BlockPart& q = parts[lb[i + 2 * kTakeAhead]];
      if (lr[i + 2 * kTakeAhead] < q.have) __builtin_prefetch(q.offsets + lr[i + 2 * kTakeAhead]);
    }
    if (i + kTakeAhead < m) {
      const BlockPart& q = parts[lb[i + kTakeAhead]];
      if (lr[i + kTakeAhead] < q.have)
        __builtin_prefetch(q.data + std::min<uint64_t>(q.offsets[lr[i + kTakeAhead]], q.data_size));
    }
    const BlockPart& part = parts[lb[i]];
    const std::string_view s = part.text(lr[i]);
    pending += s.size();
    if (pending >= kTextCountBytes) {
      if (total.fetch_add(pending, std::memory_order_relaxed) + pending > UINT32_MAX)
        overflow.store(true, std::memory_order_relaxed);
      pending = 0;
    }
    if (overflow.load(std::memory_order_relaxed)) return false;
    const std::size_t at = buf.size();
    if (buf.capacity() < at + s.size() + 16) {
      // The first reservation is the task's share at the column's
      // mean text length, so most tasks never grow.
      const std::size_t guess = buf.capacity() == 0 ? tc.mean_text * task_len + task_len / 8 : 0;
      buf.reserve(std::max({guess, 2 * buf.capacity(), at + s.size() + (std::size_t{1} << 12)}));
    }
    buf.resize(at + s.size());
    const std::size_t room = s.empty() ? 0 : part.data_size - static_cast<std::size_t>(reinterpret_cast<const uint8_t*>(s.data()) - part.data);
    copy_text(buf.data() + at, s.data(), s.size(), room);
    o[i] = static_cast<uint32_t>(buf.size());
  }
  if (total.fetch_add(pending, std::memory_order_relaxed) + pending > UINT32_MAX)
    overflow.store(true, std::memory_order_relaxed);
  return true;
}

// Each text column of the result: the tasks' bytes (`texts`, per column and
// task) placed end to end, their offsets moved by where their bytes begin.
Status place_task_texts(const std::vector<TakeColumn>& cols, std::vector<TaskText>& texts, std::size_t tasks,
                        std::size_t task_rows, std::size_t n, std::vector<Column>& out) {
  for (std::size_t c = 0; c < cols.size(); ++c) {
    if (!cols[c].type.is_variable()) continue;
    std::vector<uint64_t> base(tasks + 1, 0);
    for (std::size_t task = 0; task < tasks; ++task) base[task + 1] = base[task] + texts[c * tasks + task].size();
    if (base[tasks] > UINT32_MAX)
      return make_error(fmt::format("Column text exceeds 4 GiB in one block ({} bytes)", base[tasks]));
    Column& col = out[c];
    col.data.resize(base[tasks]);
    advise_huge_pages(col.data.data(), col.data.size());
    uint8_t* d = col.data.data();
    uint32_t* o = col.offsets->data();
    parallel_each(tasks, [&](std::size_t task) {
      TaskText& buf = texts[c * tasks + task];
      if (!buf.empty()) std::memcpy(d + base[task], buf.data(), buf.size());
      buf = TaskText();
      const uint32_t add = static_cast<uint32_t>(base[task]);
      const std::size_t tb = task * task_rows, te = std::min(n, tb + task_rows);
      for (std::size_t k = tb; k < te; ++k) o[k + 1] += add;
    });
  }
  return ok_status();
}

// Gathers the columns at `positions` into `out` (one per column, sized by
// the caller). Fails only when a text column would exceed 4 GiB.
template <class Index>
Status gather_columns(const Frame& frame, std::vector<TakeColumn>& cols, std::span<const Index> pos,
                      std::vector<Column>& out) {
  const std::size_t n = pos.size();
  const std::vector<uint64_t> starts = block_starts(frame);
  // Fewer positions get smaller tasks, so that every thread has some.
  const std::size_t task_rows =
      std::clamp<std::size_t>((n / (4 * pool_width()) + kTakeStepRows - 1) / kTakeStepRows * kTakeStepRows,
                              kTakeStepRows, kTakeTaskRows);
  const std::size_t tasks = (n + task_rows - 1) / task_rows;
  const std::size_t ncols = cols.size();
  size_gathered_columns(cols, n, out);
  // Text bytes per (text column, task), then each task's first byte.
  std::vector<TaskText> texts(ncols * tasks);
  std::vector<std::atomic<uint64_t>> text_total(ncols);
  std::atomic<bool> overflow{false};
  // With several columns, each is gathered in turn by every thread, so that
  // the rows being read are one column's and stay in the shared cache; the
  // positions' places are found once, packed as block << 40 | row.
  const bool by_column = ncols > 1 && frame.blocks.size() < (std::size_t{1} << 23) && starts.back() < (uint64_t{1} << 40);
  Buffer<uint64_t> placed;
  if (by_column) placed = place_positions(frame, pos);
  auto gather_task = [&](std::size_t task, std::size_t c_begin, std::size_t c_end) {
    uint32_t lb[kTakeStepRows];
    uint64_t lr[kTakeStepRows];
    std::size_t last = 0;
    const std::size_t tb = task * task_rows, te = std::min(n, tb + task_rows);
    for (std::size_t sb = tb; sb < te; sb += kTakeStepRows) {
      const std::size_t m = std::min(te - sb, kTakeStepRows);
      if (by_column) {
        for (std::size_t i = 0; i < m; ++i) {
          const uint64_t at = placed[sb + i];
          lb[i] = static_cast<uint32_t>(at >> 40);
          lr[i] = at & ((uint64_t{1} << 40) - 1);
        }
      } else {
        for (std::size_t i = 0; i < m; ++i) {
          const auto [blk, r] = locate_row(starts, pos[sb + i], last);
          lb[i] = blk;
          lr[i] = r;
        }
      }
      for (std::size_t c = c_begin; c < c_end; ++c) {
        const TakeColumn& tc = cols[c];
        Column& col = out[c];
        const BlockPart* parts = tc.parts.data();
        if (tc.type.is_variable()) {
          if (!gather_text_step(tc, lb, lr, m, te - tb, texts[c * tasks + task], col.offsets->data() + sb + 1,
                                text_total[c], overflow))
            return;
        } else if (tc.type.is_boolean()) {
          uint8_t* d = col.data.data() + sb;
          for (std::size_t i = 0; i < m; ++i) {
            if (i + kTakeAhead < m) {
              const BlockPart& q = parts[lb[i + kTakeAhead]];
              if (lr[i + kTakeAhead] < q.have) __builtin_prefetch(q.data + lr[i + kTakeAhead]);
            }
            d[i] = parts[lb[i]].fixed1(lr[i]);
          }
        } else if (tc.full) {
          uint64_t* d = reinterpret_cast<uint64_t*>(col.data.data()) + sb;
          const uint8_t* const* base = tc.bases.data();
          for (std::size_t i = 0; i < m; ++i) {
            if (i + kTakeAhead < m) __builtin_prefetch(base[lb[i + kTakeAhead]] + lr[i + kTakeAhead] * 8);
            std::memcpy(d + i, base[lb[i]] + lr[i] * 8, 8);
          }
        } else {
          uint64_t* d = reinterpret_cast<uint64_t*>(col.data.data()) + sb;
          for (std::size_t i = 0; i < m; ++i) d[i] = parts[lb[i]].fixed8(lr[i]);
        }
        if (tc.flags) {
          uint8_t* v = col.validity->data() + sb;
          for (std::size_t i = 0; i < m; ++i) v[i] = parts[lb[i]].valid(lr[i]);
        }
      }
    }
  };
  if (by_column) {
    for (std::size_t c = 0; c < ncols; ++c) parallel_each(tasks, [&](std::size_t task) { gather_task(task, c, c + 1); });
  } else {
    parallel_each(tasks, [&](std::size_t task) { gather_task(task, 0, ncols); });
  }
  if (overflow.load()) {
    texts.clear();
    // The size the first column past 4 GiB would have, for the message.
    for (std::size_t c = 0; c < ncols; ++c) {
      if (!cols[c].type.is_variable()) continue;
      const uint64_t total = text_bytes_at(frame, cols[c], pos, starts);
      if (total > UINT32_MAX)
        return make_error(fmt::format("Column text exceeds 4 GiB in one block ({} bytes)", total));
    }
  }
  return place_task_texts(cols, texts, tasks, task_rows, n, out);
}

// Positions past the last row, checked once for the whole gather: they give
// every column NULL flags.
template <class Index>
Result<bool> any_outside(const Frame& frame, std::span<const Index> positions) {
  if (frame.blocks.size() >= UINT32_MAX) return make_error("Too many blocks to gather rows from");
  uint64_t rows = 0;
  for (const auto& b : frame.blocks) rows += b.rows;
  return parallel_reduce<uint8_t>(
             positions.size(), kRowGrain, 0,
             [&](std::size_t b, std::size_t e) -> uint8_t {
               for (std::size_t k = b; k < e; ++k)
                 if (positions[k] >= rows) return 1;
               return 0;
             },
             [](uint8_t l, uint8_t r) -> uint8_t { return l | r; }) != 0;
}

template <class Index>
Result<Frame> take_rows_impl(const Frame& frame, std::span<const Index> positions) {
  const Schema& schema = *frame.schema;
  SV_ASSIGN(const bool outside, any_outside(frame, positions));
  const std::size_t ncols = schema.paired_count();
  std::vector<TakeColumn> cols;
  cols.reserve(ncols);
  for (std::size_t i = 0; i < ncols; ++i) cols.push_back(take_column_of(frame, i, schema.column_types[i], outside));
  Block block;
  block.column_names.assign(schema.column_names.begin(), schema.column_names.begin() + ncols);
  block.rows = positions.size();
  block.columns.resize(ncols);
  SV_TRY(gather_columns(frame, cols, positions, block.columns));
  Frame out;
  out.schema = frame.schema;
  out.total_rows = positions.size();
  out.blocks.push_back(std::move(block));
  return out;
}

template <class Index>
Result<Column> take_column_impl(const Frame& frame, std::size_t index, std::span<const Index> positions) {
  if (index >= frame.schema->column_types.size()) return make_error("Column index out of range");
  SV_ASSIGN(const bool outside, any_outside(frame, positions));
  std::vector<TakeColumn> cols;
  cols.push_back(take_column_of(frame, index, frame.schema->column_types[index], outside));
  std::vector<Column> out(1);
  SV_TRY(gather_columns(frame, cols, positions, out));
  return std::move(out[0]);
}

}  // namespace

Result<Frame> take_rows(const Frame& frame, std::span<const uint64_t> positions) {
  return take_rows_impl(frame, positions);
}
Result<Frame> take_rows_u32(const Frame& frame, std::span<const uint32_t> positions) {
  return take_rows_impl(frame, positions);
}
Result<Column> take_column(const Frame& frame, std::size_t index, std::span<const uint64_t> positions) {
  return take_column_impl(frame, index, positions);
}
Result<Column> take_column_u32(const Frame& frame, std::size_t index, std::span<const uint32_t> positions) {
  return take_column_impl(frame, index, positions);
}

}  // namespace sorvan
