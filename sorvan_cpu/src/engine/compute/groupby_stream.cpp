#include "engine/compute/groupby_stream.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <type_traits>

#include <sys/mman.h>
#include <unistd.h>

#include <fmt/format.h>
#include "engine/base/alloc.h"
#include "engine/base/calendar.h"
#include "engine/base/parallel.h"
#include "engine/compute/groupby.h"
#include "engine/compute/groupby_chunked.h"
#include "engine/compute/groupby_stream_parts.h"
#include "engine/compute/groupby_stream_tuple.h"
#include "engine/compute/hash_kit.h"
#include "engine/compute/sort.h"
#include "engine/formats/srvn/reader.h"
#include "engine/frame/schema.h"
#include "engine/io/mapped_file.h"

namespace sorvan {

std::string key_text(ColumnType type, uint64_t slot) {
  switch (type.tag) {
    case TypeTag::Float64: {
      double d;
      std::memcpy(&d, &slot, 8);
      if (std::isnan(d)) return "NaN";
      if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
      if (d == 0) d = 0.0;
      char buf[400];
      auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
      return std::string(buf, res.ptr);
    }
    case TypeTag::Boolean: return slot ? "true" : "false";
    case TypeTag::Decimal: {
      std::string s = format_decimal(static_cast<int64_t>(slot), type.scale);
      if (s.find('.') != std::string::npos) {
        while (s.back() == '0') s.pop_back();
        if (s.back() == '.') s.pop_back();
      }
      if (s == "-0") s = "0";
      return s;
    }
    default: return fmt::format("{}", static_cast<int64_t>(slot));
  }
}

namespace gb_stream {

// The running groups of one fixed-width group column (numbers, dates,
// booleans), built in parallel: the rows of a batch are scattered by the
// hash of their key into partitions, each partition's rows kept in file
// order, and every partition owns its groups (no locks). A group's
// aggregates are thus taken over its rows in file order, the same on every
// run whatever the thread count; the groups are finally put in the order of
// their first row. All NULL keys form the extra last partition.
class PartitionedGroups {
 public:
  static constexpr std::size_t kParts = 64;
  static constexpr uint64_t kMorsel = uint64_t{1} << 14;
  // Rows scattered at a time: the scatter buffers stay small and warm in
  // cache, reused batch after batch.
  static constexpr uint64_t kBatchRows = uint64_t{1} << 19;

  explicit PartitionedGroups(const Request& q) : q_(q), parts_(kParts + 1) {
    for (auto& p : parts_) p.acc.resize(q.value_cols.size());
  }

  // Adds the rows of consecutive row groups (their needed columns, in
  // request order) whose first row is row `base` of the file.
  void add(const std::vector<const std::vector<Column>*>& groups, const std::vector<uint64_t>& rows, uint64_t base) {
    std::vector<Morsel> ms;
    uint64_t at = 0;
    for (std::size_t g = 0; g < groups.size(); ++g) {
      for (uint64_t r = 0; r < rows[g]; r += kMorsel) {
        const uint64_t e = std::min(rows[g], r + kMorsel);
        if (!ms.empty() && at + (e - r) > kBatchRows) {
          add_batch(ms, base);
          base += at;
          at = 0;
          ms.clear();
        }
        ms.push_back({groups[g], r, e, at});
        at += e - r;
      }
    }
    if (!ms.empty()) add_batch(ms, base);
  }

  // Adds rows [begin, end) of one row group (its needed columns), whose row
  // `begin` is row `base` of the file; a group added range after range, in
  // order, folds exactly as when added whole.
  void add_range(const std::vector<Column>* cols, uint64_t begin, uint64_t end, uint64_t base) {
    std::vector<Morsel> ms;
    uint64_t at = 0;
    for (uint64_t r = begin; r < end; r += kMorsel) {
      const uint64_t e = std::min(end, r + kMorsel);
      if (!ms.empty() && at + (e - r) > kBatchRows) {
        add_batch(ms, base);
        base += at;
        at = 0;
        ms.clear();
      }
      ms.push_back({cols, r, e, at});
      at += e - r;
    }
    if (!ms.empty()) add_batch(ms, base);
  }

  std::size_t size() const {
    std::size_t n = 0;
    for (const auto& p : parts_) n += p.first.size();
    return n;
  }

