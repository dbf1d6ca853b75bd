// The native road of a lazy scan: an SRVN file read row group by row group,
// only the columns the plan needs (see execute.h).
#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/base/parallel.h"
#include "engine/formats/srvn/reader.h"
#include "engine/frame/schema.h"
#include "engine/plan/execute.h"
#include "engine/plan/scan_parts.h"

namespace sorvan {

using plan_detail::Resolved;
using plan_detail::append_limited;
using plan_detail::combined_mask;
using plan_detail::count_ones;
using plan_detail::keep_rows;
using plan_detail::resolve;
using plan_detail::spread;

namespace plan_detail {

Result<Frame> collect_native(const LazyFrame& plan) {
  auto opened = open_srvn_file(plan.path);
  if (!opened) {
    Error e = opened.take_error();
    return make_error(e.kind, fmt::format("SRVN open '{}': {}", plan.path, e.message));
  }
  return lazy_collect_srvn(plan, *opened);
}

}  // namespace plan_detail

namespace {

// ---------------------------------------------------------------- filtered native groups

// Rows decoded at a time by a filtered scan: the pieces stay in cache and
// the filter kernels run each piece on the calling thread.
constexpr uint64_t kScanPiece = uint64_t{1} << 13;

// The rows `sel` (ascending) of a group, appended piece by piece: `piece`
// holds the group's rows [row0, row0 + piece.len).
struct Gatherer {
  const Buffer<uint32_t>* sel = nullptr;
  std::size_t at = 0;  // next entry of sel
  Column out;

  void start(ColumnType type, bool nullable, std::size_t kept) {
    out = Column(type);
    out.len = kept;
    out.data.resize(kept * (type.is_boolean() ? 1 : 8));
    if (nullable) out.validity.emplace(kept);
    at = 0;
  }
  void take(const Column& piece, uint64_t row0) {
    const uint32_t* s = sel->data();
    const std::size_t n = sel->size();
    const uint64_t end = row0 + piece.len;
    const std::size_t w = piece.dtype.is_boolean() ? 1 : 8;
    const uint8_t* src = piece.data.data();
    uint8_t* dst = out.data.data();
    const uint8_t* marks = piece.validity ? piece.validity->data() : nullptr;
    uint8_t* out_marks = out.validity ? out.validity->data() : nullptr;
    for (; at < n && s[at] < end; ++at) {
      const uint64_t r = s[at] - row0;
      if (w == 8) std::memcpy(dst + at * 8, src + r * 8, 8);
      else dst[at] = src[r];
      if (out_marks) out_marks[at] = marks ? marks[r] : uint8_t{1};
    }
  }
};

// The rows `sel` of a decoded text column.
Column gather_text(const Column& c, const Buffer<uint32_t>& sel) {
  Column out(c.dtype);
  out.len = sel.size();
  Buffer<uint32_t> offs;
  offs.reserve(sel.size() + 1);
  offs.push_back(0);
  const uint32_t* o = c.offsets->data();
  uint64_t bytes = 0;
  for (uint32_t r : sel) bytes += o[r + 1] - o[r];
  out.data.resize(bytes);
  uint64_t at = 0;
  for (uint32_t r : sel) {
    const uint32_t n = o[r + 1] - o[r];
    if (n) std::memcpy(out.data.data() + at, c.data.data() + o[r], n);
    at += n;
    offs.push_back(static_cast<uint32_t>(at));
  }
  out.offsets.emplace(std::move(offs));
  if (c.validity) {
    out.validity.emplace(sel.size());
    for (std::size_t k = 0; k < sel.size(); ++k) (*out.validity)[k] = (*c.validity)[sel[k]];
  }
  return out;
}

// Work that reads streams a slice at a time. A filtered scan's work items
// (a group's filter columns, then each later column of the group) are
// sequential streams of some ten milliseconds each; run whole, the last few
// leave most threads idle while one or two finish. Here a thread runs one
// slice of an item, then takes the item with the most work still ahead of
// it: its own rows left plus the rows of the items that wait for it (an
// item may move between threads from slice to slice), so the items end
// close together. Items are opened in the order they were added, no more
// than `cap` at a time (each holds a stream's state and a piece of its
// bytes).
class SliceQueue {
 public:
  // One slice: reads some of the item, lowers `left` (the rows it has still
  // to read, an estimate) and returns true once the item is done.
  using Step = std::function<bool(uint64_t& left)>;

