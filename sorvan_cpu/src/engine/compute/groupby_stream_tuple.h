// The running groups of several or text group columns in the streamed
// group-by. Included by the streamed group-by only.
#pragma once

#include "engine/compute/groupby_stream_parts.h"

namespace sorvan::gb_stream {

// The running groups of every other key shape (several group columns, text
// columns), built in parallel like PartitionedGroups: the rows of a batch of
// whole row groups are scattered by the hash of their key tuple into
// partitions, each partition's rows kept in file order, and each partition
// owns its groups (no locks). Inside a partition every row group's rows are
// first aggregated on their own (fresh stats in row order, then the spread
// around the row group's own mean) and then folded into the groups' running
// stats, row group after row group: the very operations, in the very order,
// of aggregating each row group alone and folding the row groups in file
// order. The groups are finally put in the order of their first row.
//
// Each row's key travels with it as a cell of two words per group column
// (KeyCell), so that a look-up compares words, not the row's text; a group
// keeps the cells of its first row, and its key texts in the partition's
// own text store. With NK (1 or 2) group columns the cells also sit in the
// table's slots, so a look-up reads no group's words; NK = 0 serves any
// number of group columns.
template <std::size_t NK>
class TupleGroups {
 public:
  static constexpr std::size_t kParts = 64;
  static constexpr unsigned kPartShift = 58;
  static constexpr uint64_t kMorsel = uint64_t{1} << 14;
  // Rows scattered at a time, unless one row group holds more (a row group
  // is never cut: its rows are aggregated together).
  static constexpr uint64_t kBatchRows = uint64_t{1} << 19;

  explicit TupleGroups(const Request& q) : q_(q), nk_(q.key_at.size()), W_(4 * q.key_at.size()), parts_(kParts) {
    for (std::size_t k = 0; k < nk_; ++k) text_key_.push_back(q.types[q.key_at[k]].is_variable() ? 1 : 0);
    for (auto& p : parts_) {
      p.total.resize(q.value_cols.size());
      p.local.resize(q.value_cols.size());
    }
  }

  // Adds consecutive row groups (their needed columns, in request order)
  // whose first row is row `base` of the file.
  void add(const std::vector<const std::vector<Column>*>& groups, const std::vector<uint64_t>& rows, uint64_t base) {
    for (std::size_t g0 = 0; g0 < groups.size();) {
      std::size_t g1 = g0;
      uint64_t total = 0;
      while (g1 < groups.size() && (g1 == g0 || total + rows[g1] <= kBatchRows)) total += rows[g1++];
      add_batch(groups, rows, g0, g1, base);
      base += total;
      g0 = g1;
    }
  }

  std::size_t size() const {
    std::size_t n = 0;
    for (const auto& p : parts_) n += p.first.size();
    return n;
  }

  // The groups in the order of their first row: one Utf8 column per group
  // column, then one column per spec.
  Result<Frame> result(const std::vector<std::string>& group_cols, const std::vector<AggSpec>& aggs) const {
    const std::size_t groups = size();
    const Buffer<uint64_t> where =
        order_by_first_row(parts_.size(), [&](std::size_t p) -> const Buffer<uint64_t>& { return parts_[p].first; });
    std::vector<SchemaField> fields;
    std::vector<Column> cols;
    for (std::size_t k = 0; k < nk_; ++k) {
      const ColumnType type = q_.types[q_.key_at[k]];
      SV_ASSIGN(Column c, key_text_column(group_cols[k], groups, [&](std::size_t g, std::string& out) {
                  const Part& pt = parts_[where[g] >> 32];
                  const uint64_t* w = pt.words.data() + std::size_t{static_cast<uint32_t>(where[g])} * W_ + 4 * k;
                  if (text_key_[k]) {
                    if (w[1] == kNullText) return false;
                    out.append(reinterpret_cast<const char*>(pt.texts.data()) + w[2], static_cast<std::size_t>(w[3]));
                  } else {
                    if (!w[1]) return false;
                    out += key_text(type, w[0]);
                  }
                  return true;
                }));
      fields.push_back({group_cols[k], c.dtype});
      cols.push_back(std::move(c));
    }
    for (std::size_t a = 0; a < aggs.size(); ++a) {
      const std::size_t v = q_.value_of[a];
      Column c = aggregate_state_column(groups, aggs[a].kind, [&](std::size_t g) {
        return parts_[where[g] >> 32].total[v][static_cast<uint32_t>(where[g])];
      }, q_.exact_scale(v));
      fields.push_back({aggs[a].column, c.dtype});
      cols.push_back(std::move(c));
    }
    return single_block_frame(std::move(fields), std::move(cols), groups);
  }