  // The groups in the order of their first row: the key texts, then one
  // column per spec, each filled in parallel straight from the partitions.
  Result<Frame> result(const std::vector<std::string>& group_cols, const std::vector<AggSpec>& aggs) const {
    const std::size_t groups = size();
    // Per result row: its partition (high word) and its group there.
    const Buffer<uint64_t> where =
        order_by_first_row(parts_.size(), [&](std::size_t p) -> const Buffer<uint64_t>& { return parts_[p].first; });
    std::vector<SchemaField> fields;
    std::vector<Column> cols;
    SV_ASSIGN(Column keys, key_column(group_cols[0], where));
    fields.push_back({group_cols[0], keys.dtype});
    cols.push_back(std::move(keys));
    for (std::size_t a = 0; a < aggs.size(); ++a) {
      const std::size_t v = q_.value_of[a];
      Column c = aggregate_state_column(groups, aggs[a].kind, [&](std::size_t g) {
        const Acc& acc = parts_[where[g] >> 32].acc[v];
        const uint32_t l = static_cast<uint32_t>(where[g]);
        AggState st;
        st.n = acc.ns[l].n;
        st.sum = acc.ns[l].sum;
        if (q_.extremes[v]) {
          st.min = acc.min[l];
          st.max = acc.max[l];
        }
        if (q_.spread[v]) {
          st.ref = acc.ref[l];
          st.m2 = acc.m2[l];
        }
        if (q_.exact[v]) st.exact = acc.exact[l];
        return st;
      }, q_.exact_scale(v));
      fields.push_back({aggs[a].column, c.dtype});
      cols.push_back(std::move(c));
    }
    return single_block_frame(std::move(fields), std::move(cols), groups);
  }

 private:
  struct Morsel {
    const std::vector<Column>* cols;
    uint64_t begin, end;  // rows of the row group
    uint64_t at;          // batch position of its first row
  };

  // One value column's aggregates in one partition, per group: the valid
  // count and sum side by side (one cache line per row), and only when the
  // request needs them the minimum and maximum, the running mean and
  // squared deviations (Welford), and a Decimal's exact total.
  struct CountSum {
    uint64_t n;
    double sum;
  };
  struct Acc {
    Buffer<CountSum> ns;
    Buffer<double> min, max, ref, m2;
    Buffer<DecimalTotal> exact;
  };
  struct Part {
    gbkit::KeyTable<uint64_t> table{64};
    Buffer<uint64_t> first;  // per group: its first row in the file
    std::vector<Acc> acc;    // per value column
    void add_group(uint64_t row, const Request& q) {
      first.push_back(row);
      for (std::size_t v = 0; v < acc.size(); ++v) {
        Acc& a = acc[v];
        a.ns.push_back({0, -0.0});
        if (q.extremes[v]) {
          a.min.push_back(std::numeric_limits<double>::infinity());
          a.max.push_back(-std::numeric_limits<double>::infinity());
        }
        if (q.spread[v]) {
          a.ref.push_back(0.0);
          a.m2.push_back(0.0);
        }
        if (q.exact[v]) a.exact.push_back(0);
      }
    }
  };