  explicit SliceQueue(std::size_t cap) : cap_(std::max<std::size_t>(cap, 1)), width_(pool_width()) {}

  // Adds an item (from any thread, a step included) whose work is followed
  // by `tail` rows of other work that can only start once it is done.
  void add(uint64_t left, uint64_t tail, Step step) {
    std::lock_guard<std::mutex> lock(mu_);
    pending_.push_back(std::make_unique<Item>(Item{left, tail, seq_++, std::move(step)}));
    wake();
  }
  // Runs every item, those added meanwhile included.
  void run() { tasks_.wait(); }

 private:
  struct Item {
    uint64_t left;
    uint64_t tail;
    uint64_t seq;
    Step step;
    uint64_t rank() const { return left + tail; }
  };

  // Under the lock: the next item to run, or null when none is free. The
  // item with the most work before the end, its own and what waits on it
  // (ties: the earlier added); an item not yet open only while fewer than
  // the cap are.
  std::unique_ptr<Item> pick() {
    auto most = std::max_element(ready_.begin(), ready_.end(), [](const auto& x, const auto& y) {
      return x->rank() < y->rank() || (x->rank() == y->rank() && x->seq > y->seq);
    });
    const bool can_open = open_ < cap_ && next_ < pending_.size();
    if (can_open && (most == ready_.end() || pending_[next_]->rank() >= (*most)->rank())) {
      ++open_;
      return std::move(pending_[next_++]);
    }
    if (most == ready_.end()) return nullptr;
    std::unique_ptr<Item> it = std::move(*most);
    *most = std::move(ready_.back());
    ready_.pop_back();
    return it;
  }
  std::size_t runnable() const {
    return ready_.size() + std::min(pending_.size() - next_, cap_ - std::min(cap_, open_));
  }
  // Under the lock: one more thread when there is work no thread will take.
  void wake() {
    if (active_ < width_ && runnable() > 0) {
      ++active_;
      tasks_.run([this] { work(); });
    }
  }
  void work() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      std::unique_ptr<Item> it = pick();
      if (!it) break;
      wake();
      lock.unlock();
      const bool done = it->step(it->left);
      lock.lock();
      if (done) --open_;
      else ready_.push_back(std::move(it));
    }
    --active_;
  }

  const std::size_t cap_, width_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Item>> pending_;  // opened from `next_` on
  std::size_t next_ = 0;
  std::vector<std::unique_ptr<Item>> ready_;    // open, waiting for a thread
  std::size_t open_ = 0, active_ = 0;
  uint64_t seq_ = 0;
  TaskGroup tasks_;
};

// Streams a filtered scan keeps open at once (about 1 MB each: a
// decompression window and a piece of the stream's bytes).
constexpr std::size_t kOpenStreams = 24;

// Pieces a scan reads in one slice of a stream (about a quarter of a
// million-row group).
constexpr uint64_t kSlicePieces = 32;

// What a filtered scan does with each row group.
struct FilteredScan {
  const LazyFrame& plan;
  const SrvnFile& file;
  const Schema& schema;
  const Resolved& r;
  std::vector<std::size_t> filter_cols;  // distinct filter columns, first use order
  std::function<Error(Error)> read_error;
  SrvnStaging& staging;

  // Chunk `c` of group `g` staged for its job, errors worded for the scan.
  Result<SrvnStaging::Chunk> stage(const GroupRef& g, std::size_t c) const {
    auto staged = staging.stage(g.chunks[c]);
    if (!staged.ok()) return read_error(staged.take_error());
    return staged;
  }
  // A staged chunk decoded whole, errors worded for the scan.
  Result<Column> decode(const SrvnStaging::Chunk& chunk, const GroupRef& g, std::size_t c) const {
    auto col = decode_srvn_chunk(chunk.ref(), schema.column_types[c], g.rows, schema.column_names[c]);
    if (!col.ok()) return read_error(col.take_error());
    return col;
  }