 private:
  // One group column's cell of a row. A fixed-width cell: its exact code and
  // 1, or 0 and 0 for NULL. A text: packed (gbkit::ShortText) when it has
  // at most 15 bytes, otherwise 0 and kLongText with its length (the bytes
  // are then compared in place); 0 and kNullText for NULL. Two cells of one
  // column are equal exactly when their keys are, long texts aside.
  struct KeyCell {
    uint64_t lo, hi;
  };
  static constexpr uint64_t kNullText = uint64_t{0xff} << 56;
  static constexpr uint64_t kLongText = uint64_t{0xfe} << 56;
  // What the partitions' tables hold: the group's number, or its cells.
  using TableKey = std::conditional_t<NK == 0, uint32_t, std::array<KeyCell, NK>>;

  struct Morsel {
    const std::vector<Column>* cols;
    uint64_t begin, end;  // rows of the row group
    uint64_t at;          // batch position of its first row
  };
  struct Part {
    gbkit::KeyTable<TableKey> table{64};  // numbers the partition's groups
    Buffer<uint64_t> first;               // per group: its first row in the file
    Buffer<uint64_t> words;               // per group: its key words
    ByteBuffer texts;                     // the groups' key texts
    std::vector<Buffer<AggState>> total;  // per value column, per group: the running stats
    std::vector<Buffer<AggState>> local;  // per value column, per group: the current row group's
    Buffer<uint64_t> stamp;                 // per group: the last row group segment it had rows in
    uint64_t round = 0;                     // segments seen
    std::vector<uint32_t> touched;          // the groups of the current segment
  };

