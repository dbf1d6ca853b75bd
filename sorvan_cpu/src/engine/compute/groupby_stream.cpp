#include "engine/compute/groupby_stream.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <thread>

#include <sys/mman.h>
#include <unistd.h>

#include <fmt/format.h>
#include "engine/base/alloc.h"
#include "engine/base/calendar.h"
#include "engine/base/parallel.h"
#include "engine/compute/groupby.h"
#include "engine/compute/groupby_chunked.h"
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

namespace {

// Calls f(get) with get(row) -> the numeric reading of a cell.
template <class F>
void with_values(const Column& c, F&& f) {
  const uint8_t* raw = c.data.data();
  switch (c.dtype.tag) {
    case TypeTag::Float64:
      return f([raw](uint64_t r) {
        double v;
        std::memcpy(&v, raw + r * 8, 8);
        return v;
      });
    case TypeTag::Int64:
    case TypeTag::Date:
    case TypeTag::Timestamp:
      return f([raw](uint64_t r) {
        int64_t v;
        std::memcpy(&v, raw + r * 8, 8);
        return static_cast<double>(v);
      });
    case TypeTag::Decimal: {
      const double div = std::pow(10.0, c.dtype.scale);
      return f([raw, div](uint64_t r) {
        int64_t v;
        std::memcpy(&v, raw + r * 8, 8);
        return static_cast<double>(v) / div;
      });
    }
    case TypeTag::Boolean: return f([raw](uint64_t r) { return static_cast<double>(raw[r]); });
    case TypeTag::Utf8:
    case TypeTag::Json: return f([&c](uint64_t r) { return text_as_f64(c.text(r)); });
  }
}

// One row group grouped on its own: its rows' local group ids by first
// appearance, each local group's first row, and per value column the local
// groups' stats.
struct LocalGroups {
  Frame rows;  // the row group's needed columns
  KeyNumbering num;
  std::vector<Buffer<GroupStats>> stats;  // per value column
};

struct Request {
  std::vector<std::string> needed;       // distinct column names, group columns first
  std::vector<ColumnType> types;         // per needed column
  std::vector<std::size_t> footer_at;    // per needed column
  std::vector<std::size_t> key_at;       // per group column: needed index
  std::vector<std::size_t> value_cols;   // distinct needed indexes aggregated
  std::vector<std::size_t> value_of;     // per spec: index into value_cols
  std::vector<uint8_t> spread;           // per value column: a Std needs the squared deviations
  std::vector<uint8_t> extremes;         // per value column: a Min or Max needs them
};

Status aggregate_local(const Request& q, LocalGroups& lg) {
  SV_ASSIGN(lg.num, number_group_keys(lg.rows, q.key_at));
  const std::size_t groups = lg.num.first_row.size();
  const uint32_t* ids = lg.num.id_of_row.data();
  const uint64_t n = lg.rows.total_rows;
  lg.stats.resize(q.value_cols.size());
  for (std::size_t v = 0; v < q.value_cols.size(); ++v) {
    const Column& c = lg.rows.blocks[0].columns[q.value_cols[v]];
    Buffer<GroupStats>& st = lg.stats[v];
    st.assign(groups, GroupStats{});
    const uint8_t* valid = c.validity ? c.validity->data() : nullptr;
    with_values(c, [&](auto get) {
      GroupStats* s = st.data();
      if (!valid) {
        for (uint64_t r = 0; r < n; ++r) s[ids[r]].add(get(r));
      } else {
        for (uint64_t r = 0; r < n; ++r)
          if (valid[r]) s[ids[r]].add(get(r));
      }
      if (!q.spread[v]) return;
      // Deviations from each group's first mean.
      for (std::size_t g = 0; g < groups; ++g) s[g].ref = s[g].n ? s[g].sum / static_cast<double>(s[g].n) : 0.0;
      for (uint64_t r = 0; r < n; ++r) {
        if (valid && !valid[r]) continue;
        GroupStats& g = s[ids[r]];
        const double d = get(r) - g.ref;
        g.dev += d;
        g.sq += d * d;
      }
    });
  }
  return ok_status();
}

// The result frame of `groups` groups: per group its key words (a code and
// a value flag per group column; a text column's code is its id in `texts`)
// and per value column its stats.
Result<Frame> build_result(const Request& q_, const std::vector<std::string>& group_cols,
                         const std::vector<AggSpec>& aggs, std::size_t groups, const Buffer<uint64_t>& words_,
                         const std::vector<const gbkit::KeyTable<std::string_view>*>& texts_,
                         const std::vector<Buffer<GroupStats>>& stats_) {
  const std::size_t W = 2 * q_.key_at.size();
  std::vector<SchemaField> fields;
  std::vector<Column> cols;
  for (std::size_t k = 0; k < q_.key_at.size(); ++k) {
    const ColumnType t = q_.types[q_.key_at[k]];
    Column c(ColumnType::utf8());
    c.len = groups;
    Buffer<uint32_t> offs;
    offs.reserve(groups + 1);
    offs.push_back(0);
    ByteBuffer valid;
    bool any_null = false;
    valid.resize(groups);
    for (std::size_t g = 0; g < groups; ++g) {
      const uint64_t code = words_[g * W + 2 * k], flag = words_[g * W + 2 * k + 1];
      valid[g] = static_cast<uint8_t>(flag);
      if (!flag) {
        any_null = true;
      } else if (texts_[k]) {
        append_bytes(c.data, texts_[k]->key(static_cast<uint32_t>(code)));
      } else {
        append_bytes(c.data, key_text(t, code));
      }
      if (c.data.size() > UINT32_MAX)
        return make_error(ErrorKind::Unsupported, fmt::format("group texts of '{}' exceed 4 GiB", group_cols[k]));
      offs.push_back(static_cast<uint32_t>(c.data.size()));
    }
    c.offsets.emplace(std::move(offs));
    if (any_null) c.validity.emplace(std::move(valid));
    fields.push_back({group_cols[k], c.dtype});
    cols.push_back(std::move(c));
  }
  for (std::size_t a = 0; a < aggs.size(); ++a) {
    const Buffer<GroupStats>& st = stats_[q_.value_of[a]];
    Column c = aggregate_stats_column(st, aggs[a].kind);
    fields.push_back({aggs[a].column, c.dtype});
    cols.push_back(std::move(c));
  }
  std::vector<std::string> names;
  for (const auto& f : fields) names.push_back(f.name);
  return single_block_frame(std::move(fields), std::move(cols), std::move(names), groups);
}

// The running groups of the whole file. A group's key is a tuple of two
// words per group column: an exact code (a text's id among the column's
// texts) and a flag telling a value (1) from NULL (0).
class Groups {
 public:
  explicit Groups(const Request& q) : q_(q), words_per_(2 * q.key_at.size()), texts_(q.key_at.size()), stats_(q.value_cols.size()) {
    for (std::size_t k = 0; k < q.key_at.size(); ++k)
      if (q.types[q.key_at[k]].is_variable()) texts_[k].emplace(1024);
  }

