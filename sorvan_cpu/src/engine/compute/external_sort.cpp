#include "engine/compute/external_sort.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/base/crc32c.h"
#include "engine/base/parallel.h"
#include "engine/compute/sort.h"
#include "engine/compute/take.h"
#include "engine/formats/spill/pos_writer.h"
#include "engine/formats/spill/scratch_dir.h"
#include "engine/formats/spill/spill_file.h"
#include "engine/frame/schema.h"
#include "engine/base/huge_pages.h"
#include "engine/io/file_util.h"

namespace sorvan {

namespace {

// One sorted run: the unsigned sort-key images of its rows holding a value
// (descending already folded in). Its NULL rows follow those, in frame order.
struct Run {
  Buffer<uint64_t> keys;
};

// The sort-key images of rows [begin, begin + n) of the frame's column
// `index` (rows a block's data does not hold read as zero, as the in-memory
// sort reads them).
Buffer<uint64_t> chunk_keys(const Frame& frame, std::size_t index, ColumnType t, bool descending, uint64_t begin,
                            uint64_t n) {
  Buffer<uint64_t> keys(n);
  const uint64_t flip = descending ? ~uint64_t{0} : 0;
  uint64_t b0 = 0;
  for (const Block& b : frame.blocks) {
    const uint64_t b1 = b0 + b.rows;
    const uint64_t lo = std::max(b0, begin), hi = std::min(b1, begin + n);
    if (lo < hi) {
      const Column* c = index < b.columns.size() ? &b.columns[index] : nullptr;
      const uint64_t have = c ? std::min<uint64_t>(b.rows, c->data.size() / 8) : 0;
      const uint8_t* d = c ? c->data.data() : nullptr;
      parallel_for(hi - lo, 1 << 16, [&](std::size_t s, std::size_t e) {
        for (std::size_t i = s; i < e; ++i) {
          const uint64_t local = lo - b0 + i;
          uint64_t bits = 0;
          if (local < have) std::memcpy(&bits, d + local * 8, 8);
          double f;
          std::memcpy(&f, &bits, 8);
          keys[lo - begin + i] =
              (t.tag == TypeTag::Float64 ? f64_sort_key(f) : i64_sort_key(static_cast<int64_t>(bits))) ^ flip;
        }
      });
    }
    b0 = b1;
  }
  return keys;
}

// ---------------------------------------------------------------- run files

// Whether every block holds every schema column whole and sound (its type,
// its rows, offsets that rise inside the data, a NULL flag per row): then a
// run's rows are gathered straight into its file, each value read as the
// row gather reads it. Any other frame takes the gather and the spill writer.
bool runs_gather_in_place(const Frame& frame) {
  const Schema& schema = *frame.schema;
  const std::size_t ncols = schema.column_types.size();
  if (schema.column_names.size() != ncols || schema.paired_count() != ncols) return false;
  std::vector<const Column*> cols;
  for (const Block& b : frame.blocks) {
    if (b.columns.size() < ncols) return false;
    for (std::size_t c = 0; c < ncols; ++c) {
      const Column& col = b.columns[c];
      if (!(col.dtype == schema.column_types[c]) || col.len != b.rows) return false;
      if (col.dtype.is_variable() && !col.offsets) return false;
      cols.push_back(&col);
    }
  }
  std::atomic<bool> sound{true};
  parallel_each(cols.size(), [&](std::size_t i) {
    if (!cols[i]->check().ok()) sound.store(false, std::memory_order_relaxed);
  });
  return sound.load();
}

// One column record of one run: its size and place in the run's file.
struct RunRecord {
  uint64_t data_len = 0;
  bool has_nulls = false;
  uint64_t at = 0, size = 0;
};

// A run's rows as (block, row in block), packed block << 40 | row.
constexpr unsigned kBlockShift = 40;
constexpr uint64_t kRowMask = (uint64_t{1} << kBlockShift) - 1;

// Replaces each frame position in `orders` by its (block, row) form. When
// every block but the last holds the same rows (the usual frame), the block
// is the position divided by that count (by a multiply), the last block
// taking every position past the others; otherwise it is searched among the
// blocks' first rows.
void to_block_rows(const Frame& frame, const std::vector<uint64_t>& starts, std::vector<Buffer<uint64_t>>& orders) {
  const std::size_t nb = frame.blocks.size();
  uint64_t even = nb > 0 ? frame.blocks[0].rows : 0;
  for (std::size_t b = 0; b + 1 < nb && even != 0; ++b)
    if (frame.blocks[b].rows != even) even = 0;
  // Exact for 32-bit positions and counts: q = (p * m) >> 64 with
  // m = floor((2^64 - 1) / even) + 1.
  const bool by_multiply = even >= 2 && even <= UINT32_MAX && frame.total_rows <= UINT32_MAX;
  const uint64_t m = by_multiply ? UINT64_MAX / even + 1 : 0;
  const uint64_t last = nb > 0 ? nb - 1 : 0;  // the last block may hold more rows
  for (Buffer<uint64_t>& order : orders) {
    uint64_t* o = order.data();
    parallel_for(order.size(), kRowGrain, [&](std::size_t s, std::size_t e) {
      if (by_multiply) {
        for (std::size_t j = s; j < e; ++j) {
          const uint64_t b =
              std::min<uint64_t>(static_cast<uint64_t>((static_cast<unsigned __int128>(m) * o[j]) >> 64), last);
          o[j] = b << kBlockShift | (o[j] - b * even);
        }
        return;
      }
      for (std::size_t j = s; j < e; ++j) {
        const std::size_t b =
            static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), o[j]) - starts.begin()) - 1;
        o[j] = uint64_t{b} << kBlockShift | (o[j] - starts[b]);
      }
    });
  }
}