  // The pieces of column `c` of group `g`: read piece by piece from the
  // file; should the piece reader refuse the chunk, the whole-chunk decoder
  // reads it and the pieces are cut from its column (so a chunk that decoder
  // reads is never refused, and errors are worded as it words them).
  struct Pieces {
    const FilteredScan& scan;
    const GroupRef& g;
    std::size_t c;
    bool opened = false;
    SrvnChunkReader reader;
    std::optional<Column> whole;
    uint64_t pos = 0;

    Pieces(const FilteredScan& s, const GroupRef& group, std::size_t column) : scan(s), g(group), c(column) {}

    Result<uint64_t> next(uint64_t max_rows, Column& piece) {
      if (!whole) {
        Status st = ok_status();
        if (!opened) {
          opened = true;
          st = reader.open_in_file(scan.file, g.chunks[c], scan.schema.column_types[c], g.rows,
                                   scan.schema.column_names[c]);
        }
        if (st.ok()) {
          auto got = reader.next(max_rows, piece);
          if (got.ok()) {
            pos += *got;
            return got;
          }
        }
        SV_ASSIGN(SrvnStaging::Chunk chunk, scan.stage(g, c));
        SV_ASSIGN(whole, scan.decode(chunk, g, c));
      }
      const uint64_t n = std::min(max_rows, whole->len - std::min(whole->len, pos));
      const uint64_t w = whole->dtype.is_boolean() ? 1 : 8;
      piece.dtype = whole->dtype;
      piece.offsets.reset();
      piece.len = n;
      piece.data.resize(n * w);
      if (n) std::memcpy(piece.data.data(), whole->data.data() + pos * w, n * w);
      if (whole->validity) {
        if (!piece.validity) piece.validity.emplace();
        piece.validity->resize(n);
        if (n) std::memcpy(piece.validity->data(), whole->validity->data() + pos, n);
      } else {
        piece.validity.reset();
      }
      pos += n;
      return n;
    }
  };

  // Whether the last filter column is also an output column: its kept
  // values are then taken while its pieces go by.
  bool keeps_last() const {
    return std::find(r.distinct_out.begin(), r.distinct_out.end(), filter_cols.back()) != r.distinct_out.end();
  }
  // The output columns read after the filters (all but a kept last filter
  // column), in output order.
  std::vector<std::size_t> later_columns() const {
    std::vector<std::size_t> todo;
    for (std::size_t i : r.distinct_out)
      if (!(keeps_last() && i == filter_cols.back())) todo.push_back(i);
    return todo;
  }

  struct Ahead;

  // One row group as its work leaves it: the kept row numbers (and the kept
  // values of a kept last filter column) from its filter columns, then each
  // later column's kept values.
  struct Group {
    const GroupRef* g = nullptr;
    Status filtered;
    Buffer<uint32_t> sel;
    uint64_t kept = 0;  // sel's size, kept once sel is freed
    Column kept_last;
    std::vector<Column> cols;     // by later_columns() position
    std::vector<Status> status;   // the same
    std::atomic<std::size_t> columns_left{0};
    // Read ahead (see Ahead): each later column's reader, and per column the
    // two parts (the filter, the column) still to finish before it gathers.
    std::vector<std::shared_ptr<Ahead>> ahead;
    std::unique_ptr<std::atomic<int>[]> parts_left;
  };

  // A later column of a group decoded whole by the whole-chunk decoder (the
  // one the piece readers fall back to, and the one a text column is read
  // with anyway) while the group's filter columns are still being read, for
  // a scan of so few groups that threads would otherwise wait for the
  // filters; once the group's kept rows are known, those rows are taken from
  // it. The column and its errors are those of reading it after the filter.
  struct Ahead {
    const FilteredScan& scan;
    const GroupRef& g;
    std::size_t c;
    Column whole;