  std::size_t size() const { return table_.size(); }

  // Folds one row group's groups in, in their order.
  void fold(const LocalGroups& lg) {
    const std::size_t W = words_per_;
    const VastaBlock& b = lg.rows.blocks[0];
    const std::size_t locals = lg.num.first_row.size();
    // Room for every local group being new, so nothing grows group by group.
    words_.reserve(words_.size() + (locals + 1) * W);
    for (auto& s : stats_) s.reserve(s.size() + locals);
    for (std::size_t l = 0; l < locals; ++l) {
      const uint32_t r = lg.num.first_row[l];
      const uint32_t cand = static_cast<uint32_t>(table_.size());
      const std::size_t at = words_.size();
      words_.resize(at + W);
      uint64_t h = gbkit::kRowHashSeed;
      for (std::size_t k = 0; k < q_.key_at.size(); ++k) {
        const Column& c = b.columns[q_.key_at[k]];
        uint64_t code = 0, flag = 0;
        if (c.is_valid(r)) {
          flag = 1;
          code = texts_[k] ? intern(k, c.text(r)) : fixed_code(c, r);
        }
        words_[at + 2 * k] = code;
        words_[at + 2 * k + 1] = flag;
        h = gbkit::fold_row_word(gbkit::fold_row_word(h, code), flag);
      }
      const uint32_t id = table_.find_or_insert(h, cand, [&](uint32_t x, uint32_t y) {
        return std::memcmp(words_.data() + std::size_t{x} * W, words_.data() + std::size_t{y} * W, W * 8) == 0;
      });
      if (id != cand) {
        words_.resize(at);
      } else {
        for (auto& s : stats_) s.push_back(GroupStats{});
      }
      for (std::size_t v = 0; v < stats_.size(); ++v) stats_[v][id].fold(lg.stats[v][l], q_.spread[v]);
    }
  }