// Where the sort key images of a run's first rows go while its key column
// is written: the rows' values are gathered for the file anyway.
struct KeyImages {
  uint64_t* out = nullptr;  // null: none taken
  uint64_t rows = 0;        // the run's rows holding a value (they come first)
  bool f64 = false;
  uint64_t flip = 0;        // all ones for a descending sort
};

// A run's rows in frame order and where each goes in the run: a run this
// long has its 8-byte columns read in frame order and stored at their
// places (a gather in run order would jump over more pages than the
// address cache holds).
struct RunScatter {
  const uint32_t* place = nullptr;  // null: the columns are gathered in run order
  uint64_t begin = 0;               // the run's first frame row
  const std::vector<uint64_t>* starts = nullptr;  // each block's first frame row
};
constexpr uint64_t kScatterRows = uint64_t{1} << 19;

// Writes column `c` of a run (its rows at `placed`, in order) as the spill
// writer lays out a column record of a frame holding those rows.
Status write_run_record(int fd, const Frame& frame, std::size_t c, std::span<const uint64_t> placed,
                        const RunRecord& rec, uint32_t header_crc, const KeyImages& keys,
                        const RunScatter& scatter) {
  const ColumnType type = frame.schema->column_types[c];
  const uint64_t n = placed.size();
  PosWriter w(fd, rec.at, crc32c_extend_u32(crc32c_extend_u32(0, header_crc), static_cast<uint32_t>(c)));
  const uint8_t head[3] = {type_code(type), uint8_t(type.is_variable() ? 1 : 0), uint8_t(rec.has_nulls ? 1 : 0)};
  SV_TRY(w.put("dtype", head, 1));
  SV_TRY(w.put("has_offsets", head + 1, 1));
  SV_TRY(w.put("has_nulls", head + 2, 1));
  SV_TRY(w.put_value<uint64_t>("buf_len", rec.data_len));
  // The column's buffers in every block, found once.
  const std::size_t nb = frame.blocks.size();
  std::vector<const uint8_t*> data(nb), valid(nb);
  std::vector<const uint32_t*> offsets(nb);
  std::vector<uint64_t> data_size(nb);
  for (std::size_t b = 0; b < nb; ++b) {
    const Column& col = frame.blocks[b].columns[c];
    data[b] = col.data.data();
    data_size[b] = col.data.size();
    offsets[b] = col.offsets ? col.offsets->data() : nullptr;
    valid[b] = col.validity ? col.validity->data() : nullptr;
  }
  constexpr std::size_t kStep = std::size_t{1} << 12;
  constexpr std::size_t kAhead = 32;
  if (type.is_variable()) {
    Buffer<uint32_t> offs(n + 1);
    offs[0] = 0;
    uint32_t total = 0;
    // Texts are copied into the writer's stage, a batch of up to 64 KiB at
    // a time; a short text moves as one 16-byte copy where its source has
    // the room (the bytes past it are overwritten by the next text or never
    // put).
    constexpr std::size_t kBatch = std::size_t{1} << 16;
    uint8_t* batch = nullptr;
    SV_TRY(w.room(kBatch + 16, batch));
    std::size_t used = 0;
    for (uint64_t j = 0; j < n; ++j) {
      // A text's offsets are fetched twice as far ahead as its bytes, whose
      // place they give.
      if (j + 2 * kAhead < n) {
        const uint64_t q = placed[j + 2 * kAhead];
        __builtin_prefetch(offsets[q >> kBlockShift] + (q & kRowMask));
      }
      if (j + kAhead < n) {
        const uint64_t q = placed[j + kAhead];
        __builtin_prefetch(data[q >> kBlockShift] + offsets[q >> kBlockShift][q & kRowMask]);
      }
      const uint64_t p = placed[j];
      const std::size_t b = p >> kBlockShift;
      const uint32_t* o = offsets[b] + (p & kRowMask);
      const uint32_t from = o[0], len = o[1] - o[0];
      if (used + len > kBatch) {
        w.put_room("buffer", used);
        used = 0;
        SV_TRY(w.room(kBatch + 16, batch));
      }
      if (len > kBatch) {
        SV_TRY(w.put("buffer", data[b] + from, len));
        SV_TRY(w.room(kBatch + 16, batch));
      } else {
        if (len <= 16 && data_size[b] - from >= 16) std::memcpy(batch + used, data[b] + from, 16);
        else if (len != 0) std::memcpy(batch + used, data[b] + from, len);
        used += len;
      }
      total += len;
      offs[j + 1] = total;
    }
    w.put_room("buffer", used);
    SV_TRY(w.put_value<uint64_t>("off_count", n + 1));
    SV_TRY(w.put("offsets", offs.data(), offs.size_bytes()));
  } else if (scatter.place && !type.is_boolean()) {
    Buffer<uint64_t> staged(n);
    advise_huge_pages(staged.data(), n * 8);
    uint64_t* st = staged.data();
    const std::vector<uint64_t>& starts = *scatter.starts;
    const uint64_t begin = scatter.begin, end = begin + n;
    std::size_t b = static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), begin) - starts.begin()) - 1;
    for (; b < nb && starts[b] < end; ++b) {
      const uint64_t b0 = starts[b], b1 = b0 + frame.blocks[b].rows;
      const uint64_t lo = std::max(b0, begin), hi = std::min(b1, end);
      if (lo >= hi) continue;
      const uint8_t* from = data[b] + (lo - b0) * 8;
      const uint32_t* to = scatter.place + (lo - begin);
      for (uint64_t i = 0; i < hi - lo; ++i) std::memcpy(st + to[i], from + i * 8, 8);
    }
    if (keys.out) {
      for (uint64_t j = 0; j < keys.rows; ++j) {
        double f;
        std::memcpy(&f, st + j, 8);
        keys.out[j] = (keys.f64 ? f64_sort_key(f) : i64_sort_key(static_cast<int64_t>(st[j]))) ^ keys.flip;
      }
    }
    SV_TRY(w.put("buffer", st, n * 8));
  } else {
    const std::size_t width = type.is_boolean() ? 1 : 8;
    for (uint64_t j0 = 0; j0 < n; j0 += kStep) {
      const std::size_t m = static_cast<std::size_t>(std::min<uint64_t>(kStep, n - j0));
      const uint64_t* at = placed.data() + j0;
      uint8_t* vals = nullptr;
      SV_TRY(w.room(m * width, vals));
      if (width == 8) {
        for (std::size_t i = 0; i < m; ++i) {
          if (i + kAhead < m) __builtin_prefetch(data[at[i + kAhead] >> kBlockShift] + (at[i + kAhead] & kRowMask) * 8);
          std::memcpy(vals + i * 8, data[at[i] >> kBlockShift] + (at[i] & kRowMask) * 8, 8);
        }
        if (keys.out && j0 < keys.rows) {
          const std::size_t kn = static_cast<std::size_t>(std::min<uint64_t>(m, keys.rows - j0));
          uint64_t* ko = keys.out + j0;
          for (std::size_t i = 0; i < kn; ++i) {
            uint64_t bits;
            std::memcpy(&bits, vals + i * 8, 8);
            double f;
            std::memcpy(&f, &bits, 8);
            ko[i] = (keys.f64 ? f64_sort_key(f) : i64_sort_key(static_cast<int64_t>(bits))) ^ keys.flip;
          }
        }
      } else {
        for (std::size_t i = 0; i < m; ++i) vals[i] = data[at[i] >> kBlockShift][at[i] & kRowMask];
      }
      w.put_room("buffer", m * width);
    }
  }
  if (rec.has_nulls) {
    SV_TRY(w.put_value<uint64_t>("null_len", (n + 7) / 8));
    for (uint64_t j0 = 0; j0 < n; j0 += kStep) {
      const std::size_t m = static_cast<std::size_t>(std::min<uint64_t>(kStep, n - j0));
      uint8_t* bits = nullptr;
      SV_TRY(w.room((m + 7) / 8, bits));
      std::memset(bits, 0, (m + 7) / 8);
      for (std::size_t i = 0; i < m; ++i) {
        const uint64_t p = placed[j0 + i];
        const uint8_t* v = valid[p >> kBlockShift];
        if (v && v[p & kRowMask] == 0) bits[i / 8] |= uint8_t(1u << (i % 8));
      }
      w.put_room("nulls", (m + 7) / 8);
    }
  }
  SV_TRY(w.put_value<uint64_t>("col_len", n));
  SV_TRY(w.put_value<uint32_t>("record_crc", w.crc()));
  return w.flush();
}