  // A batch in two parallel steps. Each morsel's task partitions its own
  // rows: it counts them per partition and moves keys, batch rows and values
  // into its stretch of the batch arrays, partition after partition (the
  // stretch stays in the thread's cache, and no pass over the whole batch
  // waits for another). Each partition's task then folds its runs from
  // every morsel, morsels in file order: its rows in file order.
  void add_batch(const std::vector<Morsel>& ms, uint64_t base) {
    const uint64_t total = ms.back().at + (ms.back().end - ms.back().begin);
    const std::size_t P = kParts + 1, M = ms.size(), nv = q_.value_cols.size();
    place(total);
    runs_.assign(M * (P + 1), 0);
    std::vector<uint8_t> with_ok(nv, 0);
    for (std::size_t v = 0; v < nv; ++v) {
      for (const Morsel& mo : ms)
        if ((*mo.cols)[q_.value_cols[v]].validity) with_ok[v] = 1;
      if (!with_ok[v]) ok_[v] = nullptr;  // no NULL value in this batch
    }
    parallel_each(M, [&](std::size_t m) {
      const Morsel& mo = ms[m];
      const uint64_t n = mo.end - mo.begin;
      thread_local Buffer<uint32_t> dest;
      thread_local Buffer<uint8_t> part_of;
      if (dest.size() < n) dest.resize(n);
      if (part_of.size() < n) part_of.resize(n);
      uint8_t* part = part_of.data() - mo.begin;
      const Column& c = (*mo.cols)[q_.key_at[0]];
      const uint8_t* valid = c.validity ? c.validity->data() : nullptr;
      uint64_t pos[kParts + 1] = {};
      with_key_codes(c, [&](auto code) {
        if (!valid) {
          for (uint64_t r = mo.begin; r < mo.end; ++r) {
            const uint8_t p = static_cast<uint8_t>(gbkit::mix64(code(r)) >> 58);
            part[r] = p;
            ++pos[p];
          }
          return;
        }
        for (uint64_t r = mo.begin; r < mo.end; ++r) {
          const uint8_t p = !valid[r] ? uint8_t{kParts} : static_cast<uint8_t>(gbkit::mix64(code(r)) >> 58);
          part[r] = p;
          ++pos[p];
        }
      });
      // pos[p]: where partition p's rows of the morsel go; runs_ keeps the
      // starts, and the morsel's end after them.
      uint64_t* run = runs_.data() + m * (P + 1);
      uint64_t at = mo.at;
      for (std::size_t p = 0; p < P; ++p) {
        const uint64_t count = pos[p];
        run[p] = pos[p] = at;
        at += count;
      }
      run[P] = at;
      uint64_t* keys = keys_;
      uint32_t* first = first_;
      with_key_codes(c, [&](auto code) {
        for (uint64_t r = mo.begin; r < mo.end; ++r) {
          const uint64_t d = pos[part[r]]++;
          dest[r - mo.begin] = static_cast<uint32_t>(d);
          keys[d] = code(r);
          first[d] = static_cast<uint32_t>(mo.at + (r - mo.begin));
        }
      });
      for (std::size_t v = 0; v < nv; ++v) {
        scatter_values((*mo.cols)[q_.value_cols[v]], mo.begin, n, dest.data(), vals_[v], with_ok[v] ? ok_[v] : nullptr,
                       q_.fault_of(v), base + mo.at);
        if (q_.exact[v]) scatter_units((*mo.cols)[q_.value_cols[v]], mo.begin, n, dest.data(), units_[v]);
      }
    });
    // Each partition folds its rows in, in file order.
    parallel_each(P, [&](std::size_t p) {
      for (std::size_t m = 0; m < M; ++m) {
        const uint64_t* run = runs_.data() + m * (P + 1);
        if (run[p + 1] > run[p]) fold(p, run[p], run[p + 1], base);
      }
    });
  }

  // Carves the arrays of a batch of `total` rows out of the scratch block.
  void place(uint64_t total) {
    const std::size_t nv = q_.value_cols.size();
    const std::size_t ne = static_cast<std::size_t>(std::count(q_.exact.begin(), q_.exact.end(), 1));
    using C = ScratchCarver;
    ScratchCarver carve(scratch_, C::room(total * 8) * (1 + nv + ne) + C::room(total * 4) + C::room(total) * nv);
    keys_ = carve.take<uint64_t>(total);
    vals_.resize(nv);
    for (auto& v : vals_) v = carve.take<double>(total);
    units_.assign(nv, nullptr);
    for (std::size_t v = 0; v < nv; ++v)
      if (q_.exact[v]) units_[v] = carve.take<int64_t>(total);
    first_ = carve.take<uint32_t>(total);
    ok_.resize(nv);
    for (auto& o : ok_) o = carve.take<uint8_t>(total);
  }

  // Folds the batch rows [b, e) of partition p in, a block at a time: first
  // the block's group ids (the table slots fetched ahead of the look-ups),
  // then each value column over the block in row order.
  void fold(std::size_t p, uint64_t b, uint64_t e, uint64_t base) {
    Part& pt = parts_[p];
    constexpr uint64_t kBlock = 128;
    uint32_t ids[kBlock];
    uint64_t hs[kBlock];
    for (uint64_t d0 = b; d0 < e; d0 += kBlock) {
      const std::size_t m = static_cast<std::size_t>(std::min(kBlock, e - d0));
      if (p == kParts) {
        if (pt.first.empty()) pt.add_group(base + first_[d0], q_);
        std::fill(ids, ids + m, 0u);
      } else {
        const uint64_t* keys = keys_ + d0;
        for (std::size_t i = 0; i < m; ++i) {
          hs[i] = gbkit::mix64(keys[i]);
          pt.table.prefetch(hs[i]);
        }
        for (std::size_t i = 0; i < m; ++i) {
          const std::size_t before = pt.table.size();
          ids[i] = pt.table.find_or_insert(hs[i], keys[i], [](uint64_t x, uint64_t y) { return x == y; });
          if (pt.table.size() != before) pt.add_group(base + first_[d0 + i], q_);
        }
      }
      for (std::size_t v = 0; v < pt.acc.size(); ++v) {
        const double* x = vals_[v] + d0;
        const uint8_t* ok = ok_[v] ? ok_[v] + d0 : nullptr;
        const int shape = (ok ? 1 : 0) | (q_.extremes[v] ? 2 : 0) | (q_.spread[v] ? 4 : 0);
        switch (shape) {
          case 0: fold_values<false, false, false>(pt.acc[v], ids, x, ok, m); break;
          case 1: fold_values<true, false, false>(pt.acc[v], ids, x, ok, m); break;
          case 2: fold_values<false, true, false>(pt.acc[v], ids, x, ok, m); break;
          case 3: fold_values<true, true, false>(pt.acc[v], ids, x, ok, m); break;
          case 4: fold_values<false, false, true>(pt.acc[v], ids, x, ok, m); break;
          case 5: fold_values<true, false, true>(pt.acc[v], ids, x, ok, m); break;
          case 6: fold_values<false, true, true>(pt.acc[v], ids, x, ok, m); break;
          default: fold_values<true, true, true>(pt.acc[v], ids, x, ok, m); break;
        }
        if (q_.exact[v]) {
          const int64_t* u = units_[v] + d0;
          DecimalTotal* tot = pt.acc[v].exact.data();
          for (std::size_t i = 0; i < m; ++i)
            if (!ok || ok[i]) tot[ids[i]] += u[i];
        }
      }
    }
  }