  Result<Frame> result(const std::vector<std::string>& group_cols, const std::vector<AggSpec>& aggs) const {
    std::vector<const gbkit::KeyTable<std::string_view>*> texts;
    for (const auto& t : texts_) texts.push_back(t ? &*t : nullptr);
    return build_result(q_, group_cols, aggs, table_.size(), words_, texts, stats_);
  }

 private:
  static uint64_t fixed_code(const Column& c, uint64_t r) {
    if (c.dtype.is_boolean()) return c.data[r] != 0;
    uint64_t bits;
    std::memcpy(&bits, c.data.data() + r * 8, 8);
    if (c.dtype.tag == TypeTag::Float64) {
      double d;
      std::memcpy(&d, &bits, 8);
      if (std::isnan(d)) return 0x7ff8000000000000ULL;
      if (d == 0) return 0;
    }
    return bits;
  }

  uint64_t intern(std::size_t k, std::string_view s) {
    auto& t = *texts_[k];
    const uint64_t h = gbkit::hash_bytes(s);
    const int64_t found = t.find(h, s, [](std::string_view a, std::string_view b) { return gbkit::bytes_equal(a, b); });
    if (found >= 0) return static_cast<uint64_t>(found);
    const std::string& kept = arena_.emplace_back(s);
    return t.find_or_insert(h, std::string_view(kept),
                            [](std::string_view a, std::string_view b) { return gbkit::bytes_equal(a, b); });
  }

  const Request& q_;
  std::size_t words_per_;
  Buffer<uint64_t> words_;
  gbkit::KeyTable<uint32_t> table_{1024};
  std::vector<std::optional<gbkit::KeyTable<std::string_view>>> texts_;
  std::deque<std::string> arena_;
  std::vector<Buffer<GroupStats>> stats_;
};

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

  std::size_t size() const {
    std::size_t n = 0;
    for (const auto& p : parts_) n += p.first.size();
    return n;
  }

  // The groups in the order of their first row: the key texts, then one
  // column per spec, each filled in parallel straight from the partitions.
  Result<Frame> result(const std::vector<std::string>& group_cols, const std::vector<AggSpec>& aggs) const {
    const std::size_t groups = size();
    Buffer<uint64_t> firsts(groups);
    std::vector<std::size_t> at(parts_.size() + 1, 0);
    for (std::size_t p = 0; p < parts_.size(); ++p) at[p + 1] = at[p] + parts_[p].first.size();
    parallel_each(parts_.size(), [&](std::size_t p) {
      std::copy(parts_[p].first.begin(), parts_[p].first.end(), firsts.begin() + at[p]);
    });
    Buffer<uint64_t> order = argsort_u64_keys(firsts);
    // Per result row: its partition (high word) and its group there.
    Buffer<uint64_t> where(groups);
    parallel_for(groups, std::size_t{1} << 15, [&](std::size_t s, std::size_t e) {
      for (std::size_t g = s; g < e; ++g) {
        const uint64_t slot = order[g];
        const std::size_t p = std::upper_bound(at.begin(), at.end(), slot) - at.begin() - 1;
        where[g] = (uint64_t{p} << 32) | (slot - at[p]);
      }
    });
    std::vector<SchemaField> fields;
    std::vector<Column> cols;
    SV_ASSIGN(Column keys, key_column(group_cols[0], where));
    fields.push_back({group_cols[0], keys.dtype});
    cols.push_back(std::move(keys));
    for (std::size_t a = 0; a < aggs.size(); ++a) {
      const std::size_t v = q_.value_of[a];
      Column c = aggregate_stats_column_of(groups, aggs[a].kind, [&](std::size_t g) {
        const Acc& acc = parts_[where[g] >> 32].acc[v];
        const uint32_t l = static_cast<uint32_t>(where[g]);
        GroupStats st;
        st.n = acc.ns[l].n;
        st.sum = acc.ns[l].sum;
        if (q_.extremes[v]) {
          st.min = acc.min[l];
          st.max = acc.max[l];
        }
        if (q_.spread[v]) {
          st.ref = acc.ref[l];
          st.sq = acc.sq[l];
        }
        return st;
      });
      fields.push_back({aggs[a].column, c.dtype});
      cols.push_back(std::move(c));
    }
    std::vector<std::string> names;
    for (const auto& f : fields) names.push_back(f.name);
    return single_block_frame(std::move(fields), std::move(cols), std::move(names), groups);
  }