  void add_batch(const std::vector<const std::vector<Column>*>& groups, const std::vector<uint64_t>& rows,
                 std::size_t g0, std::size_t g1, uint64_t base) {
    ms_.clear();
    rg_morsel_.clear();
    rg_at_.clear();
    uint64_t at = 0;
    for (std::size_t g = g0; g < g1; ++g) {
      rg_morsel_.push_back(ms_.size());
      rg_at_.push_back(at);
      for (uint64_t r = 0; r < rows[g]; r += kMorsel) {
        const uint64_t e = std::min(rows[g], r + kMorsel);
        ms_.push_back({groups[g], r, e, at});
        at += e - r;
      }
    }
    rg_morsel_.push_back(ms_.size());
    const uint64_t total = at;
    const std::size_t P = kParts, M = ms_.size(), nv = q_.value_cols.size(), R = g1 - g0;
    place(total);
    counts_.assign(M * P, 0);
    // Pass 1: every row's tuple hash and partition, counted per morsel.
    parallel_each(M, [&](std::size_t m) {
      const Morsel& mo = ms_[m];
      const uint64_t n = mo.end - mo.begin;
      uint64_t* h = hash_ + mo.at;
      std::fill(h, h + n, gbkit::kRowHashSeed);
      for (std::size_t k = 0; k < nk_; ++k) {
        const Column& c = (*mo.cols)[q_.key_at[k]];
        const uint8_t* valid = c.validity ? c.validity->data() + mo.begin : nullptr;
        if (text_key_[k]) {
          const uint32_t* o = c.offsets->data() + mo.begin;
          const char* d = reinterpret_cast<const char*>(c.data.data());
          for (uint64_t i = 0; i < n; ++i) {
            const uint64_t flag = valid ? valid[i] != 0 : 1;
            uint64_t word = 0;
            if (flag) {
              const std::string_view t(d + o[i], o[i + 1] - o[i]);
              word = t.size() <= gbkit::ShortText::kMaxLen ? gbkit::hash_short_text(gbkit::ShortText::pack(t))
                                                            : gbkit::hash_bytes(t);
            }
            h[i] = gbkit::fold_key_cell(h[i], word, flag);
          }
        } else {
          with_key_codes(c, [&](auto code) {
            for (uint64_t i = 0; i < n; ++i) {
              const uint64_t flag = valid ? valid[i] != 0 : 1;
              h[i] = gbkit::fold_key_cell(h[i], flag ? code(mo.begin + i) : 0, flag);
            }
          });
        }
      }
      uint64_t* cnt = counts_.data() + m * P;
      uint8_t* part = part_ + mo.at;
      for (uint64_t i = 0; i < n; ++i) {
        const uint8_t p = static_cast<uint8_t>(h[i] >> kPartShift);
        part[i] = p;
        ++cnt[p];
      }
    });
    // Each partition's rows end to end, morsels in file order; where each
    // row group's rows of each partition begin.
    start_.resize(M * P);
    seg_.resize((R + 1) * P);
    uint64_t run = 0;
    for (std::size_t p = 0; p < P; ++p) {
      for (std::size_t j = 0; j < R; ++j) {
        seg_[j * P + p] = run;
        for (std::size_t m = rg_morsel_[j]; m < rg_morsel_[j + 1]; ++m) {
          start_[m * P + p] = run;
          run += counts_[m * P + p];
        }
      }
      seg_[R * P + p] = run;
    }
    std::vector<uint8_t> with_ok(nv, 0);
    for (std::size_t v = 0; v < nv; ++v) {
      for (const Morsel& mo : ms_)
        if ((*mo.cols)[q_.value_cols[v]].validity) with_ok[v] = 1;
      if (!with_ok[v]) ok_[v] = nullptr;  // no NULL value in this batch
    }
    // Pass 2: hashes, rows and values to their partitions' places.
    parallel_each(M, [&](std::size_t m) {
      const Morsel& mo = ms_[m];
      const uint64_t n = mo.end - mo.begin;
      thread_local Buffer<uint32_t> dest;
      if (dest.size() < n) dest.resize(n);
      uint64_t* pos = start_.data() + m * P;
      const uint8_t* part = part_ + mo.at;
      const uint64_t* h = hash_ + mo.at;
      for (uint64_t i = 0; i < n; ++i) {
        const uint64_t d = pos[part[i]]++;
        dest[i] = static_cast<uint32_t>(d);
        shash_[d] = h[i];
        srow_[d] = static_cast<uint32_t>(mo.at + i);
      }
      for (std::size_t k = 0; k < nk_; ++k) {
        const Column& c = (*mo.cols)[q_.key_at[k]];
        KeyCell* out = keys_[k];
        if (text_key_[k]) {
          for (uint64_t i = 0; i < n; ++i) out[dest[i]] = text_cell(c, mo.begin + i);
        } else {
          const uint8_t* valid = c.validity ? c.validity->data() : nullptr;
          with_key_codes(c, [&](auto code) {
            for (uint64_t i = 0; i < n; ++i) {
              const uint64_t r = mo.begin + i;
              out[dest[i]] = !valid || valid[r] ? KeyCell{code(r), 1} : KeyCell{0, 0};
            }
          });
        }
      }
      for (std::size_t v = 0; v < nv; ++v) {
        scatter_values((*mo.cols)[q_.value_cols[v]], mo.begin, n, dest.data(), vals_[v], with_ok[v] ? ok_[v] : nullptr,
                       q_.fault_of(v), base + mo.at);
        if (q_.exact[v]) scatter_units((*mo.cols)[q_.value_cols[v]], mo.begin, n, dest.data(), units_[v]);
      }
    });
    // Each partition folds its rows in, row group by row group.
    parallel_each(P, [&](std::size_t p) {
      for (std::size_t j = 0; j < R; ++j) fold(p, *groups[g0 + j], rg_at_[j], seg_[j * P + p], seg_[(j + 1) * P + p], base);
    });
  }

  // Carves the arrays of a batch of `total` rows out of the scratch block.
  void place(uint64_t total) {
    const std::size_t nv = q_.value_cols.size();
    const std::size_t ne = static_cast<std::size_t>(std::count(q_.exact.begin(), q_.exact.end(), 1));
    using C = ScratchCarver;
    ScratchCarver carve(scratch_, C::room(total * 8) * (2 + nv + ne) + C::room(total * 16) * nk_ +
                                      C::room(total * 4) + C::room(total) * (1 + nv));
    hash_ = carve.take<uint64_t>(total);
    shash_ = carve.take<uint64_t>(total);
    vals_.resize(nv);
    for (auto& v : vals_) v = carve.take<double>(total);
    units_.assign(nv, nullptr);
    for (std::size_t v = 0; v < nv; ++v)
      if (q_.exact[v]) units_[v] = carve.take<int64_t>(total);
    keys_.resize(nk_);
    for (auto& k : keys_) k = carve.take<KeyCell>(total);
    srow_ = carve.take<uint32_t>(total);
    part_ = carve.take<uint8_t>(total);
    ok_.resize(nv);
    for (auto& o : ok_) o = carve.take<uint8_t>(total);
  }