  // One value column over a block of rows (ids: their groups; ok: their
  // NULL marks when the batch has any).
  template <bool Marks, bool Extremes, bool Spread>
  static void fold_values(Acc& a, const uint32_t* ids, const double* x, const uint8_t* ok, std::size_t m) {
    CountSum* ns = a.ns.data();
    double* mn = a.min.data();
    double* mx = a.max.data();
    double* ref = a.ref.data();
    double* sq = a.m2.data();
    for (std::size_t i = 0; i < m; ++i) {
      if constexpr (Marks) {
        if (!ok[i]) continue;
      }
      const double v = x[i];
      const uint32_t id = ids[i];
      CountSum& c = ns[id];
      ++c.n;
      c.sum += v;
      if constexpr (Extremes) {
        if (v < mn[id]) mn[id] = v;
        if (v > mx[id]) mx[id] = v;
      }
      if constexpr (Spread) AggState::running_step(c.n, ref[id], sq[id], v);
    }
  }

  // The Utf8 column of the groups' key texts (key_text; the NULL key a NULL
  // cell).
  Result<Column> key_column(const std::string& name, const Buffer<uint64_t>& where) const {
    const ColumnType type = q_.types[q_.key_at[0]];
    const bool integral = type.tag == TypeTag::Int64 || type.tag == TypeTag::Date || type.tag == TypeTag::Timestamp;
    return key_text_column(name, where.size(), [&](std::size_t g, std::string& out) {
      const std::size_t p = where[g] >> 32;
      if (p == kParts) return false;
      const uint64_t code = parts_[p].table.key(static_cast<uint32_t>(where[g]));
      if (integral) {
        char buf[32];
        const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(code));
        out.append(buf, r.ptr);
      } else {
        out += key_text(type, code);
      }
      return true;
    });
  }

  const Request& q_;
  std::vector<Part> parts_;
  // Per batch (kept between batches to spare allocations): per morsel, the
  // batch position of each partition's run and the morsel's end.
  Buffer<uint64_t> runs_;
  // The batch's rows as scattered, carved out of one scratch block (place).
  ByteBuffer scratch_;
  uint64_t* keys_ = nullptr;      // per scattered row: the key code
  uint32_t* first_ = nullptr;     // per scattered row: its batch row
  std::vector<double*> vals_;     // per value column, per scattered row
  std::vector<int64_t*> units_;   // per exact value column, per scattered row: the unscaled value
  std::vector<uint8_t*> ok_;      // per value column: NULL marks, or null

};

// Maps in the file pages of bytes [p, p + n) of a file the SrvnFile mapped
// itself, in one call (a decoder reading them would otherwise fault them in
// page by page); bytes a caller lent are left alone, a kernel without the
// call ignores it.
void map_in(const SrvnFile& f, const uint8_t* p, uint64_t n) {
#ifdef MADV_POPULATE_READ
  constexpr int kPopulateRead = MADV_POPULATE_READ;
#else
  constexpr int kPopulateRead = 22;
#endif
  const uint8_t* base = f.map.data();
  if (!base || !p || n == 0 || p < base || static_cast<uint64_t>(p - base) >= f.map.size()) return;
  n = std::min<uint64_t>(n, f.map.size() - static_cast<uint64_t>(p - base));
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t b = reinterpret_cast<uintptr_t>(p) & ~(page - 1);
  const uintptr_t e = reinterpret_cast<uintptr_t>(p) + n;
  ::madvise(reinterpret_cast<void*>(b), e - b, kPopulateRead);
}

// Streams the windows of row groups of one fixed-width key through the
// partitioned groups. Several windows are decoded ahead, every column chunk
// a task into its window's reused buffers; each window is aggregated as
// soon as it is decoded and the window before it is aggregated (the
// aggregation itself runs in parallel), and its buffers then take the next
// window to decode. Windows are aggregated strictly in file order, so the
// overlap changes no result; memory stays at the windows in flight.
//
// A window of one row group whose needed columns are all fixed-width is
// aggregated in parts of kPartRows rows when the groups take row ranges
// (PartitionedGroups): each column's task decodes its chunk part after part
// (one Zstandard stream read piece by piece), and a part is aggregated once
// every column has decoded it and the part before it is aggregated, so the
// aggregation runs while the rest of the group still decompresses. A chunk
// the piece reader refuses is decoded whole as the other windows decode it,
// and a damaged one fails the stream with that decoder's error.
class WindowStream {
 public:
  struct Span {
    std::size_t w0 = 0, w1 = 0;  // row groups
    uint64_t base = 0;           // the file row of its first row
  };