// Writes every run at once, each gathering its rows straight from the
// frame's blocks into its file (no run is held in memory): one task per
// column of each run. `orders` hold each run's frame positions and are
// replaced by their (block, row) form.
Status write_runs_in_place(const Frame& frame, std::vector<Buffer<uint64_t>>& orders,
                           const std::vector<uint64_t>& run_begin, const std::vector<std::string>& paths,
                           std::size_t key_column, bool descending, std::vector<Run>& runs) {
  const Schema& schema = *frame.schema;
  const std::size_t ncols = schema.column_types.size();
  const std::size_t nruns = orders.size();
  std::vector<uint64_t> starts;
  uint64_t at_row = 0;
  for (const Block& b : frame.blocks) {
    starts.push_back(at_row);
    at_row += b.rows;
  }
  const std::string text = schema_json(schema);
  if (ncols > UINT32_MAX || text.size() > UINT32_MAX)
    return make_error(ErrorKind::Unsupported, "schema too large for a spill file");
  const uint64_t header_len = 4 + 4 + 8 + 4 + text.size() + 4;
  // Each record's size: its text bytes and whether a row of it is NULL
  // follow from the run's range of frame rows alone.
  std::vector<RunRecord> recs(nruns * ncols);
  std::vector<Status> status(nruns * ncols);
  parallel_each(nruns * ncols, [&](std::size_t t) {
    const std::size_t r = t / ncols, c = t % ncols;
    const ColumnType type = schema.column_types[c];
    const uint64_t begin = run_begin[r], end = begin + orders[r].size();
    RunRecord& rec = recs[t];
    for (std::size_t b = 0; b < frame.blocks.size(); ++b) {
      const uint64_t b0 = starts[b], b1 = b0 + frame.blocks[b].rows;
      const uint64_t lo = std::max(b0, begin), hi = std::min(b1, end);
      if (lo >= hi) continue;
      const Column& col = frame.blocks[b].columns[c];
      if (type.is_variable()) rec.data_len += (*col.offsets)[hi - b0] - (*col.offsets)[lo - b0];
      else rec.data_len += (hi - lo) * (type.is_boolean() ? 1 : 8);
      if (col.validity && !rec.has_nulls)
        rec.has_nulls = std::memchr(col.validity->data() + (lo - b0), 0, hi - lo) != nullptr;
    }
    const uint64_t n = end - begin;
    rec.size = 3 + 8 + rec.data_len + 8 + 4;
    if (type.is_variable()) rec.size += 8 + (n + 1) * 4;
    if (rec.has_nulls) rec.size += 8 + (n + 7) / 8;
  });
  for (std::size_t r = 0; r < nruns; ++r) {
    uint64_t at = header_len;
    for (std::size_t c = 0; c < ncols; ++c) {
      RunRecord& rec = recs[r * ncols + c];
      // Refused as the row gather refuses a run's texts past 4 GiB.
      if (schema.column_types[c].is_variable() && rec.data_len > UINT32_MAX)
        return make_error(fmt::format("Column text exceeds 4 GiB in one block ({} bytes)", rec.data_len));
      rec.at = at;
      at += rec.size;
    }
  }
  // Each long run's place of every row, found before its positions change form.
  std::vector<Buffer<uint32_t>> place(nruns);
  for (std::size_t r = 0; r < nruns; ++r) {
    const uint64_t n = orders[r].size();
    if (n < kScatterRows || n > UINT32_MAX) continue;
    place[r].resize(n);
    advise_huge_pages(place[r].data(), n * 4);
    const uint64_t* o = orders[r].data();
    uint32_t* p = place[r].data();
    const uint64_t begin = run_begin[r];
    parallel_for(n, kRowGrain, [&](std::size_t s, std::size_t e) {
      for (std::size_t j = s; j < e; ++j) p[o[j] - begin] = static_cast<uint32_t>(j);
    });
  }
  to_block_rows(frame, starts, orders);
  struct Fd {
    int fd = -1;
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
  };
  std::vector<Fd> fds(nruns);
  std::vector<uint32_t> header_crc(nruns);
  for (std::size_t r = 0; r < nruns; ++r) {
    fds[r].fd = ::open(paths[r].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fds[r].fd < 0) return make_error(ErrorKind::Io, fmt::format("spill create: {}", os_error_text(errno)));
    PosWriter w(fds[r].fd, 0, 0);
    SV_TRY(w.put("magic", kSpillMagic, 4));
    SV_TRY(w.put_value<uint32_t>("ncols", static_cast<uint32_t>(ncols)));
    SV_TRY(w.put_value<uint64_t>("nrows", orders[r].size()));
    SV_TRY(w.put_value<uint32_t>("schema_len", static_cast<uint32_t>(text.size())));
    SV_TRY(w.put("schema", text.data(), text.size()));
    header_crc[r] = w.crc();
    SV_TRY(w.put_value<uint32_t>("header_crc", header_crc[r]));
    SV_TRY(w.flush());
  }
  // The text columns first: they take the longest.
  std::vector<std::size_t> tasks;
  for (int pass = 0; pass < 2; ++pass)
    for (std::size_t c = 0; c < ncols; ++c)
      if (schema.column_types[c].is_variable() == (pass == 0))
        for (std::size_t r = 0; r < nruns; ++r) tasks.push_back(r * ncols + c);
  parallel_each(tasks.size(), [&](std::size_t i) {
    const std::size_t t = tasks[i], r = t / ncols, c = t % ncols;
    KeyImages keys;
    if (c == key_column) {
      keys.out = runs[r].keys.data();
      keys.rows = runs[r].keys.size();
      keys.f64 = schema.column_types[c].tag == TypeTag::Float64;
      keys.flip = descending ? ~uint64_t{0} : 0;
    }
    RunScatter scatter;
    if (!place[r].empty()) {
      scatter.place = place[r].data();
      scatter.begin = run_begin[r];
      scatter.starts = &starts;
    }
    status[t] = write_run_record(fds[r].fd, frame, c, orders[r].span(), recs[t], header_crc[r], keys, scatter);
  });
  for (auto& st : status)
    if (!st.ok()) return st.take_error();
  for (std::size_t r = 0; r < nruns; ++r) {
    const int fd = std::exchange(fds[r].fd, -1);
    if (::close(fd) != 0) return make_error(ErrorKind::Io, fmt::format("flush: {}", os_error_text(errno)));
  }
  return ok_status();
}

