#include "engine/compute/join.h"

#include <cmath>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "engine/compute/hash_kit.h"
#include "engine/compute/take.h"
#include "engine/base/parallel.h"

namespace sorvan {

using gbkit::FlatColumn;

namespace {

bool is_numeric_key(ColumnType t) {
  return t.tag == TypeTag::Int64 || t.tag == TypeTag::Float64 || t.tag == TypeTag::Decimal;
}

// A numeric key in a canonical form: equal values give equal keys whatever
// the column type. Integral values in the 64-bit range are integers; other
// doubles keep their bits; decimals that are neither an integer nor a double
// stay decimals in lowest terms; NaN gets a tag that is never looked up.
struct NumKey {
  uint64_t v = 0;
  uint64_t tag = 0;  // 0 integer, 1 double bits, 2 | scale << 8 decimal, 3 NaN
};
constexpr uint64_t kTagInt = 0, kTagDouble = 1, kTagDecimal = 2, kTagNaN = 3;

NumKey key_of_double(double d) {
  if (std::isnan(d)) return {0, kTagNaN};
  if (d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
    return {static_cast<uint64_t>(static_cast<int64_t>(d)), kTagInt};
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  return {bits, kTagDouble};
}

NumKey key_of_decimal(int64_t u, unsigned scale) {
  while (scale > 0 && u % 10 == 0) {
    u /= 10;
    --scale;
  }
  if (scale == 0) return {static_cast<uint64_t>(u), kTagInt};
  // u / 10^scale equals a double exactly only when 5^scale divides u and the
  // quotient fits the 53-bit mantissa; it is never integral here.
  if (scale <= 27) {
    int64_t p5 = 1;
    for (unsigned i = 0; i < scale; ++i) p5 *= 5;
    if (u % p5 == 0) {
      int64_t m = u / p5;
      if (m > -(int64_t{1} << 53) && m < (int64_t{1} << 53)) return key_of_double(std::ldexp(static_cast<double>(m), -static_cast<int>(scale)));
    }
  }
  return {static_cast<uint64_t>(u), kTagDecimal | (uint64_t{scale} << 8)};
}

NumKey num_key(const FlatColumn& c, uint64_t r) {
  switch (c.dtype().tag) {
    case TypeTag::Float64: return key_of_double(c.f64(r));
    case TypeTag::Decimal: return key_of_decimal(c.i64(r), c.dtype().scale);
    default: return {static_cast<uint64_t>(c.i64(r)), kTagInt};
  }
}

// The key of row r; with Nullable, a NULL row gets the NaN tag, which is
// never looked up, so it matches nothing.
template <bool Nullable>
NumKey row_key(const FlatColumn& c, uint64_t r) {
  if constexpr (Nullable)
    if (!c.valid(r)) return {0, kTagNaN};
  return num_key(c, r);
}

uint64_t num_hash(const NumKey& k) { return gbkit::mix64(k.v ^ (k.tag * 0x9e3779b97f4a7c15ULL)); }

constexpr uint32_t kNoMatch = UINT32_MAX;

// Matching pairs (left row, right row) in result order.
struct Pairs {
  Buffer<uint32_t> left;
  Buffer<uint32_t> right;
};

// Lays out the pairs in left order once every left row is probed: ids[r] is
// row r's right key id or kNoMatch, counts[p + 1] the matches of the rows of
// piece p (pieces of `piece` rows). matches(id, f) calls f(right row) for
// each right row of key id, in right order.
template <class Matches>
Pairs lay_out_pairs(uint64_t left_rows, uint64_t piece, const Buffer<uint32_t>& ids, std::vector<uint64_t>& counts,
                    Matches&& matches) {
  const std::size_t pieces = counts.size() - 1;
  for (std::size_t p = 0; p < pieces; ++p) counts[p + 1] += counts[p];
  Pairs out;
  out.left.resize(counts[pieces]);
  out.right.resize(counts[pieces]);
  parallel_each(pieces, [&](std::size_t p) {
    const uint64_t b = p * piece, e = std::min<uint64_t>(left_rows, b + piece);
    uint64_t at = counts[p];
    for (uint64_t r = b; r < e; ++r) {
      const uint32_t id = ids[r];
      if (id == kNoMatch) continue;
      matches(id, [&](uint32_t right) {
        out.left[at] = static_cast<uint32_t>(r);
        out.right[at] = right;
        ++at;
      });
    }
  });
  return out;
}

// Probes every left row: ids[r] is the right key id or kNoMatch; then lays
// out the pairs in left order, each left row's matches in right order.
template <class Probe>
Pairs probe_rows(uint64_t left_rows, const gbkit::GroupRows& build, Probe&& probe) {
  Buffer<uint32_t> ids(left_rows);
  constexpr uint64_t kPiece = 1 << 16;
  const std::size_t pieces = static_cast<std::size_t>((left_rows + kPiece - 1) / kPiece);
  std::vector<uint64_t> counts(pieces + 1, 0);
  parallel_each(pieces, [&](std::size_t p) {
    const uint64_t b = p * kPiece, e = std::min<uint64_t>(left_rows, b + kPiece);
    uint64_t c = 0;
    for (uint64_t r = b; r < e; ++r) {
      uint32_t id = probe(r);
      ids[r] = id;
      if (id != kNoMatch) c += build.starts[id + 1] - build.starts[id];
    }
    counts[p + 1] = c;
  });
  return lay_out_pairs(left_rows, kPiece, ids, counts, [&](uint32_t id, auto&& emit) {
    for (uint64_t k = build.starts[id]; k < build.starts[id + 1]; ++k) emit(build.rows[k]);
  });
}

// The build side of a numeric join: per distinct key its right rows in
// ascending order, and an open-addressing table from key to that list. The
// table is cut into one region per hash partition, each sized for the keys
// it holds and filled by its own task.
class NumBuild {
 public:
  NumBuild(const FlatColumn& rkey, uint64_t rows) {
    if (rkey.has_validity()) build<true>(rkey, rows);
    else build<false>(rkey, rows);
  }

  template <bool Nullable>
  void build(const FlatColumn& rkey, uint64_t rows) {
    // Row hashes, then a stable scatter of the rows into partitions.
    Buffer<uint64_t> hashes(rows);
    parallel_for(rows, 1 << 15, [&](std::size_t b, std::size_t e) {
      for (std::size_t r = b; r < e; ++r) hashes[r] = num_hash(row_key<Nullable>(rkey, r));
    });
    uint64_t part_begin[kParts + 1];
    Buffer<uint32_t> part_rows(rows);
    gbkit::scatter_rows(rows, kParts, [&](uint64_t r) { return part_of(hashes[r]); }, part_begin, part_rows.data());
    // Regions: a power of two at least twice the partition's rows.
    uint64_t at = 0;
    for (std::size_t p = 0; p < kParts; ++p) {
      uint64_t cap = 16;
      while (cap < (part_begin[p + 1] - part_begin[p]) * 2) cap *= 2;
      base_[p] = at;
      mask_[p] = cap - 1;
      at += cap;
    }
    slots_.resize(at);
    // Each partition: keys numbered in row order, then its rows by key.
    members_.rows.resize(rows);
    std::vector<Buffer<uint64_t>> starts(kParts);
    parallel_each(kParts, [&](std::size_t p) {
      Slot* region = slots_.data() + base_[p];
      const uint64_t mask = mask_[p];
      for (uint64_t i = 0; i <= mask; ++i) region[i] = Slot{0, 0, 0};
      const uint64_t pb = part_begin[p], pe = part_begin[p + 1];
      Buffer<uint32_t> local(pe - pb);
      uint32_t keys = 0;
      for (uint64_t i = pb; i < pe; ++i) {
        const uint32_t r = part_rows[i];
        const uint64_t h = hashes[r];
        const NumKey k = row_key<Nullable>(rkey, r);
        uint64_t s = h & mask;
        while (region[s].ref != 0 && !(region[s].v == k.v && region[s].tag == k.tag)) s = (s + 1) & mask;
        if (region[s].ref == 0) region[s] = Slot{k.v, static_cast<uint32_t>(k.tag), ++keys};
        local[i - pb] = region[s].ref - 1;
      }
      Buffer<uint64_t>& st = starts[p];
      st.assign(uint64_t{keys} + 1, 0);
      for (uint64_t i = 0; i < pe - pb; ++i) st[local[i] + 1]++;
      for (uint32_t l = 0; l < keys; ++l) st[l + 1] += st[l];
      Buffer<uint64_t> cur(st.data(), keys);
      for (uint64_t i = 0; i < pe - pb; ++i) members_.rows[pb + cur[local[i]]++] = part_rows[pb + i];
    });
    // Global key ids: partitions in order.
    uint64_t key_base[kParts + 1];
    key_base[0] = 0;
    for (std::size_t p = 0; p < kParts; ++p) key_base[p + 1] = key_base[p] + (starts[p].size() - 1);
    unique_ = key_base[kParts] == rows;
    if (!unique_) {
      members_.starts.resize(key_base[kParts] + 1);
      members_.starts[key_base[kParts]] = rows;
    }
    parallel_each(kParts, [&](std::size_t p) {
      Slot* region = slots_.data() + base_[p];
      for (uint64_t i = 0; i <= mask_[p]; ++i) {
        if (region[i].ref == 0) continue;
        const uint64_t l = region[i].ref - 1;
        region[i].ref = static_cast<uint32_t>(unique_ ? members_.rows[part_begin[p] + l] : key_base[p] + l) + 1;
      }
      if (!unique_)
        for (uint64_t l = 0; l + 1 < starts[p].size(); ++l) members_.starts[key_base[p] + l] = part_begin[p] + starts[p][l];
    });
  }

  void prefetch(uint64_t h) const { __builtin_prefetch(&slots_[base_[part_of(h)] + (h & mask_[part_of(h)])]); }

  // The group of a key (or its one row when keys are unique), or kNoMatch.
  uint32_t find(uint64_t h, const NumKey& k) const {
    const std::size_t p = part_of(h);
    const Slot* region = slots_.data() + base_[p];
    const uint64_t mask = mask_[p];
    for (uint64_t s = h & mask;; s = (s + 1) & mask) {
      const Slot& x = region[s];
      if (x.ref == 0) return kNoMatch;
      if (x.v == k.v && x.tag == k.tag) return x.ref - 1;
    }
  }
  bool unique() const { return unique_; }
  const gbkit::GroupRows& members() const { return members_; }

 private:
  static constexpr unsigned kPartBits = 6;
  static constexpr std::size_t kParts = std::size_t{1} << kPartBits;
  static std::size_t part_of(uint64_t h) { return static_cast<std::size_t>(h >> (64 - kPartBits)); }
  struct Slot {
    uint64_t v;
    uint32_t tag;
    uint32_t ref;  // group or row + 1; 0 = empty
  };
  Buffer<Slot> slots_;
  uint64_t base_[kParts] = {};
  uint64_t mask_[kParts] = {};
  bool unique_ = false;
  gbkit::GroupRows members_;
};

// Probes every left row against a numeric build; pairs in left order, each
// left row's matches in right order.
template <bool Nullable>
Pairs probe_numeric(const FlatColumn& lkey, uint64_t left_rows, const NumBuild& build) {
  Buffer<uint32_t> ids(left_rows);
  constexpr uint64_t kPiece = 1 << 16;
  const std::size_t pieces = static_cast<std::size_t>((left_rows + kPiece - 1) / kPiece);
  std::vector<uint64_t> counts(pieces + 1, 0);
  const bool unique = build.unique();
  const gbkit::GroupRows& m = build.members();
  parallel_each(pieces, [&](std::size_t p) {
    const uint64_t b = p * kPiece, e = std::min<uint64_t>(left_rows, b + kPiece);
    uint64_t c = 0;
    gbkit::batched_rows<NumKey>(
        b, e, [&](uint64_t r) { return row_key<Nullable>(lkey, r); }, [](const NumKey& k) { return num_hash(k); },
        [&](uint64_t h) { build.prefetch(h); },
        [&](uint64_t r, const NumKey& key, uint64_t h) {
          const uint32_t id = key.tag == kTagNaN ? kNoMatch : build.find(h, key);
          ids[r] = id;
          if (id != kNoMatch) c += unique ? 1 : m.starts[id + 1] - m.starts[id];
        });
    counts[p + 1] = c;
  });
  return lay_out_pairs(left_rows, kPiece, ids, counts, [&](uint32_t id, auto&& emit) {
    if (unique) {
      emit(id);
      return;
    }
    for (uint64_t k = m.starts[id]; k < m.starts[id + 1]; ++k) emit(m.rows[k]);
  });
}

// Leaves the NULL rows out of every key's row list (a NULL key matches
// nothing, even when its slot holds the same text as a probe key).
void drop_null_rows(gbkit::GroupRows& g, const FlatColumn& key) {
  const std::size_t groups = g.starts.size() - 1;
  uint64_t at = 0;
  for (std::size_t k = 0; k < groups; ++k) {
    const uint64_t b = g.starts[k], e = g.starts[k + 1];
    g.starts[k] = at;
    for (uint64_t i = b; i < e; ++i)
      if (key.valid(g.rows[i])) g.rows[at++] = g.rows[i];
  }
  g.starts[groups] = at;
}

// A text column of the result and the side its rows come from.
struct TextSide {
  FlatColumn column;
  bool left = true;
};

// Cuts the pairs into row ranges whose text columns stay below 4 GiB each.
std::vector<std::pair<uint64_t, uint64_t>> block_ranges(const Pairs& pairs, const std::vector<TextSide>& texts) {
  const uint64_t n = pairs.left.size();
  bool over = false;
  auto size_at = [&](const TextSide& t, uint64_t i) {
    return t.column.text((t.left ? pairs.left : pairs.right)[i]).size();
  };
  for (const auto& t : texts) {
    uint64_t total = parallel_reduce<uint64_t>(
        n, 1 << 16, 0,
        [&](std::size_t b, std::size_t e) {
          uint64_t s = 0;
          for (std::size_t i = b; i < e; ++i) s += size_at(t, i);
          return s;
        },
        [](uint64_t a, uint64_t b) { return a + b; });
    over = over || total > UINT32_MAX;
  }
  if (!over) return {{0, n}};
  std::vector<std::pair<uint64_t, uint64_t>> out;
  std::vector<uint64_t> used(texts.size(), 0);
  uint64_t start = 0;
  for (uint64_t i = 0; i < n; ++i) {
    bool cut = false;
    for (std::size_t t = 0; t < texts.size(); ++t)
      if (used[t] + size_at(texts[t], i) > UINT32_MAX) cut = true;
    if (cut && i > start) {
      out.push_back({start, i});
      start = i;
      std::fill(used.begin(), used.end(), 0);
    }
    for (std::size_t t = 0; t < texts.size(); ++t) used[t] += size_at(texts[t], i);
  }
  out.push_back({start, n});
  return out;
}

}  // namespace

Result<Frame> hash_join_frames(const Frame& left, const Frame& right, const std::string& left_key,
                               const std::string& right_key) {
  const Schema& ls = *left.schema;
  const Schema& rs = *right.schema;
  if (ls.column_names.empty() || rs.column_names.empty()) return empty_frame();
  auto li = ls.find(left_key);
  if (!li || *li >= ls.column_types.size()) return make_error(fmt::format("Left join key '{}' not found", left_key));
  auto ri = rs.find(right_key);
  if (!ri || *ri >= rs.column_types.size()) return make_error(fmt::format("Right join key '{}' not found", right_key));
  const ColumnType L = ls.column_types[*li], R = rs.column_types[*ri];
  if (!((is_numeric_key(L) && is_numeric_key(R)) || L == R))
    return make_error(fmt::format("Join key mismatch: {} vs {}", type_name(L), type_name(R)));
  const bool numeric = R.tag == TypeTag::Int64 || R.tag == TypeTag::Float64;
  const bool text = R.tag == TypeTag::Utf8 || R.tag == TypeTag::Json;
  if (!numeric && !text) return make_error(fmt::format("Join key type {} not supported", type_name(R)));
  if (numeric) {
    for (const auto& b : left.blocks)
      if (*li >= b.columns.size() || !is_numeric_key(b.columns[*li].dtype))
        return make_error("Schema inconsistency: Non-numeric block in numeric join");
  }
  if (left.total_rows >= UINT32_MAX || right.total_rows >= UINT32_MAX)
    return make_error("Join: frames of 4294967295 rows or more are not supported");

  // Result schema: left fields, then right fields, names unchanged.
  std::vector<SchemaField> fields;
  const std::size_t lc = ls.paired_count(), rc = rs.paired_count();
  for (std::size_t i = 0; i < lc; ++i) fields.push_back({ls.column_names[i], ls.column_types[i]});
  for (std::size_t i = 0; i < rc; ++i) fields.push_back({rs.column_names[i], rs.column_types[i]});
  Frame out;
  out.schema = std::make_shared<const Schema>(schema_from_fields(fields));

  const FlatColumn rkey = FlatColumn::in_place(right, *ri);
  const FlatColumn lkey = FlatColumn::in_place(left, *li);
  const uint64_t build_rows = rkey.len();
  const uint64_t probe_rows_n = lkey.len();

  Pairs pairs;
  if (numeric) {
    NumBuild build(rkey, build_rows);
    pairs = lkey.has_validity() ? probe_numeric<true>(lkey, probe_rows_n, build)
                                : probe_numeric<false>(lkey, probe_rows_n, build);
  } else {
    auto eq = [](std::string_view a, std::string_view b) { return a == b; };
    auto num = gbkit::number_keys<std::string_view>(
        build_rows, [&](uint64_t r) { return rkey.text(r); }, [](std::string_view s) { return gbkit::hash_bytes(s); },
        eq);
    gbkit::GroupRows build = gbkit::rows_by_group(num.id_of_row, num.first_row.size());
    num.id_of_row = Buffer<uint32_t>();
    if (rkey.has_validity()) drop_null_rows(build, rkey);
    const bool left_nulls = lkey.has_validity();
    pairs = probe_rows(probe_rows_n, build, [&](uint64_t r) -> uint32_t {
      if (left_nulls && !lkey.valid(r)) return kNoMatch;
      std::string_view t = lkey.text(r);
      int64_t id = num.find(gbkit::hash_bytes(t), t, eq);
      return id < 0 ? kNoMatch : static_cast<uint32_t>(id);
    });
  }
  if (pairs.left.size() == 0) return out;

  // Materialise the result: each side's rows gathered by the pairs.
  std::vector<TextSide> texts;
  for (std::size_t k = 0; k < lc + rc; ++k) {
    const bool is_left = k < lc;
    const Frame& side = is_left ? left : right;
    const std::size_t idx = is_left ? k : k - lc;
    if (side.schema->column_types[idx].is_variable()) texts.push_back({FlatColumn::in_place(side, idx), is_left});
  }
  std::vector<std::string> names = out.schema->column_names;
  for (auto range : block_ranges(pairs, texts)) {
    const uint64_t b = range.first, e = range.second;
    std::optional<Result<Frame>> sides[2];
    parallel_each(2, [&](std::size_t k) {
      if (k == 0) sides[0].emplace(take_rows_u32(left, pairs.left.span().subspan(b, e - b)));
      else sides[1].emplace(take_rows_u32(right, pairs.right.span().subspan(b, e - b)));
    });
    Block block;
    block.column_names = names;
    block.rows = e - b;
    for (auto& side : sides) {
      if (!side->ok()) return side->take_error();
      Frame taken = std::move(*side).value();
      for (auto& c : taken.blocks[0].columns) block.columns.push_back(std::move(c));
    }
    SV_TRY(add_block(out, std::move(block)));
  }
  return out;
}

}  // namespace sorvan