  // Rows of a part of a window aggregated while the window decodes (a
  // whole number of the partitioned groups' morsels).
  static constexpr uint64_t kPartRows = uint64_t{1} << 18;

  WindowStream(const SrvnFile& file, const std::vector<GroupRef>& rgs, const Request& q, uint64_t window_rows)
      : file_(file), rgs_(rgs), q_(q), ncols_(q.needed.size()) {
    const uint64_t limit = window_rows ? window_rows : uint64_t{1} << 20;
    uint64_t base = 0;
    for (std::size_t w0 = 0; w0 < rgs.size();) {
      std::size_t w1 = w0;
      uint64_t rows = 0;
      while (w1 < rgs.size() && (w1 == w0 || rows + rgs[w1].rows <= limit) && w1 - w0 < 4096) rows += rgs[w1++].rows;
      spans_.push_back({w0, w1, base});
      base += rows;
      w0 = w1;
    }
    // Enough windows in flight for every thread to have a chunk to decode
    // while one window is aggregated.
    const std::size_t threads = pool_width();
    const std::size_t tasks = spans_.empty() ? 1 : (spans_[0].w1 - spans_[0].w0) * ncols_;
    ahead_ = std::min<std::size_t>(std::clamp<std::size_t>((threads + tasks - 1) / tasks + 1, 2, 8),
                                   std::max<std::size_t>(1, spans_.size()));
    slots_.resize(ahead_);
  }

  // Runs the file through `groups` (PartitionedGroups or TupleGroups).
  template <class Groups>
  Status run(Groups& groups) {
    add_ = [&groups](const std::vector<const std::vector<Column>*>& g, const std::vector<uint64_t>& rows,
                     uint64_t base) { groups.add(g, rows, base); };
    bool fixed = true;
    for (const ColumnType& t : q_.types) fixed = fixed && !t.is_variable();
    if constexpr (requires { groups.add_range(nullptr, uint64_t{0}, uint64_t{0}, uint64_t{0}); }) {
      if (fixed)
        add_range_ = [&groups](const std::vector<Column>* cols, uint64_t b, uint64_t e, uint64_t base) {
          groups.add_range(cols, b, e, base);
        };
    }
    // The units aggregated in turn: a part of a window read in parts, or a
    // whole window.
    first_unit_.clear();
    units_.clear();
    for (std::size_t i = 0; i < spans_.size(); ++i) {
      first_unit_.push_back(units_.size());
      const uint64_t parts = parts_of(i);
      for (uint64_t k = 0; k < std::max<uint64_t>(parts, 1); ++k) units_.push_back(i);
    }
    first_unit_.push_back(units_.size());
    waiting_ = std::make_unique<std::atomic<std::size_t>[]>(units_.size());
    for (std::size_t u = 0; u < units_.size(); ++u)
      waiting_[u].store(tasks_of(units_[u]) + (u > 0 ? 1 : 0), std::memory_order_relaxed);
    for (std::size_t i = 0; i < ahead_ && i < spans_.size(); ++i) launch(i);
    tg_.wait();
    return std::move(failure_);
  }

 private:
  struct Slot {
    std::vector<std::vector<Column>> per;  // per row group of the window: its needed columns
    std::vector<Status> status;            // per chunk task
    // Per chunk task of a window read in parts: the first part it failed
    // at (UINT64_MAX: none yet), stored after its status.
    std::unique_ptr<std::atomic<uint64_t>[]> failed_at;
  };