// Writes the runs one at a time: each gathered into memory by the row
// gather, then written by the spill writer on its own thread while the next
// is gathered (at most two runs held).
Status gather_and_write_runs(const Frame& frame, std::vector<Buffer<uint64_t>>& orders,
                             const std::vector<std::string>& paths) {
  std::future<Status> writing;
  Frame in_flight;
  auto finish_write = [&]() -> Status {
    if (!writing.valid()) return ok_status();
    Status st = writing.get();
    in_flight = Frame{};
    return st;
  };
  for (std::size_t i = 0; i < orders.size(); ++i) {
    auto sorted = take_rows(frame, orders[i]);
    orders[i] = Buffer<uint64_t>();
    if (!sorted.ok()) {
      (void)finish_write();
      return sorted.take_error();
    }
    SV_TRY(finish_write());
    in_flight = std::move(sorted).value();
    writing = std::async(std::launch::async, [&in_flight, path = paths[i]]() -> Status {
      auto size = write_spill_file(in_flight, path);
      if (!size.ok()) return size.take_error();
      return ok_status();
    });
  }
  return finish_write();
}

// How many rows of each run the first `t` rows of the merged order take. The
// merged order is (key, run, position): equal keys come from lower runs
// first, so the merge is stable when the runs are stable and in row order.
void split_at(const std::vector<Run>& runs, uint64_t t, uint64_t* taken) {
  const std::size_t k = runs.size();
  if (t == 0) {
    std::fill(taken, taken + k, 0);
    return;
  }
  uint64_t all = 0;
  for (const Run& r : runs) all += r.keys.size();
  if (t >= all) {
    for (std::size_t i = 0; i < k; ++i) taken[i] = runs[i].keys.size();
    return;
  }
  auto count_le = [&](uint64_t key) {
    uint64_t c = 0;
    for (const Run& r : runs) c += std::upper_bound(r.keys.begin(), r.keys.end(), key) - r.keys.begin();
    return c;
  };
  // The smallest key with at least t rows at or below it.
  uint64_t lo = 0, hi = UINT64_MAX;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (count_le(mid) >= t) hi = mid;
    else lo = mid + 1;
  }
  uint64_t left = t;
  for (std::size_t i = 0; i < k; ++i) left -= std::lower_bound(runs[i].keys.begin(), runs[i].keys.end(), lo) - runs[i].keys.begin();
  for (std::size_t i = 0; i < k; ++i) {
    const auto& keys = runs[i].keys;
    const uint64_t below = std::lower_bound(keys.begin(), keys.end(), lo) - keys.begin();
    const uint64_t equal = (std::upper_bound(keys.begin(), keys.end(), lo) - keys.begin()) - below;
    const uint64_t take = std::min(equal, left);
    taken[i] = below + take;
    left -= take;
  }
}