  static KeyCell text_cell(const Column& c, uint64_t r) {
    if (c.validity && !(*c.validity)[r]) return {0, kNullText};
    const std::string_view t = c.text(r);
    if (t.size() > gbkit::ShortText::kMaxLen) return {0, kLongText | t.size()};
    const gbkit::ShortText p = gbkit::ShortText::pack(t);
    return {p.lo, p.hi};
  }

  // Whether the scattered row d (row r of its row group) holds group g's key.
  bool same_key(const Part& pt, uint32_t g, uint64_t d, const std::vector<Column>& cols, uint64_t r) const {
    const uint64_t* w = pt.words.data() + std::size_t{g} * W_;
    for (std::size_t k = 0; k < nk_; ++k, w += 4) {
      const KeyCell& x = keys_[k][d];
      if (x.lo != w[0] || x.hi != w[1]) return false;
      if (text_key_[k] && (x.hi >> 56) == (kLongText >> 56)) {
        const std::string_view t = cols[q_.key_at[k]].text(r);
        if (std::memcmp(t.data(), pt.texts.data() + w[2], t.size()) != 0) return false;
      }
    }
    return true;
  }

  // Whether the long texts of the scattered row d (row r of its row group)
  // equal those of group g, whose cells equal the row's.
  bool same_long_texts(const Part& pt, uint32_t g, uint64_t d, const std::vector<Column>& cols, uint64_t r) const {
    const uint64_t* w = pt.words.data() + std::size_t{g} * W_;
    for (std::size_t k = 0; k < nk_; ++k, w += 4) {
      if (!text_key_[k] || (keys_[k][d].hi >> 56) != (kLongText >> 56)) continue;
      const std::string_view t = cols[q_.key_at[k]].text(r);
      if (std::memcmp(t.data(), pt.texts.data() + w[2], t.size()) != 0) return false;
    }
    return true;
  }

  // The group of the scattered row d (row r of its row group, row file_row
  // of the file), added when new.
  uint32_t group_of(Part& pt, uint64_t h, uint64_t d, const std::vector<Column>& cols, uint64_t r,
                    uint64_t file_row) {
    if constexpr (NK == 0) {
      const int64_t id = pt.table.find_if(h, [&](uint32_t g, uint32_t) { return same_key(pt, g, d, cols, r); });
      if (id >= 0) return static_cast<uint32_t>(id);
      return add_group(pt, h, d, cols, r, file_row, static_cast<uint32_t>(pt.first.size()));
    } else {
      TableKey probe;
      bool any_long = false;
      for (std::size_t k = 0; k < NK; ++k) {
        probe[k] = keys_[k][d];
        any_long = any_long || (text_key_[k] && (probe[k].hi >> 56) == (kLongText >> 56));
      }
      const int64_t id = pt.table.find_if(h, [&](const TableKey& key, uint32_t g) {
        for (std::size_t k = 0; k < NK; ++k)
          if (((key[k].lo ^ probe[k].lo) | (key[k].hi ^ probe[k].hi)) != 0) return false;
        return !any_long || same_long_texts(pt, g, d, cols, r);
      });
      if (id >= 0) return static_cast<uint32_t>(id);
      return add_group(pt, h, d, cols, r, file_row, probe);
    }
  }