 private:
  struct Morsel {
    const std::vector<Column>* cols;
    uint64_t begin, end;  // rows of the row group
    uint64_t at;          // batch position of its first row
  };

  // One value column's aggregates in one partition, per group: the valid
  // count and sum side by side (one cache line per row), and only when the
  // request needs them the minimum and maximum, and the running mean and
  // squared deviations (Welford).
  struct CountSum {
    uint64_t n;
    double sum;
  };
  struct Acc {
    Buffer<CountSum> ns;
    Buffer<double> min, max, ref, sq;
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
          a.sq.push_back(0.0);
        }
      }
    }
  };

  void add_batch(const std::vector<Morsel>& ms, uint64_t base) {
    const uint64_t total = ms.back().at + (ms.back().end - ms.back().begin);
    const std::size_t P = kParts + 1, M = ms.size(), nv = q_.value_cols.size();
    place(total);
    counts_.assign(M * P, 0);
    // Pass 1: every row's partition, counted per morsel.
    parallel_each(M, [&](std::size_t m) {
      const Morsel& mo = ms[m];
      const Column& c = (*mo.cols)[q_.key_at[0]];
      uint64_t* cnt = counts_.data() + m * P;
      uint8_t* part = part_ + mo.at - mo.begin;
      const uint8_t* valid = c.validity ? c.validity->data() : nullptr;
      with_codes(c, [&](auto code) {
        if (!valid) {
          for (uint64_t r = mo.begin; r < mo.end; ++r) {
            const uint8_t p = static_cast<uint8_t>(gbkit::mix64(code(r)) >> 58);
            part[r] = p;
            ++cnt[p];
          }
          return;
        }
        for (uint64_t r = mo.begin; r < mo.end; ++r) {
          const uint8_t p = !valid[r] ? uint8_t{kParts} : static_cast<uint8_t>(gbkit::mix64(code(r)) >> 58);
          part[r] = p;
          ++cnt[p];
        }
      });
    });
    // Each partition's rows end to end, morsels in file order.
    std::vector<uint64_t> start(M * P);
    part_begin_.assign(P + 1, 0);
    uint64_t run = 0;
    for (std::size_t p = 0; p < P; ++p) {
      part_begin_[p] = run;
      for (std::size_t m = 0; m < M; ++m) {
        start[m * P + p] = run;
        run += counts_[m * P + p];
      }
    }
    part_begin_[P] = run;
    std::vector<uint8_t> with_ok(nv, 0);
    for (std::size_t v = 0; v < nv; ++v) {
      for (const Morsel& mo : ms)
        if ((*mo.cols)[q_.value_cols[v]].validity) with_ok[v] = 1;
      if (!with_ok[v]) ok_[v] = nullptr;  // no NULL value in this batch
    }
    // Pass 2: scatter keys, rows and values to their partitions' places.
    parallel_each(M, [&](std::size_t m) {
      const Morsel& mo = ms[m];
      const uint64_t n = mo.end - mo.begin;
      thread_local Buffer<uint32_t> dest;
      if (dest.size() < n) dest.resize(n);
      uint64_t* pos = start.data() + m * P;
      const uint8_t* part = part_ + mo.at - mo.begin;
      const Column& c = (*mo.cols)[q_.key_at[0]];
      uint64_t* keys = keys_;
      uint32_t* first = first_;
      with_codes(c, [&](auto code) {
        for (uint64_t r = mo.begin; r < mo.end; ++r) {
          const uint64_t d = pos[part[r]]++;
          dest[r - mo.begin] = static_cast<uint32_t>(d);
          keys[d] = code(r);
          first[d] = static_cast<uint32_t>(mo.at + (r - mo.begin));
        }
      });
      for (std::size_t v = 0; v < nv; ++v) {
        const Column& vc = (*mo.cols)[q_.value_cols[v]];
        double* out = vals_[v];
        with_values(vc, [&](auto get) {
          for (uint64_t i = 0; i < n; ++i) out[dest[i]] = get(mo.begin + i);
        });
        if (!with_ok[v]) continue;
        uint8_t* ok = ok_[v];
        if (vc.validity) {
          const uint8_t* valid = vc.validity->data();
          for (uint64_t i = 0; i < n; ++i) ok[dest[i]] = valid[mo.begin + i];
        } else {
          for (uint64_t i = 0; i < n; ++i) ok[dest[i]] = 1;
        }
      }
    });
    // Each partition folds its rows in, in file order.
    parallel_each(P, [&](std::size_t p) { fold(p, base); });
  }

  // Carves the arrays of a batch of `total` rows out of the scratch block.
  // The block is at least kLargeBlockBytes, so that the library's large
  // block cache hands it, pages already mapped, to the next call.
  void place(uint64_t total) {
    const std::size_t nv = q_.value_cols.size();
    auto room = [](uint64_t bytes) { return (bytes + 63) & ~uint64_t{63}; };
    const uint64_t need = room(total * 8) * (1 + nv) + room(total * 4) + room(total) * (1 + nv);
    if (scratch_.capacity() < need) {
      scratch_ = ByteBuffer();
      scratch_.reserve(std::max<std::size_t>(need, kLargeBlockBytes));
    }
    scratch_.resize(need);
    uint8_t* at = scratch_.data();
    auto take = [&](uint64_t bytes) {
      uint8_t* p = at;
      at += room(bytes);
      return p;
    };
    keys_ = reinterpret_cast<uint64_t*>(take(total * 8));
    vals_.resize(nv);
    for (auto& v : vals_) v = reinterpret_cast<double*>(take(total * 8));
    first_ = reinterpret_cast<uint32_t*>(take(total * 4));
    part_ = take(total);
    ok_.resize(nv);
    for (auto& o : ok_) o = take(total);
  }

  // Folds partition p's rows of the batch in, a block at a time: first the
  // block's group ids (the table slots fetched ahead of the look-ups), then
  // each value column over the block in row order.
  void fold(std::size_t p, uint64_t base) {
    Part& pt = parts_[p];
    const uint64_t b = part_begin_[p], e = part_begin_[p + 1];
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
    double* sq = a.sq.data();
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
      if constexpr (Spread) {
        // Welford: ref is the running mean, sq the squared deviations.
        const double delta = v - ref[id];
        ref[id] += delta / static_cast<double>(c.n);
        sq[id] += delta * (v - ref[id]);
      }
    }
  }

  // The Utf8 column of the groups' key texts (key_text; the NULL key a NULL
  // cell), written a range of groups per task and then joined.
  Result<Column> key_column(const std::string& name, const Buffer<uint64_t>& where) const {
    const std::size_t groups = where.size();
    const ColumnType type = q_.types[q_.key_at[0]];
    const bool integral = type.tag == TypeTag::Int64 || type.tag == TypeTag::Date || type.tag == TypeTag::Timestamp;
    constexpr std::size_t kRange = std::size_t{1} << 14;
    const std::size_t ranges = (groups + kRange - 1) / kRange;
    std::vector<std::string> text(ranges);
    Buffer<uint32_t> offs(groups + 1);
    offs[0] = 0;
    ByteBuffer valid(groups);
    std::vector<uint8_t> nulls(ranges, 0);
    parallel_each(ranges, [&](std::size_t i) {
      std::string& out = text[i];
      char buf[32];
      for (std::size_t g = i * kRange; g < std::min(groups, (i + 1) * kRange); ++g) {
        const std::size_t p = where[g] >> 32;
        valid[g] = p != kParts;
        if (p == kParts) {
          nulls[i] = 1;
        } else {
          const uint64_t code = parts_[p].table.key(static_cast<uint32_t>(where[g]));
          if (integral) {
            const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(code));
            out.append(buf, r.ptr);
          } else {
            out += key_text(type, code);
          }
        }
        offs[g + 1] = static_cast<uint32_t>(std::min<std::size_t>(out.size(), UINT32_MAX));
      }
    });
    std::vector<uint64_t> base(ranges + 1, 0);
    for (std::size_t i = 0; i < ranges; ++i) base[i + 1] = base[i] + text[i].size();
    if (base[ranges] > UINT32_MAX)
      return make_error(ErrorKind::Unsupported, fmt::format("group texts of '{}' exceed 4 GiB", name));
    Column c(ColumnType::utf8());
    c.len = groups;
    c.data.resize(base[ranges]);
    parallel_each(ranges, [&](std::size_t i) {
      if (!text[i].empty()) std::memcpy(c.data.data() + base[i], text[i].data(), text[i].size());
      const uint32_t add = static_cast<uint32_t>(base[i]);
      for (std::size_t g = i * kRange; g < std::min(groups, (i + 1) * kRange); ++g) offs[g + 1] += add;
    });
    c.offsets.emplace(std::move(offs));
    if (std::find(nulls.begin(), nulls.end(), 1) != nulls.end()) c.validity.emplace(std::move(valid));
    return c;
  }

  // Calls f(code) with code(row) -> the key's exact 64-bit code (0/1 for a
  // Boolean; Float64 with every NaN one code and -0.0 as 0.0).
  template <class F>
  static void with_codes(const Column& c, F&& f) {
    const uint8_t* raw = c.data.data();
    if (c.dtype.is_boolean()) return f([raw](uint64_t r) { return uint64_t{raw[r] != 0}; });
    if (c.dtype.tag == TypeTag::Float64)
      return f([raw](uint64_t r) {
        double d;
        std::memcpy(&d, raw + r * 8, 8);
        if (std::isnan(d)) return uint64_t{0x7ff8000000000000ULL};
        if (d == 0) return uint64_t{0};
        uint64_t v;
        std::memcpy(&v, &d, 8);
        return v;
      });
    return f([raw](uint64_t r) {
      uint64_t v;
      std::memcpy(&v, raw + r * 8, 8);
      return v;
    });
  }

  const Request& q_;
  std::vector<Part> parts_;
  // Per batch (kept between batches to spare allocations).
  Buffer<uint64_t> counts_, part_begin_;
  // The batch's rows as scattered, carved out of one scratch block (place).
  ByteBuffer scratch_;
  uint8_t* part_ = nullptr;       // per batch row: its partition
  uint64_t* keys_ = nullptr;      // per scattered row: the key code
  uint32_t* first_ = nullptr;     // per scattered row: its batch row
  std::vector<double*> vals_;     // per value column, per scattered row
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
class WindowStream {
 public:
  struct Span {
    std::size_t w0 = 0, w1 = 0;  // row groups
    uint64_t base = 0;           // the file row of its first row
  };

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
    waiting_ = std::make_unique<std::atomic<std::size_t>[]>(spans_.size());
  }

  Status run(PartitionedGroups& groups) {
    groups_ = &groups;
    for (std::size_t i = 0; i < spans_.size(); ++i)
      waiting_[i].store(tasks_of(i) + (i > 0 ? 1 : 0), std::memory_order_relaxed);
    for (std::size_t i = 0; i < ahead_ && i < spans_.size(); ++i) launch(i);
    tg_.wait();
    return std::move(failure_);
  }

 private:
  struct Slot {
    std::vector<std::vector<Column>> per;  // per row group of the window: its needed columns
    std::vector<Status> status;            // per chunk task
  };

  std::size_t tasks_of(std::size_t i) const { return (spans_[i].w1 - spans_[i].w0) * ncols_; }

  void launch(std::size_t i) {
    const Span& w = spans_[i];
    Slot& s = slots_[i % ahead_];
    if (s.per.size() < w.w1 - w.w0) s.per.resize(w.w1 - w.w0);
    for (auto& cols : s.per) cols.resize(ncols_);
    s.status.assign(tasks_of(i), ok_status());
    for (std::size_t t = 0; t < tasks_of(i); ++t)
      tg_.run([this, i, t] {
        decode(i, t);
        arrive(i);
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
    // A chunk of at least a quarter of a large block decodes into a whole one: the
    // library's large block cache then keeps its pages mapped for the next
    // call instead of handing them back to the system.
    if (!q_.types[c].is_variable()) {
      const uint64_t bytes = g.rows * (q_.types[c].is_boolean() ? 1 : 8);
      col.data.reserve(reusable_block_bytes(bytes));
    }
    map_in(file_, ch.validity, ch.validity_len);
    map_in(file_, ch.offsets, ch.offsets_len);
    map_in(file_, ch.data, ch.data_len);
    s.status[t] = decode_srvn_chunk_into(ch, q_.types[c], g.rows, q_.needed[c], col);
    srvn_release_chunk(file_, ch);
  }

  // One party of window i's wait is done: its chunks and the aggregation of
  // the window before it.
  void arrive(std::size_t i) {
    if (waiting_[i].fetch_sub(1, std::memory_order_acq_rel) == 1) tg_.run([this, i] { aggregate(i); });
  }

  void aggregate(std::size_t i) {
    const Span& w = spans_[i];
    Slot& s = slots_[i % ahead_];
    for (std::size_t t = 0; t < s.status.size(); ++t)
      if (!s.status[t].ok()) {
        // The first damaged chunk in file order ends the stream: no later
        // window is aggregated or decoded.
        failure_ = make_error(s.status[t].error_kind(),
                              fmt::format("row group {}: {}", w.w0 + t / ncols_, s.status[t].error()));
        return;
      }
    std::vector<const std::vector<Column>*> ptrs;
    std::vector<uint64_t> counts;
    for (std::size_t r = 0; r < w.w1 - w.w0; ++r) {
      if (rgs_[w.w0 + r].rows == 0) continue;
      ptrs.push_back(&s.per[r]);
      counts.push_back(rgs_[w.w0 + r].rows);
    }
    // Isolated: while waiting for its own parts this thread takes no chunk
    // to decode, which would hold up the windows after this one.
    run_isolated([&] { groups_->add(ptrs, counts, w.base); });
    if (i + ahead_ < spans_.size()) launch(i + ahead_);
    if (i + 1 < spans_.size()) arrive(i + 1);
  }

  const SrvnFile& file_;
  const std::vector<GroupRef>& rgs_;
  const Request& q_;
  const std::size_t ncols_;
  std::vector<Span> spans_;
  std::size_t ahead_ = 1;
  std::vector<Slot> slots_;
  std::unique_ptr<std::atomic<std::size_t>[]> waiting_;
  PartitionedGroups* groups_ = nullptr;
  Status failure_;
  TaskGroup tg_;
};

}  // namespace