    Ahead(const FilteredScan& scan_, const GroupRef& group, std::size_t column) : scan(scan_), g(group), c(column) {}

    // A fixed-width column decodes into a block of at least a quarter of a
    // large block rounded up to a whole one: the library's large-block cache
    // then hands the next scan the same pages, already mapped, instead of
    // clearing and faulting in fresh ones (the column is dropped once its
    // kept rows are taken).
    Status read() {
      SV_ASSIGN(SrvnStaging::Chunk chunk, scan.stage(g, c));
      const ColumnType t = scan.schema.column_types[c];
      srvn_reserve_reusable(chunk.ref(), t, g.rows, whole);
      Status st = decode_srvn_chunk_into(chunk.ref(), t, g.rows, scan.schema.column_names[c], whole);
      if (!st.ok()) return scan.read_error(st.take_error());
      return ok_status();
    }

    // The rows `sel` (ascending) of the column.
    Column kept(const Buffer<uint32_t>& sel) const {
      if (whole.dtype.is_variable()) return gather_text(whole, sel);
      Gatherer gather;
      gather.sel = &sel;
      gather.start(whole.dtype, g.chunks[c].validity != nullptr, sel.size());
      gather.take(whole, 0);
      return std::move(gather.out);
    }
  };

  // One of the two parts of a read-ahead column is done; the later one takes
  // the kept rows (when the filter kept some and the column read cleanly).
  static void ahead_part_done(Group& s, std::size_t k) {
    if (s.parts_left[k].fetch_sub(1) != 1) return;
    if (s.filtered.ok() && s.kept > 0 && s.status[k].ok()) s.cols[k] = s.ahead[k]->kept(s.sel);
    s.ahead[k].reset();
    // The last column done frees the row numbers.
    if (s.columns_left.fetch_sub(1) == 1) s.sel = Buffer<uint32_t>();
  }

  // The filter columns of a group read piece by piece into its kept row
  // numbers (none when no row passes), a slice at a time.
  struct Filtering {
    const FilteredScan& scan;
    Group& s;
    std::size_t fi = 0;  // filter column being read
    std::optional<Pieces> reader;
    Column piece;
    uint64_t row0 = 0;
    uint8_t any = 0;
    ByteBuffer group_mask;  // the AND of the filters of the columns read so far (all but the last)

    Filtering(const FilteredScan& scan_, Group& group) : scan(scan_), s(group) {}

    // Rows left to read, over all the filter columns.
    uint64_t left() const { return (scan.filter_cols.size() - fi) * s.g->rows - row0; }

    // Reads up to `pieces` pieces; true once done (the outcome in s.filtered).
    Result<bool> step(uint64_t pieces) {
      const GroupRef& g = *s.g;
      const uint64_t rows = g.rows;
      const std::size_t nf = scan.filter_cols.size();
      if (!reader) {
        if (rows > UINT32_MAX) return make_error(ErrorKind::Unsupported, "Row group too large for a filtered scan");
        if (nf > 1 && fi == 0) group_mask.resize(rows);
        const std::size_t c = scan.filter_cols[fi];
        reader.emplace(scan, g, c);
        piece = Column(scan.schema.column_types[c]);
        row0 = 0;
        any = 0;
        if (fi + 1 == nf && scan.keeps_last()) {
          s.kept_last = Column(scan.schema.column_types[c]);
          if (g.chunks[c].validity) s.kept_last.validity.emplace();
        }
      }
      const std::size_t c = scan.filter_cols[fi];
      const bool final_col = fi + 1 == nf;
      const bool gather_here = final_col && scan.keeps_last();
      const std::size_t w = scan.schema.column_types[c].is_boolean() ? 1 : 8;
      Buffer<uint32_t>& sel = s.sel;
      for (uint64_t k = 0; k < pieces; ++k) {
        SV_ASSIGN(uint64_t n, reader->next(kScanPiece, piece));
        if (n == 0) {
          s.kept_last.len = sel.size();
          reader.reset();
          ++fi;
          if (final_col) return true;
          if (!any) {
            sel.clear();
            return true;
          }
          return false;
        }
        // The AND of the filters on this column over the piece.
        std::optional<ByteBuffer> mask;
        for (std::size_t f = 0; f < scan.plan.filters.size(); ++f) {
          if (scan.r.filters[f] != c) continue;
          SV_ASSIGN(ByteBuffer m, lazy_filter_mask(piece, scan.plan.filters[f]));
          if (!mask) {
            mask = std::move(m);
          } else {
            for (uint64_t i = 0; i < n; ++i) (*mask)[i] &= m[i];
          }
        }
        uint8_t* pm = mask->data();
        uint8_t* gm = nf > 1 ? group_mask.data() + row0 : nullptr;
        if (fi > 0)
          for (uint64_t i = 0; i < n; ++i) pm[i] &= gm[i];
        if (!final_col) {
          uint8_t acc = 0;
          for (uint64_t i = 0; i < n; ++i) acc |= (gm[i] = pm[i]);
          any |= acc;
        } else {
          const std::size_t before = sel.size();
          for (uint64_t i = 0; i < n; ++i)
            if (pm[i]) sel.push_back(static_cast<uint32_t>(row0 + i));
          if (gather_here)
            for (std::size_t j = before; j < sel.size(); ++j) {
              const uint64_t rr = sel[j] - row0;
              s.kept_last.data.append(piece.data.data() + rr * w, w);
              if (s.kept_last.validity) s.kept_last.validity->push_back((*piece.validity)[rr]);
            }
        }
        row0 += n;
      }
      return false;
    }
  };