  std::size_t tasks_of(std::size_t i) const { return (spans_[i].w1 - spans_[i].w0) * ncols_; }

  // Rows of the longest row group read in parts (a group claiming more, which
  // no stream of a file this side of a few terabytes holds, is read whole:
  // the decoder then refuses it before anything is sized from its count).
  static constexpr uint64_t kMaxPartedRows = uint64_t{1} << 28;

  // The parts window i is read in (0: read whole).
  uint64_t parts_of(std::size_t i) const {
    if (!add_range_ || spans_[i].w1 - spans_[i].w0 != 1) return 0;
    const uint64_t rows = rgs_[spans_[i].w0].rows;
    if (rows <= kPartRows || rows > kMaxPartedRows) return 0;
    return (rows + kPartRows - 1) / kPartRows;
  }

  void launch(std::size_t i) {
    const Span& w = spans_[i];
    Slot& s = slots_[i % ahead_];
    if (s.per.size() < w.w1 - w.w0) s.per.resize(w.w1 - w.w0);
    for (auto& cols : s.per) cols.resize(ncols_);
    s.status.assign(tasks_of(i), ok_status());
    const uint64_t parts = parts_of(i);
    if (parts > 0) {
      s.failed_at = std::make_unique<std::atomic<uint64_t>[]>(tasks_of(i));
      for (std::size_t t = 0; t < tasks_of(i); ++t) s.failed_at[t].store(UINT64_MAX, std::memory_order_relaxed);
    }
    for (std::size_t t = 0; t < tasks_of(i); ++t)
      tg_.run([this, i, t, parts] {
        if (parts > 0) {
          decode_parts(i, t, parts);
          return;
        }
        decode(i, t);
        arrive(first_unit_[i]);
      });
  }

  void decode(std::size_t i, std::size_t t) {
    const Span& w = spans_[i];
    Slot& s = slots_[i % ahead_];
    const GroupRef& g = rgs_[w.w0 + t / ncols_];
    const std::size_t c = t % ncols_;
    Column& col = s.per[t / ncols_][c];
    if (g.rows == 0) {
      col.len = 0;
      return;
    }
    const ChunkRef& ch = g.chunks[q_.footer_at[c]];
    map_in(file_, ch.validity, ch.validity_len);
    map_in(file_, ch.offsets, ch.offsets_len);
    map_in(file_, ch.data, ch.data_len);
    // A chunk of at least a quarter of a large block decodes into a whole one: the
    // library's large block cache then keeps its pages mapped for the next
    // call instead of handing them back to the system.
    srvn_reserve_reusable(ch, q_.types[c], g.rows, col);
    s.status[t] = decode_srvn_chunk_into(ch, q_.types[c], g.rows, q_.needed[c], col);
    srvn_release_chunk(file_, ch);
  }

  // Column t of window i (one row group, fixed-width columns) decoded part
  // after part, arriving at each part's unit once it holds the part's rows.
  // Should the piece reader fail, the chunk is decoded whole (into a column
  // of its own: the parts already handed over are being aggregated) and the
  // rows not yet handed over are taken from it, or the whole decoder's error
  // is the task's.
  void decode_parts(std::size_t i, std::size_t t, uint64_t parts) {
    const Span& w = spans_[i];
    Slot& s = slots_[i % ahead_];
    const GroupRef& g = rgs_[w.w0];
    const std::size_t c = t % ncols_;
    const ColumnType type = q_.types[c];
    const uint64_t width = type.is_boolean() ? 1 : 8;
    const ChunkRef& ch = g.chunks[q_.footer_at[c]];
    Column& col = s.per[0][c];
    col.dtype = type;
    col.len = g.rows;
    col.offsets.reset();
    // Nothing is sized from the row count before the streams can hold it
    // (a check that reads the mapped frame headers; the pages it mapped in
    // are let go, as the reader reads the file, not the mapping).
    const bool room = srvn_reserve_reusable(ch, type, g.rows, col);
    srvn_release_chunk(file_, ch);
    if (room) {
      col.data.resize(g.rows * width);
      if (ch.validity) {
        if (!col.validity) col.validity.emplace();
        col.validity->resize(g.rows);
      } else {
        col.validity.reset();
      }
    }
    uint64_t k = 0;  // parts handed over
    SrvnChunkReader reader;
    // The streams decompress straight into the column's memory.
    bool read_ok = room && reader.open_in_file(file_, ch, type, g.rows, q_.needed[c]).ok() &&
                   reader.set_destination(col.data.data(), col.validity ? col.validity->data() : nullptr).ok();
    for (; read_ok && k < parts; ++k) {
      const uint64_t r0 = k * kPartRows, n = std::min(g.rows, r0 + kPartRows) - r0;
      auto got = reader.next_in_place(n);
      // The last part also checks that the streams end with it.
      if (got.ok() && *got == n && k + 1 == parts) got = reader.next_in_place(1);
      if (!got.ok() || (k + 1 < parts && *got != n)) {
        read_ok = false;
        break;
      }
      arrive(first_unit_[i] + k);
    }
    if (k == parts) return;
    Column whole(type);
    map_in(file_, ch.validity, ch.validity_len);
    map_in(file_, ch.data, ch.data_len);
    Status st = decode_srvn_chunk_into(ch, type, g.rows, q_.needed[c], whole);
    srvn_release_chunk(file_, ch);
    if (st.ok() && room) {
      const uint64_t r0 = k * kPartRows;
      std::memcpy(col.data.data() + r0 * width, whole.data.data() + r0 * width, (g.rows - r0) * width);
      if (col.validity) std::memcpy(col.validity->data() + r0, whole.validity->data() + r0, g.rows - r0);
    } else if (st.ok()) {
      // Nothing was handed over yet: the whole column is the window's.
      col = std::move(whole);
    } else {
      s.status[t] = std::move(st);
      s.failed_at[t].store(k, std::memory_order_release);
    }
    for (; k < parts; ++k) arrive(first_unit_[i] + k);
  }