Result<Frame> streaming_group_by(const std::string& path, const std::vector<std::string>& group_cols,
                                 const std::vector<AggSpec>& aggs, uint64_t window_rows) {
  if (group_cols.empty()) return make_error("Streaming GroupBy: at least one group column is required");
  if (aggs.empty()) return make_error("Streaming GroupBy: at least one aggregation is required");
  auto map = MappedFile::open(path);
  if (!map) return make_error(map.error_kind(), fmt::format("Cannot open '{}': {}", path, map.error()));
  SV_ASSIGN(SrvnFile file, open_srvn_bytes(map->data(), map->size()));
  file.map = std::move(map).value();
  if (file.total_rows == 0) return empty_frame();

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
    }
    if (a.kind == AggKind::Std) q.spread[v] = 1;
    if (a.kind == AggKind::Min || a.kind == AggKind::Max) q.extremes[v] = 1;
    q.value_of.push_back(v);
  }

  SV_ASSIGN(std::vector<GroupRef> rgs, index_srvn_groups(file));
  std::vector<SchemaField> fields;
  for (std::size_t i = 0; i < q.needed.size(); ++i) fields.push_back({q.needed[i], q.types[i]});
  const SchemaPtr schema = std::make_shared<const VastaSchema>(schema_from_fields(std::move(fields)));

  const std::size_t ncols = q.needed.size();
  // Decodes the needed columns of row groups [w0, w1), every chunk a task,
  // into `cols` (whose buffers are reused: a window decodes into the pages
  // of the one before it); a decoded chunk's file pages are let go.
  auto decode = [&](std::size_t w0, std::size_t w1, std::vector<Column>& cols) -> Status {
    const std::size_t tasks = (w1 - w0) * ncols;
    cols.resize(tasks);
    std::vector<Status> status(tasks);
    parallel_each(tasks, [&](std::size_t t) {
      const GroupRef& g = rgs[w0 + t / ncols];
      const std::size_t c = t % ncols;
      if (g.rows == 0) {
        cols[t].len = 0;
        return;
      }
      status[t] = decode_srvn_chunk_into(g.chunks[q.footer_at[c]], q.types[c], g.rows, q.needed[c], cols[t]);
      srvn_release_chunk(file, g.chunks[q.footer_at[c]]);
    });
    for (std::size_t t = 0; t < tasks; ++t)
      if (!status[t].ok())
        return make_error(status[t].error_kind(), fmt::format("row group {}: {}", w0 + t / ncols, status[t].error()));
    return ok_status();
  };

  // One fixed-width group column: rows partitioned by key hash, windows of
  // row groups decoded ahead while earlier ones are aggregated.
  if (q.key_at.size() == 1 && !q.types[q.key_at[0]].is_variable()) {
    PartitionedGroups groups(q);
    WindowStream stream(file, rgs, q, window_rows);
    SV_TRY(stream.run(groups));
    if (groups.size() == 0) return empty_frame();
    return groups.result(group_cols, aggs);
  }

  Groups groups(q);
  const std::size_t window = std::max(1u, std::thread::hardware_concurrency());
  // The window's columns, handed back after each window so that the next
  // one decodes into their buffers.
  std::vector<Column> cols;
  for (std::size_t w0 = 0; w0 < rgs.size(); w0 += window) {
    const std::size_t w1 = std::min(rgs.size(), w0 + window);
    SV_TRY(decode(w0, w1, cols));
    std::vector<LocalGroups> local(w1 - w0);
    std::vector<Status> agg_status(w1 - w0);
    parallel_each(w1 - w0, [&](std::size_t i) {
      const GroupRef& g = rgs[w0 + i];
      if (g.rows == 0) return;
      LocalGroups& lg = local[i];
      lg.rows.schema = schema;
      VastaBlock b;
      b.rows = g.rows;
      b.column_names = q.needed;
      for (std::size_t c = 0; c < ncols; ++c) b.columns.push_back(std::move(cols[i * ncols + c]));
      lg.rows.total_rows = g.rows;
      lg.rows.blocks.push_back(std::move(b));
      agg_status[i] = aggregate_local(q, lg);
    });
    for (auto& st : agg_status)
      if (!st.ok()) return st.take_error();
    for (auto& lg : local)
      if (lg.rows.total_rows > 0) groups.fold(lg);
    for (std::size_t i = 0; i < local.size(); ++i) {
      if (local[i].rows.blocks.empty()) continue;
      auto& back = local[i].rows.blocks[0].columns;
      for (std::size_t c = 0; c < ncols && c < back.size(); ++c) cols[i * ncols + c] = std::move(back[c]);
    }
  }
  if (groups.size() == 0) return empty_frame();
  return groups.result(group_cols, aggs);
}

}  // namespace sorvan