  // A new group of the partition whose key is that of the scattered row d
  // (row r of its row group); `table_key` is what its table slot holds.
  uint32_t add_group(Part& pt, uint64_t h, uint64_t d, const std::vector<Column>& cols, uint64_t r,
                     uint64_t file_row, const TableKey& table_key) {
    const uint32_t g = static_cast<uint32_t>(pt.first.size());
    pt.first.push_back(file_row);
    for (std::size_t k = 0; k < nk_; ++k) {
      const KeyCell& x = keys_[k][d];
      uint64_t off = 0, len = 0;
      if (text_key_[k] && x.hi != kNullText) {
        const std::string_view t = cols[q_.key_at[k]].text(r);
        off = pt.texts.size();
        len = t.size();
        append_bytes(pt.texts, t);
      }
      pt.words.push_back(x.lo);
      pt.words.push_back(x.hi);
      pt.words.push_back(off);
      pt.words.push_back(len);
    }
    for (auto& t : pt.total) t.push_back(AggState{});
    for (auto& l : pt.local) l.push_back(AggState{});
    pt.stamp.push_back(0);
    pt.table.insert_new(h, table_key);
    return g;
  }

  // Folds partition p's rows [b, e) of the batch, all of one row group
  // (its columns `cols`, its first row at batch position rg_at), in.
  void fold(std::size_t p, const std::vector<Column>& cols, uint64_t rg_at, uint64_t b, uint64_t e, uint64_t base) {
    if (b == e) return;
    Part& pt = parts_[p];
    const uint64_t round = ++pt.round;
    pt.touched.clear();
    // Group ids (the table slots fetched ahead of the look-ups), in place of
    // the rows.
    constexpr uint64_t kBlock = 64;
    for (uint64_t d0 = b; d0 < e; d0 += kBlock) {
      const uint64_t m = std::min(kBlock, e - d0);
      for (uint64_t i = 0; i < m; ++i) pt.table.prefetch(shash_[d0 + i]);
      for (uint64_t d = d0; d < d0 + m; ++d) {
        const uint64_t h = shash_[d];
        const uint64_t r = srow_[d] - rg_at;
        const uint32_t g = group_of(pt, h, d, cols, r, base + srow_[d]);
        srow_[d] = g;
        if (pt.stamp[g] != round) {
          pt.stamp[g] = round;
          pt.touched.push_back(g);
        }
      }
    }
    const uint32_t* ids = srow_;
    for (std::size_t v = 0; v < pt.total.size(); ++v) {
      AggState* local = pt.local[v].data();
      AggState* total = pt.total[v].data();
      const double* x = vals_[v];
      const uint8_t* ok = ok_[v];
      for (uint32_t g : pt.touched) local[g] = AggState{};
      if (!ok) {
        for (uint64_t d = b; d < e; ++d) local[ids[d]].add(x[d]);
      } else {
        for (uint64_t d = b; d < e; ++d)
          if (ok[d]) local[ids[d]].add(x[d]);
      }
      const bool spread = q_.spread[v] != 0;
      if (spread) {
        // Deviations from each group's mean in this row group.
        for (uint32_t g : pt.touched) local[g].begin_spread();
        for (uint64_t d = b; d < e; ++d)
          if (!ok || ok[d]) local[ids[d]].add_deviation(x[d]);
        for (uint32_t g : pt.touched) local[g].end_spread();
      }
      if (q_.exact[v]) {
        const int64_t* u = units_[v];
        for (uint64_t d = b; d < e; ++d)
          if (!ok || ok[d]) local[ids[d]].add_exact(u[d]);
      }
      for (uint32_t g : pt.touched) total[g].fold(local[g], spread);
    }
  }

  const Request& q_;
  const std::size_t nk_, W_;
  std::vector<uint8_t> text_key_;  // per group column: it holds text
  std::vector<Part> parts_;
  // Per batch (kept between batches to spare allocations).
  std::vector<Morsel> ms_;
  std::vector<std::size_t> rg_morsel_;  // per row group of the batch: its first morsel (and the end)
  std::vector<uint64_t> rg_at_;         // per row group of the batch: the batch position of its first row
  Buffer<uint64_t> counts_, start_, seg_;
  ByteBuffer scratch_;
  uint64_t* hash_ = nullptr;    // per batch row: its tuple hash
  uint8_t* part_ = nullptr;     // per batch row: its partition
  uint64_t* shash_ = nullptr;   // per scattered row: its tuple hash
  uint32_t* srow_ = nullptr;    // per scattered row: its batch row, then its group
  std::vector<KeyCell*> keys_;  // per group column, per scattered row: its key cell
  std::vector<double*> vals_;   // per value column, per scattered row
  std::vector<int64_t*> units_; // per exact value column, per scattered row: the unscaled value
  std::vector<uint8_t*> ok_;    // per value column: NULL marks, or null
};

}  // namespace sorvan::gb_stream