// A stretch of the result: rows [at, at + rows) taken from the runs either
// by merging their keys between two cuts, or as one run's NULL rows
// [from, from + rows) in order.
struct Segment {
  uint64_t at = 0, rows = 0;
  std::size_t slice = 0;  // merged: the slice between cut[slice] and cut[slice + 1]
  bool merged = false;
  uint32_t run = 0;       // NULL rows: the run and its first row
  uint64_t from = 0;
};

// Rows a segment hands out at a time: their (run, row) pairs stay in cache
// while every column copies them.
constexpr std::size_t kMergeBatch = std::size_t{1} << 11;
// NULL rows per segment.
constexpr uint64_t kNullSegmentRows = uint64_t{1} << 16;

// A tournament over the runs' next keys between two cuts: each inner node
// of a complete binary tree keeps the loser of the match played there, so
// taking the smallest (key, run) and refilling from its run replays one path
// of about log2(k) matches. A run that has given all its rows plays with the
// greatest key and a tie rank above every live run, and is never taken while
// rows remain.
class RunTournament {
 public:
  RunTournament(const std::vector<Run>& runs, const uint64_t* from, const uint64_t* to)
      : runs_(runs), pos_(from, from + runs.size()), end_(to, to + runs.size()) {
    const std::size_t k = runs.size();
    width_ = 1;
    while (width_ < k) width_ *= 2;
    key_.assign(width_, UINT64_MAX);
    rank_.resize(width_);
    loser_.assign(width_, 0);
    for (std::size_t i = 0; i < width_; ++i) refill(static_cast<uint32_t>(i));
    std::vector<uint32_t> winner(2 * width_);
    for (std::size_t i = 0; i < width_; ++i) winner[width_ + i] = static_cast<uint32_t>(i);
    for (std::size_t i = width_ - 1; i >= 1; --i) {
      const uint32_t a = winner[2 * i], b = winner[2 * i + 1];
      const bool a_first = before(a, b);
      winner[i] = a_first ? a : b;
      loser_[i] = a_first ? b : a;
    }
    top_ = winner[1];
  }

  // The run holding the smallest next key and that row's position in it;
  // the run moves on to its next row.
  uint32_t take(uint64_t& row) {
    const uint32_t run = top_;
    row = pos_[run]++;
    refill(run);
    uint32_t cur = run;
    for (std::size_t node = (width_ + run) / 2; node >= 1; node /= 2) {
      const uint32_t other = loser_[node];
      if (before(other, cur)) {
        loser_[node] = cur;
        cur = other;
      }
    }
    top_ = cur;
    return run;
  }

 private:
  bool before(uint32_t a, uint32_t b) const { return key_[a] != key_[b] ? key_[a] < key_[b] : rank_[a] < rank_[b]; }
  void refill(uint32_t i) {
    if (i < runs_.size() && pos_[i] < end_[i]) {
      key_[i] = runs_[i].keys[pos_[i]];
      rank_[i] = i;
    } else {
      key_[i] = UINT64_MAX;
      rank_[i] = static_cast<uint32_t>(width_ + i);
    }
  }
  const std::vector<Run>& runs_;
  std::vector<uint64_t> pos_, end_;
  std::size_t width_ = 1;
  std::vector<uint64_t> key_;
  std::vector<uint32_t> rank_, loser_;
  uint32_t top_ = 0;
};