  // A later column of a group read piece by piece into just the group's kept
  // rows, a slice at a time (a text column is decoded whole in one slice).
  struct Reading {
    const FilteredScan& scan;
    const Group& s;
    std::size_t c;
    std::optional<Pieces> reader;
    Gatherer gather;
    Column piece;
    uint64_t row0 = 0;

    Reading(const FilteredScan& scan_, const Group& group, std::size_t column) : scan(scan_), s(group), c(column) {}

    uint64_t left() const { return s.g->rows - row0; }

    // Reads up to `pieces` pieces; the column once done.
    Result<std::optional<Column>> step(uint64_t pieces) {
      const GroupRef& g = *s.g;
      const ColumnType t = scan.schema.column_types[c];
      if (t.is_variable()) {
        SV_ASSIGN(SrvnStaging::Chunk chunk, scan.stage(g, c));
        SV_ASSIGN(Column full, scan.decode(chunk, g, c));
        return std::optional<Column>(gather_text(full, s.sel));
      }
      if (!reader) {
        reader.emplace(scan, g, c);
        gather.sel = &s.sel;
        gather.start(t, g.chunks[c].validity != nullptr, s.sel.size());
        piece = Column(t);
      }
      for (uint64_t k = 0; k < pieces; ++k) {
        SV_ASSIGN(uint64_t got, reader->next(kScanPiece, piece));
        if (got == 0) return std::optional<Column>(std::move(gather.out));
        // Pieces after the last kept row still go through the stream, so
        // that a damaged tail is met as the whole-chunk decoder meets it.
        if (gather.at < s.sel.size()) gather.take(piece, row0);
        row0 += got;
      }
      return std::optional<Column>();
    }
  };

  // The group's kept rows as a block of the distinct output columns, or
  // nullopt when no row passes; the group's first error (its filter columns'
  // before its later columns', those in output order).
  Result<std::optional<Block>> assemble(Group& s) const {
    if (!s.filtered.ok()) return s.filtered.take_error();
    if (s.kept == 0) return std::optional<Block>();
    for (auto& st : s.status)
      if (!st.ok()) return st.take_error();
    const std::vector<std::size_t> todo = later_columns();
    Block b;
    b.rows = s.kept;
    for (std::size_t i : r.distinct_out) {
      b.column_names.push_back(schema.column_names[i]);
      if (keeps_last() && i == filter_cols.back()) {
        b.columns.push_back(std::move(s.kept_last));
        continue;
      }
      const std::size_t k = static_cast<std::size_t>(std::find(todo.begin(), todo.end(), i) - todo.begin());
      b.columns.push_back(std::move(s.cols[k]));
    }
    return std::optional<Block>(std::move(b));
  }

