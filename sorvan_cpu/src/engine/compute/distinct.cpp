// Distinct values through the hash kit: rows are numbered by raw key (bits,
// byte or text, plus a NULL flag) in parallel ranges; only the distinct keys
// are then rendered, and keys whose rendered forms agree (NaN and the
// infinities, texts repaired to the same characters) are merged in order of
// first appearance.
#include "engine/compute/distinct.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "engine/base/calendar.h"
#include "engine/base/json.h"
#include "engine/base/utf8.h"
#include "engine/frame/column_view.h"
#include "engine/compute/hash_kit.h"
#include "engine/render/cells.h"

namespace sorvan {

namespace {

struct FixedKey {
  uint64_t bits = 0;
  uint64_t null = 0;
};

// One column of a frame read in place, block by block, with the rows
// FlatColumn gives it (a block lacking the column contributes nothing, rows
// past a block's data or offsets are left out, offsets outside the data read
// as empty text) but nothing copied. A row's block is found by a division
// when the blocks hold equal rows (the last one at most as many), else by a
// binary search.
class BlockCells {
 public:
  static BlockCells of(const Frame& frame, std::size_t index) {
    BlockCells v;
    v.dtype_ = frame.schema->column_types[index];
    const bool text = v.dtype_.is_variable();
    const std::size_t width = v.dtype_.is_boolean() ? 1 : 8;
    for (const Block& b : frame.blocks) {
      if (index >= b.columns.size()) continue;
      const Column& c = b.columns[index];
      Part p;
      p.col = &c;
      const ReadableRows rr = readable_rows(b, c, text, width);
      const uint64_t n = rr.n;
      if (text) {  // text offsets are 32-bit, so the range fits
        p.first = static_cast<uint32_t>(rr.first);
        p.last = static_cast<uint32_t>(rr.last);
      }
      if (n == 0) continue;
      p.base = v.len_;
      p.rows = n;
      p.valid_held = c.validity ? std::min<uint64_t>(n, c.validity->size()) : 0;
      v.len_ += n;
      v.parts_.push_back(p);
    }
    if (!v.parts_.empty()) {
      v.uniform_ = v.parts_[0].rows;
      for (std::size_t k = 0; k + 1 < v.parts_.size(); ++k)
        if (v.parts_[k].rows != v.uniform_) v.uniform_ = 0;
      if (v.parts_.back().rows > v.uniform_) v.uniform_ = 0;
    }
    return v;
  }

  ColumnType dtype() const { return dtype_; }
  uint64_t len() const { return len_; }
  uint8_t valid(uint64_t r) const {
    const Part& p = part(r);
    const uint64_t i = r - p.base;
    return !p.col->validity || i >= p.valid_held || (*p.col->validity)[i] ? 1 : 0;
  }
  int64_t i64(uint64_t r) const {
    const Part& p = part(r);
    int64_t v;
    std::memcpy(&v, p.col->data.data() + (r - p.base) * 8, 8);
    return v;
  }
  double f64(uint64_t r) const {
    const Part& p = part(r);
    double v;
    std::memcpy(&v, p.col->data.data() + (r - p.base) * 8, 8);
    return v;
  }
  uint8_t byte(uint64_t r) const {
    const Part& p = part(r);
    return p.col->data.data()[r - p.base];
  }
  std::string_view text(uint64_t r) const {
    const Part& p = part(r);
    const uint64_t i = r - p.base;
    const uint32_t* o = p.col->offsets->data();
    const uint32_t a = std::clamp(o[i], p.first, p.last), b = std::clamp(o[i + 1], p.first, p.last);
    if (b < a) return {};
    return {reinterpret_cast<const char*>(p.col->data.data()) + a, static_cast<std::size_t>(b - a)};
  }