// The stretches of a merge: the merged rows cut into slices of about equal
// size (cut[p] holds each run's first row of slice p), then the runs' NULL
// rows, run after run.
struct MergePlan {
  std::size_t k = 0;           // runs
  uint64_t n = 0;              // all rows
  std::vector<Buffer<uint64_t>> cut;
  std::vector<Segment> segs;
};

MergePlan plan_merge(const std::vector<Run>& runs, const std::vector<uint64_t>& run_rows,
                     const std::vector<uint64_t>& run_valued) {
  const std::size_t k = runs.size();
  MergePlan plan;
  plan.k = k;
  uint64_t valued = 0;  // rows holding a key
  for (std::size_t i = 0; i < k; ++i) {
    valued += run_valued[i];
    plan.n += run_rows[i];
  }
  // Each cut costs a search over every run: many runs mean fewer slices.
  const std::size_t parts =
      static_cast<std::size_t>(std::clamp<uint64_t>(valued / (std::max<uint64_t>(k, 64) * 1024), 1, 256));
  std::vector<Buffer<uint64_t>>& cut = plan.cut;
  cut.resize(parts + 1);
  parallel_each(parts + 1, [&](std::size_t p) {
    cut[p].resize(k);
    split_at(runs, valued * p / parts, cut[p].data());
  });
  std::vector<Segment>& segs = plan.segs;
  for (std::size_t p = 0; p < parts; ++p) {
    Segment s;
    s.at = valued * p / parts;
    s.rows = valued * (p + 1) / parts - s.at;
    s.slice = p;
    s.merged = true;
    segs.push_back(s);
  }
  // The NULL rows follow, run after run, each run's in its order: frame order.
  for (uint64_t i = 0, at = valued; i < k; ++i) {
    for (uint64_t from = run_valued[i]; from < run_rows[i]; from += kNullSegmentRows) {
      Segment s;
      s.at = at;
      s.rows = std::min(kNullSegmentRows, run_rows[i] - from);
      s.run = static_cast<uint32_t>(i);
      s.from = from;
      segs.push_back(s);
      at += s.rows;
    }
  }
  return plan;
}

// The merged block's columns of plan.n rows, allocated: where each
// segment's text bytes begin, per text column (text_at), and which columns
// have NULL flags in some run (has_nulls). Error "text column '{}' holds more
// than 4 GiB".
Status size_merged_columns(const std::vector<SpillView>& views, const Schema& schema, const MergePlan& plan,
                           Block& block, std::vector<std::vector<uint64_t>>& text_at, std::vector<uint8_t>& has_nulls) {
  const std::size_t k = plan.k, ncols = schema.column_types.size();
  const uint64_t n = plan.n;
  const std::vector<Buffer<uint64_t>>& cut = plan.cut;
  const std::vector<Segment>& segs = plan.segs;
  auto offset_at = [&](std::size_t c, std::size_t r, uint64_t i) {
    uint32_t o;
    std::memcpy(&o, views[r].offsets(c) + i * 4, 4);
    return o;
  };
  text_at.assign(ncols, {});
  has_nulls.assign(ncols, 0);
  for (std::size_t c = 0; c < ncols; ++c) {
    const ColumnType type = schema.column_types[c];
    Column& col = block.columns[c];
    col = Column(type);
    col.len = n;
    for (std::size_t v = 0; v < k; ++v) has_nulls[c] = has_nulls[c] || views[v].nulls(c);
    if (type.is_variable()) {
      std::vector<uint64_t>& at = text_at[c];
      at.assign(segs.size() + 1, 0);
      for (std::size_t s = 0; s < segs.size(); ++s) {
        const Segment& g = segs[s];
        uint64_t bytes = 0;
        if (g.merged) {
          for (std::size_t r = 0; r < k; ++r)
            bytes += offset_at(c, r, cut[g.slice + 1][r]) - offset_at(c, r, cut[g.slice][r]);
        } else {
          bytes = offset_at(c, g.run, g.from + g.rows) - offset_at(c, g.run, g.from);
        }
        at[s + 1] = at[s] + bytes;
      }
      if (at.back() > UINT32_MAX)
        return make_error(ErrorKind::Unsupported,
                          fmt::format("text column '{}' holds more than 4 GiB", schema.column_names[c]));
      col.offsets.emplace(n + 1);
      advise_huge_pages(col.offsets->data(), col.offsets->size_bytes());
      (*col.offsets)[0] = 0;
      col.data.resize(at.back());
    } else {
      col.data.resize(type.is_boolean() ? n : n * 8);
    }
    advise_huge_pages(col.data.data(), col.data.size());
    if (has_nulls[c]) col.validity.emplace(n);
  }
  return ok_status();
}