  // One party of unit u's wait is done: its chunks (or their parts) and the
  // aggregation of the unit before it.
  void arrive(std::size_t u) {
    if (waiting_[u].fetch_sub(1, std::memory_order_acq_rel) == 1) tg_.run([this, u] { aggregate(u); });
  }

  void aggregate(std::size_t u) {
    const std::size_t i = units_[u];
    const Span& w = spans_[i];
    Slot& s = slots_[i % ahead_];
    const uint64_t parts = parts_of(i);
    const uint64_t k = u - first_unit_[i];
    const bool last = u + 1 == first_unit_[i + 1];
    bool failed = false;
    if (parts > 0)
      for (std::size_t t = 0; t < s.status.size(); ++t)
        failed = failed || s.failed_at[t].load(std::memory_order_acquire) <= k;
    // The window's outcome is known once all its chunks are done: every
    // part of a window read in parts waits for the window's last one.
    if (last)
      for (std::size_t t = 0; t < s.status.size(); ++t)
        if (!s.status[t].ok()) {
          // The first damaged chunk in file order ends the stream: no later
          // window is aggregated or decoded.
          failure_ = make_error(s.status[t].error_kind(),
                                fmt::format("row group {}: {}", w.w0 + t / ncols_, s.status[t].error()));
          return;
        }
    if (parts > 0) {
      const uint64_t rows = rgs_[w.w0].rows, r0 = k * kPartRows, r1 = std::min(rows, r0 + kPartRows);
      if (!failed) run_isolated([&] { add_range_(&s.per[0], r0, r1, w.base + r0); });
    } else {
      std::vector<const std::vector<Column>*> ptrs;
      std::vector<uint64_t> counts;
      for (std::size_t r = 0; r < w.w1 - w.w0; ++r) {
        if (rgs_[w.w0 + r].rows == 0) continue;
        ptrs.push_back(&s.per[r]);
        counts.push_back(rgs_[w.w0 + r].rows);
      }
      // Isolated: while waiting for its own parts this thread takes no chunk
      // to decode, which would hold up the windows after this one.
      run_isolated([&] { add_(ptrs, counts, w.base); });
    }
    // A text value that is no number ends the stream like a damaged chunk
    // (windows are aggregated in file order: this one holds the first).
    if (Status st = q_.text_status(); !st.ok()) {
      failure_ = std::move(st);
      return;
    }
    if (last && i + ahead_ < spans_.size()) launch(i + ahead_);
    if (u + 1 < units_.size()) arrive(u + 1);
  }

  const SrvnFile& file_;
  const std::vector<GroupRef>& rgs_;
  const Request& q_;
  const std::size_t ncols_;
  std::vector<Span> spans_;
  std::size_t ahead_ = 1;
  std::vector<Slot> slots_;
  std::vector<std::size_t> units_;       // per unit: its window
  std::vector<std::size_t> first_unit_;  // per window: its first unit (and the end after the last)
  std::unique_ptr<std::atomic<std::size_t>[]> waiting_;
  std::function<void(const std::vector<const std::vector<Column>*>&, const std::vector<uint64_t>&, uint64_t)> add_;
  std::function<void(const std::vector<Column>*, uint64_t, uint64_t, uint64_t)> add_range_;
  Status failure_;
  TaskGroup tg_;
};

}  // namespace gb_stream