  // Reads the filter columns and then the later columns of every group as
  // work of a slice queue holding at most kOpenStreams streams at once, then
  // hands the groups' blocks to `take` in file order (`take` returns true to
  // stop). The groups' filter columns are queued first, in file order, so
  // that later columns become readable early; a group's later columns are
  // queued once its filter is done and some row passes. When every stream
  // of every group fits on the pool's threads at once, the later columns are
  // instead read ahead beside the filters (Ahead), so that a scan of one or
  // two large groups waits for one stream's reading rather than two in turn.
  template <class Take>
  Status run(std::span<const GroupRef* const> groups, Take&& take) const {
    const std::vector<std::size_t> todo = later_columns();
    const bool read_ahead = !todo.empty() && groups.size() * (filter_cols.size() + todo.size()) <= pool_width();
    std::vector<Group> state(groups.size());
    SliceQueue queue(kOpenStreams);
    for (std::size_t i = 0; i < groups.size(); ++i) {
      Group& s = state[i];
      s.g = groups[i];
      s.cols.resize(todo.size());
      s.status.resize(todo.size());
      if (read_ahead) {
        s.columns_left.store(todo.size());
        s.parts_left = std::make_unique<std::atomic<int>[]>(todo.size());
        for (std::size_t k = 0; k < todo.size(); ++k) {
          s.parts_left[k].store(2);
          s.ahead.push_back(std::make_shared<Ahead>(*this, *s.g, todo[k]));
        }
      }
      auto f = std::make_shared<Filtering>(*this, s);
      queue.add(f->left(), todo.empty() ? 0 : s.g->rows, [this, f, &s, &todo, &queue, read_ahead](uint64_t& left) {
        auto done = f->step(kSlicePieces);
        if (done.ok() && !*done) {
          left = f->left();
          return false;
        }
        s.filtered = done.ok() ? ok_status() : Status(done.take_error());
        s.kept = s.sel.size();
        if (read_ahead) {
          for (std::size_t k = 0; k < todo.size(); ++k) ahead_part_done(s, k);
          return true;
        }
        if (!s.filtered.ok() || s.kept == 0 || todo.empty()) return true;
        s.columns_left.store(todo.size());
        for (std::size_t k = 0; k < todo.size(); ++k) {
          auto rd = std::make_shared<Reading>(*this, s, todo[k]);
          queue.add(rd->left(), 0, [rd, &s, k](uint64_t& left) {
            auto col = rd->step(kSlicePieces);
            if (col.ok() && !*col) {
              left = rd->left();
              return false;
            }
            if (col.ok()) s.cols[k] = std::move(**col);
            else s.status[k] = col.take_error();
            // The last column done frees the row numbers.
            if (s.columns_left.fetch_sub(1) == 1) s.sel = Buffer<uint32_t>();
            return true;
          });
        }
        return true;
      });
      for (std::size_t k = 0; k < s.ahead.size(); ++k) {
        std::shared_ptr<Ahead> a = s.ahead[k];
        queue.add(s.g->rows, 0, [a, &s, k](uint64_t&) {
          Status st = a->read();
          if (!st.ok()) s.status[k] = st.take_error();
          ahead_part_done(s, k);
          return true;
        });
      }
    }
    queue.run();
    for (Group& s : state) {
      SV_ASSIGN(std::optional<Block> kept, assemble(s));
      if (!kept) continue;
      SV_ASSIGN(bool stop, take(std::move(*kept)));
      if (stop) break;
    }
    return ok_status();
  }
};

// ---------------------------------------------------------------- collect

// Rows to take from a group: with no filter, a limit cuts the read.
struct Use {
  const GroupRef* group;
  uint64_t take;
};