// Merges the runs' keys (their rows holding a value) and gathers every
// column of the merged rows, then of the runs' NULL rows, straight from the
// mapped runs into the result. The work is cut into slices of the merged
// order, each a k-way merge by a tournament whose rows are copied as they
// come, so no order of the whole result is ever held.
Result<Frame> merge_runs(const std::vector<SpillView>& views, const std::vector<Run>& runs,
                         const std::vector<uint64_t>& run_rows, const std::vector<uint64_t>& run_valued,
                         const SchemaPtr& shared) {
  const Schema& schema = *shared;
  const std::size_t k = runs.size();
  const MergePlan plan = plan_merge(runs, run_rows, run_valued);
  const std::vector<Buffer<uint64_t>>& cut = plan.cut;
  const std::vector<Segment>& segs = plan.segs;
  const std::size_t ncols = schema.column_types.size();
  // Each column's buffers in every run, column by column: the copy loops
  // index them by run.
  std::vector<const uint8_t*> run_data(ncols * k), run_offsets(ncols * k), run_nulls(ncols * k);
  for (std::size_t c = 0; c < ncols; ++c)
    for (std::size_t r = 0; r < k; ++r) {
      run_data[c * k + r] = views[r].data(c);
      run_offsets[c * k + r] = views[r].offsets(c);
      run_nulls[c * k + r] = views[r].nulls(c);
    }
  Block block;
  block.rows = plan.n;
  block.column_names = schema.column_names;
  block.columns.resize(ncols);
  std::vector<std::vector<uint64_t>> text_at;
  std::vector<uint8_t> has_nulls;
  SV_TRY(size_merged_columns(views, schema, plan, block, text_at, has_nulls));
  std::vector<std::atomic<uint8_t>> some_null(ncols);
  for (auto& s : some_null) s.store(0, std::memory_order_relaxed);
  parallel_each(segs.size(), [&](std::size_t s) {
    const Segment& g = segs[s];
    uint32_t br[kMergeBatch];
    uint64_t bp[kMergeBatch];
    std::optional<RunTournament> tour;
    if (g.merged) tour.emplace(runs, cut[g.slice].data(), cut[g.slice + 1].data());
    std::vector<uint64_t> text_next(ncols);
    for (std::size_t c = 0; c < ncols; ++c)
      if (!text_at[c].empty()) text_next[c] = text_at[c][s];
    for (uint64_t done = 0; done < g.rows;) {
      const std::size_t m = static_cast<std::size_t>(std::min<uint64_t>(kMergeBatch, g.rows - done));
      if (g.merged) {
        for (std::size_t i = 0; i < m; ++i) br[i] = tour->take(bp[i]);
      } else {
        for (std::size_t i = 0; i < m; ++i) {
          br[i] = g.run;
          bp[i] = g.from + done + i;
        }
      }
      const uint64_t at = g.at + done;
      for (std::size_t c = 0; c < ncols; ++c) {
        const ColumnType type = schema.column_types[c];
        Column& col = block.columns[c];
        const uint8_t* const* data = run_data.data() + c * k;
        if (type.is_variable()) {
          const uint8_t* const* offs = run_offsets.data() + c * k;
          uint8_t* out = col.data.data();
          uint32_t* o = col.offsets->data() + at + 1;
          uint64_t t = text_next[c];
          // A short text moves as one 16-byte copy while that stays inside
          // this segment's bytes (the bytes past it are overwritten by the
          // next text); a run file holds at least 16 bytes past its texts
          // (the offsets' count and two offsets).
          const uint64_t seg_end = text_at[c][s + 1];
          for (std::size_t i = 0; i < m; ++i) {
            uint32_t span[2];
            std::memcpy(span, offs[br[i]] + bp[i] * 4, 8);
            const uint32_t len = span[1] - span[0];
            if (len <= 16 && t + 16 <= seg_end) std::memcpy(out + t, data[br[i]] + span[0], 16);
            else if (len != 0) std::memcpy(out + t, data[br[i]] + span[0], len);
            t += len;
            o[i] = static_cast<uint32_t>(t);
          }
          text_next[c] = t;
        } else if (type.is_boolean()) {
          uint8_t* out = col.data.data() + at;
          for (std::size_t i = 0; i < m; ++i) out[i] = data[br[i]][bp[i]] != 0;
        } else {
          uint8_t* out = col.data.data() + at * 8;
          for (std::size_t i = 0; i < m; ++i) std::memcpy(out + i * 8, data[br[i]] + bp[i] * 8, 8);
        }
        if (has_nulls[c]) {
          const uint8_t* const* nulls = run_nulls.data() + c * k;
          uint8_t* valid = col.validity->data() + at;
          bool here = false;
          for (std::size_t i = 0; i < m; ++i) {
            const uint8_t* bits = nulls[br[i]];
            valid[i] = !(bits && ((bits[bp[i] / 8] >> (bp[i] % 8)) & 1));
            here = here || !valid[i];
          }
          if (here) some_null[c].store(1, std::memory_order_relaxed);
        }
      }
      done += m;
    }
  });
  for (std::size_t c = 0; c < ncols; ++c)
    if (has_nulls[c] && !some_null[c].load()) block.columns[c].validity.reset();
  Frame out;
  out.schema = shared;
  SV_TRY(add_block(out, std::move(block)));
  return out;
}

}  // namespace

