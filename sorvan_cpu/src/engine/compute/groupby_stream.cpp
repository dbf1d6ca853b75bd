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

// Calls f(code) with code(row) -> the exact 64-bit key code of a fixed-width
// cell (0/1 for a Boolean; Float64 with every NaN one code and -0.0 as 0.0).
template <class F>
void with_key_codes(const Column& c, F&& f) {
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

// The Utf8 key column of `groups` groups: text(g, out) appends group g's key
// text to out and tells whether it has one (false: a NULL cell). Written a
// range of groups per task, then joined.
template <class Text>
Result<Column> key_text_column(const std::string& name, std::size_t groups, Text&& text) {
  constexpr std::size_t kRange = std::size_t{1} << 14;
  const std::size_t ranges = (groups + kRange - 1) / kRange;
  std::vector<std::string> part(ranges);
  Buffer<uint32_t> offs(groups + 1);
  offs[0] = 0;
  ByteBuffer valid(groups);
  std::vector<uint8_t> nulls(ranges, 0);
  parallel_each(ranges, [&](std::size_t i) {
    std::string& out = part[i];
    for (std::size_t g = i * kRange; g < std::min(groups, (i + 1) * kRange); ++g) {
      valid[g] = text(g, out) ? 1 : 0;
      if (!valid[g]) nulls[i] = 1;
      offs[g + 1] = static_cast<uint32_t>(std::min<std::size_t>(out.size(), UINT32_MAX));
    }
  });
  std::vector<uint64_t> base(ranges + 1, 0);
  for (std::size_t i = 0; i < ranges; ++i) base[i + 1] = base[i] + part[i].size();
  if (base[ranges] > UINT32_MAX)
    return make_error(ErrorKind::Unsupported, fmt::format("group texts of '{}' exceed 4 GiB", name));
  Column c(ColumnType::utf8());
  c.len = groups;
  c.data.resize(base[ranges]);
  parallel_each(ranges, [&](std::size_t i) {
    if (!part[i].empty()) std::memcpy(c.data.data() + base[i], part[i].data(), part[i].size());
    const uint32_t add = static_cast<uint32_t>(base[i]);
    for (std::size_t g = i * kRange; g < std::min(groups, (i + 1) * kRange); ++g) offs[g + 1] += add;
  });
  c.offsets.emplace(std::move(offs));
  if (std::find(nulls.begin(), nulls.end(), 1) != nulls.end()) c.validity.emplace(std::move(valid));
  return c;
}

// The positions, partition (high word) and group there (low word), of the
// groups of every partition in the order of their first row; `firsts(p)`
// gives partition p's first rows, per group.
template <class Firsts>
Buffer<uint64_t> order_by_first_row(std::size_t parts, Firsts&& firsts) {
  std::vector<std::size_t> at(parts + 1, 0);
  for (std::size_t p = 0; p < parts; ++p) at[p + 1] = at[p] + firsts(p).size();
  const std::size_t groups = at[parts];
  Buffer<uint64_t> all(groups);
  parallel_each(parts, [&](std::size_t p) { std::copy(firsts(p).begin(), firsts(p).end(), all.begin() + at[p]); });
  Buffer<uint64_t> order = argsort_u64_keys(all);
  Buffer<uint64_t> where(groups);
  parallel_for(groups, std::size_t{1} << 15, [&](std::size_t s, std::size_t e) {
    for (std::size_t g = s; g < e; ++g) {
      const uint64_t slot = order[g];
      const std::size_t p = std::upper_bound(at.begin(), at.end(), slot) - at.begin() - 1;
      where[g] = (uint64_t{p} << 32) | (slot - at[p]);
    }
  });
  return where;
}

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
      Column c = aggregate_stats_column_of(groups, aggs[a].kind, [&](std::size_t g) {
        return parts_[where[g] >> 32].total[v][static_cast<uint32_t>(where[g])];
      });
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
    std::vector<Buffer<GroupStats>> total;  // per value column, per group: the running stats
    std::vector<Buffer<GroupStats>> local;  // per value column, per group: the current row group's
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
            h[i] = gbkit::fold_row_word(gbkit::fold_row_word(h[i], word), flag);
          }
        } else {
          with_key_codes(c, [&](auto code) {
            for (uint64_t i = 0; i < n; ++i) {
              const uint64_t flag = valid ? valid[i] != 0 : 1;
              h[i] = gbkit::fold_row_word(gbkit::fold_row_word(h[i], flag ? code(mo.begin + i) : 0), flag);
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
    // Each partition folds its rows in, row group by row group.
    parallel_each(P, [&](std::size_t p) {
      for (std::size_t j = 0; j < R; ++j) fold(p, *groups[g0 + j], rg_at_[j], seg_[j * P + p], seg_[(j + 1) * P + p], base);
    });
  }

  // Carves the arrays of a batch of `total` rows out of the scratch block.
  void place(uint64_t total) {
    const std::size_t nv = q_.value_cols.size();
    auto room = [](uint64_t bytes) { return (bytes + 63) & ~uint64_t{63}; };
    const uint64_t need = room(total * 8) * (2 + nv) + room(total * 16) * nk_ + room(total * 4) + room(total) * (1 + nv);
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
    hash_ = reinterpret_cast<uint64_t*>(take(total * 8));
    shash_ = reinterpret_cast<uint64_t*>(take(total * 8));
    vals_.resize(nv);
    for (auto& v : vals_) v = reinterpret_cast<double*>(take(total * 8));
    keys_.resize(nk_);
    for (auto& k : keys_) k = reinterpret_cast<KeyCell*>(take(total * 16));
    srow_ = reinterpret_cast<uint32_t*>(take(total * 4));
    part_ = take(total);
    ok_.resize(nv);
    for (auto& o : ok_) o = take(total);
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
    for (auto& t : pt.total) t.push_back(GroupStats{});
    for (auto& l : pt.local) l.push_back(GroupStats{});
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
      GroupStats* local = pt.local[v].data();
      GroupStats* total = pt.total[v].data();
      const double* x = vals_[v];
      const uint8_t* ok = ok_[v];
      for (uint32_t g : pt.touched) local[g] = GroupStats{};
      if (!ok) {
        for (uint64_t d = b; d < e; ++d) local[ids[d]].add(x[d]);
      } else {
        for (uint64_t d = b; d < e; ++d)
          if (ok[d]) local[ids[d]].add(x[d]);
      }
      const bool spread = q_.spread[v] != 0;
      if (spread) {
        // Deviations from each group's mean in this row group.
        for (uint32_t g : pt.touched) local[g].ref = local[g].n ? local[g].sum / static_cast<double>(local[g].n) : 0.0;
        for (uint64_t d = b; d < e; ++d) {
          if (ok && !ok[d]) continue;
          GroupStats& s = local[ids[d]];
          const double dv = x[d] - s.ref;
          s.dev += dv;
          s.sq += dv * dv;
        }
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
  std::vector<uint8_t*> ok_;    // per value column: NULL marks, or null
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
      with_key_codes(c, [&](auto code) {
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
      with_key_codes(c, [&](auto code) {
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

  // Runs the file through `groups` (PartitionedGroups or TupleGroups).
  template <class Groups>
  Status run(Groups& groups) {
    add_ = [&groups](const std::vector<const std::vector<Column>*>& g, const std::vector<uint64_t>& rows,
                     uint64_t base) { groups.add(g, rows, base); };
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
    run_isolated([&] { add_(ptrs, counts, w.base); });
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
  std::function<void(const std::vector<const std::vector<Column>*>&, const std::vector<uint64_t>&, uint64_t)> add_;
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

  // Windows of row groups decoded ahead while earlier ones are aggregated;
  // one fixed-width group column has rows partitioned by its key code, every
  // other key shape by the hash of its key tuple.
  if (q.key_at.size() == 1 && !q.types[q.key_at[0]].is_variable()) {
    PartitionedGroups groups(q);
    WindowStream stream(file, rgs, q, window_rows);
    SV_TRY(stream.run(groups));
    if (groups.size() == 0) return empty_frame();
    return groups.result(group_cols, aggs);
  }
  // A row group is scattered whole, its rows numbered in 32 bits.
  for (const GroupRef& g : rgs)
    if (g.rows >= UINT32_MAX) return make_error("GroupBy: frames of 4294967295 rows or more are not supported");
  auto run = [&](auto& groups) -> Result<Frame> {
    WindowStream stream(file, rgs, q, window_rows);
    SV_TRY(stream.run(groups));
    if (groups.size() == 0) return empty_frame();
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