Result<Frame> streaming_group_by(const std::string& path, const std::vector<std::string>& group_cols,
                                 const std::vector<AggSpec>& aggs, uint64_t window_rows) {
  using namespace gb_stream;
  if (group_cols.empty()) return make_error("Streaming GroupBy: at least one group column is required");
  if (aggs.empty()) return make_error("Streaming GroupBy: at least one aggregation is required");
  auto map = MappedFile::open(path);
  if (!map) return make_error(map.error_kind(), fmt::format("Cannot open '{}': {}", path, map.error()));
  SV_ASSIGN(SrvnFile file, open_srvn_bytes(map->data(), map->size()));
  file.map = std::move(map).value();
  Request q;
  auto need = [&](const std::string& name) -> Result<std::size_t> {
    for (std::size_t i = 0; i < q.needed.size(); ++i)
      if (q.needed[i] == name) return i;
    std::size_t at = 0;
    while (at < file.columns.size() && !(file.columns[at].name_valid && file.columns[at].name == name)) ++at;
    if (at == file.columns.size())
      return make_error(ErrorKind::NotFound, fmt::format("Column '{}' not found in .srvn file '{}'", name, path));
    auto type = type_from_code(file.columns[at].type_code);
    if (!type)
      return make_error(ErrorKind::Corrupt,
                        fmt::format("Unknown type code {} for column '{}'", file.columns[at].type_code, name));
    q.needed.push_back(name);
    q.types.push_back(*type);
    q.footer_at.push_back(at);
    return q.needed.size() - 1;
  };
  for (const auto& g : group_cols) {
    SV_ASSIGN(std::size_t i, need(g));
    q.key_at.push_back(i);
  }
  for (const auto& a : aggs) {
    SV_ASSIGN(std::size_t i, need(a.column));
    std::size_t v = std::find(q.value_cols.begin(), q.value_cols.end(), i) - q.value_cols.begin();
    if (v == q.value_cols.size()) {
      q.value_cols.push_back(i);
      q.spread.push_back(0);
      q.extremes.push_back(0);
      q.numeric.push_back(0);
      q.exact.push_back(0);
    }
    if (a.kind != AggKind::Count) q.numeric[v] = 1;
    // A Std reads the extremes too: they tell an infinite value apart.
    if (a.kind == AggKind::Std) q.spread[v] = q.extremes[v] = 1;
    if (a.kind == AggKind::Min || a.kind == AggKind::Max) q.extremes[v] = 1;
    if (sums_exactly(q.types[i], a.kind)) q.exact[v] = 1;
    q.value_of.push_back(v);
  }

  // No rows, no groups: the result columns without rows.
  if (file.total_rows == 0) {
    std::vector<SchemaField> keys;
    for (const auto& g : group_cols) keys.push_back({g, ColumnType::utf8()});
    return empty_group_result(std::move(keys), aggs);
  }
  q.faults = std::make_unique<TextFault[]>(q.value_cols.size());
  SV_ASSIGN(std::vector<GroupRef> rgs, index_srvn_groups(file));

  // Windows of row groups decoded ahead while earlier ones are aggregated;
  // one fixed-width group column has rows partitioned by its key code, every
  // other key shape by the hash of its key tuple.
  if (q.key_at.size() == 1 && !q.types[q.key_at[0]].is_variable()) {
    PartitionedGroups groups(q);
    WindowStream stream(file, rgs, q, window_rows);
    SV_TRY(stream.run(groups));
    return groups.result(group_cols, aggs);
  }
  // A row group is scattered whole, its rows numbered in 32 bits.
  for (const GroupRef& g : rgs)
    if (g.rows >= UINT32_MAX) return make_error("GroupBy: frames of 4294967295 rows or more are not supported");
  auto run = [&](auto& groups) -> Result<Frame> {
    WindowStream stream(file, rgs, q, window_rows);
    SV_TRY(stream.run(groups));
    return groups.result(group_cols, aggs);
  };
  if (q.key_at.size() == 1) {
    TupleGroups<1> groups(q);
    return run(groups);
  }
  if (q.key_at.size() == 2) {
    TupleGroups<2> groups(q);
    return run(groups);
  }
  TupleGroups<0> groups(q);
  return run(groups);
}

}  // namespace sorvan