Result<Frame> external_sort(const Frame& frame, std::string_view column, bool ascending, const SpillOptions& options) {
  if (frame.total_rows == 0) return make_error(ErrorKind::InvalidInput, "Empty manager");
  const Schema& schema = *frame.schema;
  auto idx = schema.find(column);
  if (!idx || *idx >= schema.column_types.size())
    return make_error(ErrorKind::NotFound, fmt::format("Column '{}' not found", column));
  const ColumnType t = schema.column_types[*idx];
  if (t.tag != TypeTag::Int64 && t.tag != TypeTag::Float64)
    return make_error(ErrorKind::Type, fmt::format("external_sort requires Float64 or Int64, got {}", type_name(t)));
  const uint64_t chunk = options.chunk();
  const bool descending = !ascending;
  if (chunk >= frame.total_rows) {
    Buffer<uint64_t> order = argsort_column(frame, *idx, descending);
    return take_rows(frame, order);
  }

  SV_ASSIGN(ScratchDir dir, ScratchDir::create(options.scratch_root));
  const std::size_t nchunks = static_cast<std::size_t>((frame.total_rows + chunk - 1) / chunk);
  // Each run's rows and how many of them hold a value (they come first).
  std::vector<uint64_t> run_rows(nchunks), run_valued(nchunks);
  // Every chunk's keys are sorted first, the chunks side by side: a run's
  // order (frame positions) and its sorted keys are 16 bytes a row and no
  // row of the frame is copied. The keys stay for the merge; a run written
  // in place takes its sorted keys from the key column's values as that
  // column is written.
  const bool in_place = runs_gather_in_place(frame);
  std::vector<Run> runs(nchunks);
  std::vector<Buffer<uint64_t>> orders(nchunks);
  parallel_each(nchunks, [&](std::size_t i) {
    const uint64_t offset = i * chunk;
    const uint64_t n = std::min(chunk, frame.total_rows - offset);
    Buffer<uint64_t> keys = chunk_keys(frame, *idx, t, descending, offset, n);
    const ByteBuffer valid = sort_key_validity(frame, *idx, offset, n);
    uint64_t valued = n;
    if (!valid.empty()) valued = static_cast<uint64_t>(std::count(valid.begin(), valid.end(), uint8_t{1}));
    Buffer<uint64_t> unsorted;
    if (!in_place) {
      unsorted.resize(n);
      parallel_for(n, kRowGrain, [&](std::size_t s, std::size_t e) {
        std::memcpy(unsorted.data() + s, keys.data() + s, (e - s) * 8);
      });
    }
    Buffer<uint64_t> order = argsort_u64_keys_nulls_last(keys, valid.span());
    keys = Buffer<uint64_t>();
    Buffer<uint64_t>& sorted = runs[i].keys;
    sorted.resize(valued);
    uint64_t* o = order.data();
    parallel_for(n, kRowGrain, [&](std::size_t s, std::size_t e) {
      if (!in_place)
        for (std::size_t j = s; j < std::min<std::size_t>(e, valued); ++j) sorted[j] = unsorted[o[j]];
      for (std::size_t j = s; j < e; ++j) o[j] += offset;
    });
    run_rows[i] = n;
    run_valued[i] = valued;
    orders[i] = std::move(order);
  });
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < nchunks; ++i) paths.push_back(dir.file(fmt::format("run-{}.sns", i)));
  if (in_place) {
    std::vector<uint64_t> run_begin(nchunks);
    for (std::size_t i = 0; i < nchunks; ++i) run_begin[i] = i * chunk;
    SV_TRY(write_runs_in_place(frame, orders, run_begin, paths, *idx, descending, runs));
    orders.clear();
  } else {
    SV_TRY(gather_and_write_runs(frame, orders, paths));
  }
  // The runs are mapped and read in place: their keys merged, then every
  // column gathered once into the result.
  std::vector<std::optional<Result<SpillView>>> opened(paths.size());
  parallel_each(paths.size(), [&](std::size_t i) { opened[i].emplace(SpillView::open(paths[i])); });
  std::vector<SpillView> views;
  uint64_t held = 0;
  for (std::size_t i = 0; i < opened.size(); ++i) {
    auto& v = opened[i];
    if (!v->ok()) return v->take_error();
    views.push_back(std::move(*v).value());
    if (views.back().rows() != run_rows[i])
      return make_error(ErrorKind::Internal, "the sorted runs do not hold the frame's rows");
    const Schema& got = *views.back().schema();
    if (got.column_names != schema.column_names || got.column_types.size() != schema.column_types.size())
      return make_error(ErrorKind::Internal, "a sorted run does not hold the frame's columns");
    for (std::size_t c = 0; c < schema.column_types.size(); ++c)
      if (!(got.column_types[c] == schema.column_types[c]))
        return make_error(ErrorKind::Internal, "a sorted run does not hold the frame's columns");
    held += views.back().rows();
  }
  opened.clear();
  if (held != frame.total_rows) return make_error(ErrorKind::Internal, "the sorted runs do not hold the frame's rows");
  // The rows holding a value are merged by key; the NULL rows follow.
  auto merged = merge_runs(views, runs, run_rows, run_valued, frame.schema);
  // The runs are let go side by side: each unmapped and its file removed
  // (freeing its cached pages), so the directory's removal finds it empty.
  parallel_each(views.size(), [&](std::size_t i) {
    { SpillView gone = std::move(views[i]); }
    ::unlink(paths[i].c_str());
  });
  return merged;
}

}  // namespace sorvan