// What collecting an SRVN file works from: the plan, the file and its
// schema as the plan resolved it, the columns decoded first (the filters')
// and second (the output columns that are not among them), and the groups
// to read.
struct Collect {
  const LazyFrame& plan;
  const SrvnFile& file;
  const Schema& schema;
  const Resolved& r;
  std::vector<std::size_t> first;
  std::vector<std::size_t> second;
  std::vector<Use> uses;
  std::function<Error(Error)> read_error;
};

// The groups to read with their rows to take, in file order.
std::vector<Use> planned_uses(const std::vector<GroupRef>& groups, const LazyFrame& plan) {
  std::vector<Use> uses;
  uint64_t planned = 0;
  for (const GroupRef& g : groups) {
    if (g.rows == 0) continue;
    uint64_t take = g.rows;
    if (plan.filters.empty() && plan.limit) {
      if (planned >= *plan.limit) break;
      take = std::min(take, *plan.limit - planned);
    }
    planned += take;
    uses.push_back({&g, take});
  }
  return uses;
}

// Filtered: per group, the filter columns are read piece by piece into the
// kept row numbers, then each output column piece by piece (a work item per
// column) into just its kept rows; groups where no row passes read no output
// column. Nothing of a group's full size is ever held. Without a limit every
// group is one run of the queue (no barrier between windows); with one,
// groups go a window at a time and reading stops at the limit.
//
// Fixed-width columns are read from the file a piece at a time; only text
// columns (and columns read ahead) are staged whole, in slots sized for their
// largest chunk (a fixed-width chunk the piece reader refuses gets a buffer
// of its own). A scan of so few groups that the output columns are read ahead
// whole (FilteredScan::run) stages those columns too.
Result<Frame> collect_filtered(const Collect& c, Frame out) {
  const LazyFrame& plan = c.plan;
  const Resolved& r = c.r;
  const std::size_t window = 2 * pool_width();
  const bool ahead = c.uses.size() * (c.first.size() + c.second.size()) <= pool_width();
  std::vector<std::size_t> staged;
  for (const std::vector<std::size_t>* cols : {&c.first, &c.second})
    for (std::size_t col : *cols)
      if (c.schema.column_types[col].is_variable() || (ahead && cols == &c.second)) staged.push_back(col);
  std::vector<const GroupRef*> todo;
  uint64_t stride = 0;
  for (const Use& u : c.uses) {
    todo.push_back(u.group);
    for (std::size_t col : staged) stride = std::max(stride, srvn_chunk_bytes(u.group->chunks[col]));
  }
  SrvnStaging staging(c.file, std::min(pool_width(), todo.size() * staged.size()), stride);
  FilteredScan scan{plan, c.file, c.schema, r, c.first, c.read_error, staging};
  const std::size_t step = plan.limit ? window : std::max<std::size_t>(todo.size(), 1);
  bool full = false;
  for (std::size_t u0 = 0; u0 < todo.size() && !full; u0 += step) {
    const std::size_t n = std::min(todo.size() - u0, step);
    SV_TRY(scan.run(std::span<const GroupRef* const>(todo.data() + u0, n), [&](Block b) -> Result<bool> {
      SV_ASSIGN(full, append_limited(out, spread(std::move(b), r), plan.limit));
      return full;
    }));
  }
  return out;
}