 private:
  struct Part {
    const Column* col = nullptr;
    uint64_t base = 0, rows = 0, valid_held = 0;
    uint32_t first = 0, last = 0;
  };
  const Part& part(uint64_t r) const {
    if (uniform_) {
      const std::size_t k = static_cast<std::size_t>(r / uniform_);
      return parts_[k < parts_.size() ? k : parts_.size() - 1];
    }
    std::size_t lo = 0, hi = parts_.size();
    while (lo + 1 < hi) {
      const std::size_t mid = (lo + hi) / 2;
      if (parts_[mid].base <= r) lo = mid; else hi = mid;
    }
    return parts_[lo];
  }
  ColumnType dtype_;
  uint64_t len_ = 0;
  uint64_t uniform_ = 0;  // the rows of every block but the last, when they agree
  std::vector<Part> parts_;
};

// The NULL text key: recognised by its data pointer.
const char kNullText[1] = {0};

// Distinct raw keys: per group its first row and (when asked) its count of rows.
struct Distinct {
  std::vector<uint64_t> first_row;
  std::vector<uint64_t> count;
};

template <class Key, class KeyOf, class HashOf, class Eq>
Distinct distinct_keys(uint64_t n, bool counts, KeyOf&& key_of, HashOf&& hash_of, Eq&& eq) {
  uint64_t range_rows = 1;
  std::size_t ranges = 0;
  gbkit::RangeGrouping::plan(n, range_rows, ranges);
  std::vector<Buffer<uint64_t>> range_counts(ranges);
  // Keys numbered once for all ranges are numbered by hash partition: each
  // partition counts its own rows, with no per-row ids or per-range tables.
  std::vector<Buffer<uint64_t>> part_counts(std::size_t{1} << gbkit::Numbering<Key>::kPartitionBits);
  gbkit::RangeGrouping g = gbkit::group_ranges<Key>(
      n, key_of, hash_of, eq,
      [&](std::size_t r, uint64_t b, uint64_t e, const uint32_t* ids, std::size_t locals) {
        if (!counts) return;
        Buffer<uint64_t>& c = range_counts[r];
        c.assign(locals, 0);
        for (uint64_t i = 0; i < e - b; ++i) c[ids[i]]++;
      },
      /*keep_ids=*/false, /*distinct_hint=*/0,
      [&](std::size_t p, const uint32_t*, const uint32_t* ids, uint64_t count, std::size_t locals) {
        if (!counts) return;
        Buffer<uint64_t>& c = part_counts[p];
        c.assign(locals, 0);
        for (uint64_t i = 0; i < count; ++i) c[ids[i]]++;
      });
  Distinct d;
  d.first_row.assign(g.first_row.begin(), g.first_row.end());
  if (counts) {
    d.count.assign(g.groups(), 0);
    if (g.by_partition) {
      for (std::size_t p = 0; p < g.partition_groups.size() && p < part_counts.size(); ++p)
        for (std::size_t l = 0; l < part_counts[p].size() && l < g.partition_groups[p].size(); ++l)
          d.count[g.partition_groups[p][l]] += part_counts[p][l];
    } else {
      g.merge_each([&](uint32_t group, std::size_t r, uint32_t local) { d.count[group] += range_counts[r][local]; });
    }
  }
  return d;
}

// A value's form: `text` is the key text; a string's JSON form adds quotes.
struct Form {
  bool is_string = false;
  bool is_null = false;
  std::string text;
};

double canonical(double v) { return v == 0.0 ? 0.0 : v; }

template <class View>
Form form_of(const View& c, uint64_t row) {
  Form f;
  if (!c.valid(row)) {
    f.is_null = true;
    f.text = "null";
    return f;
  }
  const ColumnType t = c.dtype();
  switch (t.tag) {
    case TypeTag::Int64: f.text = fmt::format("{}", c.i64(row)); break;
    case TypeTag::Float64: {
      const double v = c.f64(row);
      if (!std::isfinite(v)) {
        f.is_null = true;
        f.text = "null";
      } else {
        json::write_double(f.text, canonical(v));
      }
      break;
    }
    case TypeTag::Boolean: f.text = c.byte(row) ? "true" : "false"; break;
    case TypeTag::Utf8:
    case TypeTag::Json:
      f.is_string = true;
      append_utf8_lossy(f.text, c.text(row));
      break;
    case TypeTag::Date:
    case TypeTag::Timestamp: {
      auto s = temporal_text(t.tag, c.i64(row));
      if (s) {
        f.is_string = true;
        f.text = std::move(*s);
      } else {
        f.text = fmt::format("{}", c.i64(row));
      }
      break;
    }
    case TypeTag::Decimal: f.text = format_decimal(c.i64(row), t.scale); break;
  }
  return f;
}

Result<Distinct> distinct_of(const Frame& frame, std::string_view column, bool counts, BlockCells& col) {
  const auto index = frame.schema->find(column);
  if (!index || *index >= frame.schema->column_types.size())
    return make_error(ErrorKind::NotFound, fmt::format("Column '{}' not found", column));
  col = BlockCells::of(frame, *index);
  const uint64_t n = col.len();
  const ColumnType t = col.dtype();
  const BlockCells& c = col;
  if (t.is_variable()) {
    auto key_of = [&](uint64_t r) { return c.valid(r) ? c.text(r) : std::string_view(kNullText, 0); };
    auto hash_of = [](std::string_view s) {
      return s.data() == kNullText ? 0x5bd1e9955bd1e995ULL : gbkit::hash_bytes(s);
    };
    auto eq = [](std::string_view a, std::string_view b) {
      return (a.data() == kNullText) == (b.data() == kNullText) && gbkit::bytes_equal(a, b);
    };
    return distinct_keys<std::string_view>(n, counts, key_of, hash_of, eq);
  }
  auto key_of = [&](uint64_t r) {
    if (!c.valid(r)) return FixedKey{0, 1};
    if (t.is_boolean()) return FixedKey{c.byte(r) ? 1u : 0u, 0};
    if (t.tag == TypeTag::Float64) {
      double v = c.f64(r);
      if (!std::isfinite(v)) return FixedKey{~uint64_t{0}, 0};
      v = canonical(v);
      uint64_t bits;
      std::memcpy(&bits, &v, 8);
      return FixedKey{bits, 0};
    }
    return FixedKey{static_cast<uint64_t>(c.i64(r)), 0};
  };
  auto hash_of = [](const FixedKey& k) { return gbkit::mix64(k.bits ^ (k.null * 0x9e3779b97f4a7c15ULL)); };
  auto eq = [](const FixedKey& a, const FixedKey& b) { return a.bits == b.bits && a.null == b.null; };
  return distinct_keys<FixedKey>(n, counts, key_of, hash_of, eq);
}

// Whether two distinct raw keys can share a form: texts that are not UTF-8
// (repaired alike), and in `unique` a NULL beside a NaN or an infinity.
bool forms_may_meet(const BlockCells& c, const Distinct& d, bool nulls_count) {
  const ColumnType t = c.dtype();
  if (t.is_variable()) {
    for (uint64_t row : d.first_row) {
      if (!c.valid(row)) continue;
      const std::string_view s = c.text(row);
      if (!utf8_valid(reinterpret_cast<const uint8_t*>(s.data()), s.size())) return true;
    }
    return false;
  }
  if (t.tag != TypeTag::Float64 || !nulls_count) return false;
  bool null = false, non_finite = false;
  for (uint64_t row : d.first_row) {
    if (!c.valid(row)) null = true;
    else if (!std::isfinite(c.f64(row))) non_finite = true;
  }
  return null && non_finite;
}

}  // namespace

Result<std::string> unique_json(const Frame& frame, std::string_view column) {
  BlockCells col;
  SV_ASSIGN(Distinct d, distinct_of(frame, column, false, col));
  const bool merge = forms_may_meet(col, d, true);
  std::string out = "[";
  std::unordered_map<std::string, bool> seen;
  bool first = true;
  for (uint64_t row : d.first_row) {
    Form f = form_of(col, row);
    std::string element = f.is_string ? json::quote(f.text) : std::move(f.text);
    if (merge && !seen.emplace(element, true).second) continue;
    if (!first) out.push_back(',');
    first = false;
    out.append(element);
  }
  out.push_back(']');
  return out;
}

Result<std::string> value_counts_json(const Frame& frame, std::string_view column) {
  BlockCells col;
  SV_ASSIGN(Distinct d, distinct_of(frame, column, true, col));
  const bool merge = forms_may_meet(col, d, false);
  std::vector<std::pair<std::string, uint64_t>> pairs;
  pairs.reserve(d.first_row.size());
  std::unordered_map<std::string, std::size_t> at;
  for (std::size_t g = 0; g < d.first_row.size(); ++g) {
    if (!col.valid(d.first_row[g])) continue;  // NULL cells are not counted
    Form f = form_of(col, d.first_row[g]);
    if (!merge) {
      pairs.emplace_back(std::move(f.text), d.count[g]);
      continue;
    }
    auto [it, fresh] = at.try_emplace(f.text, pairs.size());
    if (fresh) pairs.emplace_back(std::move(f.text), d.count[g]);
    else pairs[it->second].second += d.count[g];
  }
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  std::string out = "{";
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i) out.push_back(',');
    json::write_string(out, pairs[i].first);
    out.push_back(':');
    fmt::format_to(std::back_inserter(out), "{}", pairs[i].second);
  }
  out.push_back('}');
  return out;
}

}  // namespace sorvan