// Each group of a window is one task: its filter columns decoded (every
// column a nested task), its mask, then the rest of its columns only when
// some row passes, and its kept rows. Idle threads take the nested column
// decodes of other groups, so the window's chunks spread over the pool
// without a barrier between the filter columns and the others, and a group's
// decoded columns are freed as soon as its rows are kept. The kept blocks are
// appended in file order until the limit is reached.
Result<Frame> collect_whole_groups(const Collect& c, Frame out) {
  const LazyFrame& plan = c.plan;
  const SrvnFile& file = c.file;
  const Schema& schema = c.schema;
  const Resolved& r = c.r;
  // The block a group becomes before filtering: the distinct output columns.
  auto local = std::make_shared<Schema>();
  std::vector<std::size_t> identity;
  for (std::size_t k = 0; k < r.distinct_out.size(); ++k) {
    local->column_names.push_back(schema.column_names[r.distinct_out[k]]);
    local->column_types.push_back(schema.column_types[r.distinct_out[k]]);
    identity.push_back(k);
  }
  const SchemaPtr local_schema = std::move(local);
  // One group's columns decoded and its rows kept.
  auto one = [&](const Use& u, std::optional<Block>& kept, Status& result) {
    // Decoded columns of the group, by file column.
    std::vector<std::optional<Column>> cols(schema.paired_count());
    auto decode = [&](const std::vector<std::size_t>& which) -> Status {
      std::vector<Status> st(which.size());
      parallel_each(which.size(), [&](std::size_t k) {
        auto col = decode_srvn_column(file, *u.group, which[k], u.take);
        if (col.ok()) cols[which[k]] = std::move(col).value();
        else st[k] = col.take_error();
      });
      for (auto& x : st)
        if (!x.ok()) return c.read_error(x.take_error());
      return ok_status();
    };
    result = decode(c.first);
    if (!result.ok()) return;
    std::optional<ByteBuffer> mask;
    if (!plan.filters.empty()) {
      auto m = combined_mask(plan, u.take, [&](std::size_t k) -> const Column& { return *cols[r.filters[k]]; });
      if (!m.ok()) {
        result = m.take_error();
        return;
      }
      if (count_ones(m->data(), m->size()) == 0) return;
      mask = std::move(m).value();
    }
    result = decode(c.second);
    if (!result.ok()) return;
    Block b;
    b.rows = u.take;
    b.column_names = local_schema->column_names;
    for (std::size_t i : r.distinct_out) b.columns.push_back(std::move(*cols[i]));
    cols.clear();
    auto k = keep_rows(std::move(b), local_schema, mask ? &*mask : nullptr, identity);
    if (!k.ok()) {
      result = k.take_error();
      return;
    }
    kept = std::move(k).value();
  };
  const std::size_t window = 2 * pool_width();
  for (std::size_t u0 = 0; u0 < c.uses.size(); u0 += window) {
    const std::size_t w = std::min(c.uses.size(), u0 + window) - u0;
    std::vector<std::optional<Block>> kept(w);
    std::vector<Status> status(w);
    parallel_each(w, [&](std::size_t g) { one(c.uses[u0 + g], kept[g], status[g]); });
    for (std::size_t g = 0; g < w; ++g) {
      if (!status[g].ok()) return status[g].take_error();
      if (!kept[g]) continue;
      SV_ASSIGN(bool full, append_limited(out, spread(std::move(*kept[g]), r), plan.limit));
      if (full) return out;
    }
  }
  return out;
}

}  // namespace

Result<Frame> lazy_collect_srvn(const LazyFrame& plan, const SrvnFile& file) {
  Schema schema;
  std::vector<bool> known;
  for (const FooterColumn& c : file.columns) {
    auto t = type_from_code(c.type_code);
    schema.column_names.push_back(c.name);
    schema.column_types.push_back(t ? *t : ColumnType::utf8());
    known.push_back(t.has_value());
  }
  SV_ASSIGN(Resolved r, resolve(plan, schema, known));
  Frame out;
  out.schema = r.out_schema;
  if (r.out.empty()) return out;

  auto read_error = [&](Error e) {
    return make_error(e.kind == ErrorKind::InvalidInput ? ErrorKind::Corrupt : e.kind,
                      fmt::format("SRVN read '{}': {}", plan.path, e.message));
  };
  auto groups_r = index_srvn_groups(file);
  if (!groups_r) return read_error(groups_r.take_error());
  const std::vector<GroupRef>& groups = *groups_r;

  Collect c{plan, file, schema, r, {}, {}, planned_uses(groups, plan), read_error};
  for (std::size_t i : r.filters)
    if (std::find(c.first.begin(), c.first.end(), i) == c.first.end()) c.first.push_back(i);
  for (std::size_t i : r.distinct_out)
    if (std::find(c.first.begin(), c.first.end(), i) == c.first.end()) c.second.push_back(i);
  if (!plan.filters.empty()) return collect_filtered(c, std::move(out));
  return collect_whole_groups(c, std::move(out));
}

}  // namespace sorvan
