#include "engine/compute/join.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <optional>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "engine/compute/hash_kit.h"
#include "engine/compute/result_budget.h"
#include "engine/compute/take.h"
#include "engine/base/parallel.h"
#include "engine/base/huge_pages.h"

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

// Left rows per piece of the probe: a piece's matches are counted, then
// written from the piece's first place in the result.
constexpr uint64_t kProbePiece = 1 << 16;

// What a probe leaves: ids[r] is left row r's right key id (or its right row)
// or kNoMatch; counts[p + 1] the matches of piece p.
struct Probed {
  Buffer<uint32_t> ids;
  std::vector<uint64_t> counts;

  uint64_t matches() const {
    uint64_t n = 0;
    for (uint64_t c : counts) n += c;
    return n;
  }
};

// Probes every left row against key groups: probe(r) gives row r's key id
// or kNoMatch.
template <class Probe>
Probed probe_rows(uint64_t left_rows, const gbkit::GroupRows& build, Probe&& probe) {
  Probed out;
  out.ids.resize(left_rows);
  const std::size_t pieces = static_cast<std::size_t>((left_rows + kProbePiece - 1) / kProbePiece);
  out.counts.assign(pieces + 1, 0);
  parallel_each(pieces, [&](std::size_t p) {
    const uint64_t b = p * kProbePiece, e = std::min<uint64_t>(left_rows, b + kProbePiece);
    uint64_t c = 0;
    for (uint64_t r = b; r < e; ++r) {
      uint32_t id = probe(r);
      out.ids[r] = id;
      if (id != kNoMatch) c += build.starts[id + 1] - build.starts[id];
    }
    out.counts[p + 1] = c;
  });
  return out;
}

// The bytes a result row takes: every column of both sides as the result
// lays it out (column_row_bytes), and, when the result is gathered through
// the matching pairs rather than written straight from the probe, the pair
// of row numbers alive beside it.
uint64_t join_row_bytes(const Frame& left, const Frame& right, bool through_pairs) {
  uint64_t bytes = through_pairs ? 2 * sizeof(uint32_t) : 0;
  for (const Frame* f : {&left, &right})
    for (std::size_t i = 0; i < f->schema->paired_count(); ++i) bytes += column_row_bytes(*f, i);
  return bytes;
}

// Refuses a result of `matches` rows that would pass the memory budget.
Status check_join_size(const Frame& left, const Frame& right, uint64_t matches, bool through_pairs) {
  return check_result_budget(matches, saturating_product(matches, join_row_bytes(left, right, through_pairs)));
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

// The build side when every key is an integer, no two alike, within a span
// not much wider than the rows: the right row of key k sits at slot k - lo
// of an array, so a probe reads one small slot of a table a few bytes a key
// wide instead of searching a hash table. NULL and NaN keys stay out (they
// match nothing).
class DenseBuild {
 public:
  // False, with nothing kept, when the keys do not qualify.
  bool build(const FlatColumn& rkey, uint64_t rows) {
    if (rows == 0) return false;
    return rkey.has_validity() ? build_keys<true>(rkey, rows) : build_keys<false>(rkey, rows);
  }

  // The right row of an integer key, or kNoMatch.
  uint32_t find(const NumKey& k) const { return k.tag == kTagInt ? find_int(k.v) : kNoMatch; }
  uint32_t find_int(uint64_t v) const {
    const uint64_t off = v - lo_;
    return off < slots_.size() ? slots_[off] - 1 : kNoMatch;  // an empty slot (0) gives kNoMatch
  }

 private:
  struct Span {
    bool ok = true;  // every key an integer (or one that matches nothing)
    bool any = false;
    int64_t lo = 0, hi = 0;
  };

  template <bool Nullable>
  bool build_keys(const FlatColumn& rkey, uint64_t rows) {
    const Span span = parallel_reduce<Span>(
        rows, kRowGrain, Span{},
        [&](std::size_t b, std::size_t e) {
          Span s;
          for (std::size_t r = b; r < e; ++r) {
            const NumKey k = row_key<Nullable>(rkey, r);
            if (k.tag == kTagNaN) continue;
            if (k.tag != kTagInt) return Span{false, false, 0, 0};
            const int64_t v = static_cast<int64_t>(k.v);
            s.lo = s.any ? std::min(s.lo, v) : v;
            s.hi = s.any ? std::max(s.hi, v) : v;
            s.any = true;
          }
          return s;
        },
        [](Span a, Span b) {
          if (!a.ok || !b.ok) return Span{false, false, 0, 0};
          if (!a.any) return b;
          if (!b.any) return a;
          return Span{true, true, std::min(a.lo, b.lo), std::max(a.hi, b.hi)};
        });
    if (!span.ok || !span.any) return false;
    const uint64_t width = static_cast<uint64_t>(span.hi) - static_cast<uint64_t>(span.lo);
    if (width >= std::max<uint64_t>(2 * rows, 4096)) return false;
    lo_ = static_cast<uint64_t>(span.lo);
    slots_.assign(width + 1, 0);
    std::atomic<bool> repeated{false};
    parallel_for(rows, 1 << 15, [&](std::size_t b, std::size_t e) {
      for (std::size_t r = b; r < e; ++r) {
        const NumKey k = row_key<Nullable>(rkey, r);
        if (k.tag == kTagNaN) continue;
        uint32_t empty = 0;
        if (!std::atomic_ref<uint32_t>(slots_[k.v - lo_]).compare_exchange_strong(empty, static_cast<uint32_t>(r) + 1,
                                                                                 std::memory_order_relaxed)) {
          repeated.store(true, std::memory_order_relaxed);
          return;
        }
      }
    });
    if (repeated.load()) {
      slots_ = Buffer<uint32_t>();
      return false;
    }
    return true;
  }

  uint64_t lo_ = 0;
  Buffer<uint32_t> slots_;  // right row + 1 per key - lo; 0 = no such key
};

// Probes every left row: find(key, hash) gives the id; matches_of(id) the
// number of right rows it names.
template <bool Nullable, class Find, class MatchesOf, class Prefetch>
Probed probe_numeric(const FlatColumn& lkey, uint64_t left_rows, Find&& find, MatchesOf&& matches_of,
                     Prefetch&& prefetch) {
  Probed out;
  out.ids.resize(left_rows);
  const std::size_t pieces = static_cast<std::size_t>((left_rows + kProbePiece - 1) / kProbePiece);
  out.counts.assign(pieces + 1, 0);
  parallel_each(pieces, [&](std::size_t p) {
    const uint64_t b = p * kProbePiece, e = std::min<uint64_t>(left_rows, b + kProbePiece);
    uint64_t c = 0;
    gbkit::batched_rows<NumKey>(
        b, e, [&](uint64_t r) { return row_key<Nullable>(lkey, r); }, [](const NumKey& k) { return num_hash(k); },
        prefetch, [&](uint64_t r, const NumKey& key, uint64_t h) {
          const uint32_t id = key.tag == kTagNaN ? kNoMatch : find(h, key);
          out.ids[r] = id;
          if (id != kNoMatch) c += matches_of(id);
        });
    out.counts[p + 1] = c;
  });
  return out;
}

// A left row's match in a dense build: its right row or kNoMatch. Int64
// keys are their own integer form, read without the general conversion.
template <bool Nullable, bool IntKey>
[[gnu::always_inline]] inline uint32_t dense_match(const FlatColumn& lkey, uint64_t r, const DenseBuild& build) {
  if constexpr (Nullable)
    if (!lkey.valid(r)) return kNoMatch;
  if constexpr (IntKey) return build.find_int(static_cast<uint64_t>(lkey.i64(r)));
  else return build.find(num_key(lkey, r));
}

// Calls f(dense_match) with the form that suits the left key column.
template <class F>
decltype(auto) with_dense_match(const FlatColumn& lkey, F&& f) {
  const bool nullable = lkey.has_validity(), int_key = lkey.dtype().tag == TypeTag::Int64;
  if (nullable) {
    if (int_key) return f([](const FlatColumn& k, uint64_t r, const DenseBuild& b) { return dense_match<true, true>(k, r, b); });
    return f([](const FlatColumn& k, uint64_t r, const DenseBuild& b) { return dense_match<true, false>(k, r, b); });
  }
  if (int_key) return f([](const FlatColumn& k, uint64_t r, const DenseBuild& b) { return dense_match<false, true>(k, r, b); });
  return f([](const FlatColumn& k, uint64_t r, const DenseBuild& b) { return dense_match<false, false>(k, r, b); });
}

// The probe over a dense build: no hash, no prefetch (the slots are few).
// A row's match is cheap to find again, so without `keep_ids` only the
// counts are kept.
template <class Match>
Probed probe_dense(const FlatColumn& lkey, uint64_t left_rows, const DenseBuild& build, Match&& match, bool keep_ids) {
  Probed out;
  if (keep_ids) out.ids.resize(left_rows);
  const std::size_t pieces = static_cast<std::size_t>((left_rows + kProbePiece - 1) / kProbePiece);
  out.counts.assign(pieces + 1, 0);
  parallel_each(pieces, [&](std::size_t p) {
    const uint64_t b = p * kProbePiece, e = std::min<uint64_t>(left_rows, b + kProbePiece);
    uint64_t c = 0;
    if (keep_ids) {
      for (uint64_t r = b; r < e; ++r) {
        const uint32_t id = match(lkey, r, build);
        out.ids[r] = id;
        c += id != kNoMatch;
      }
    } else {
      for (uint64_t r = b; r < e; ++r) c += match(lkey, r, build) != kNoMatch;
    }
    out.counts[p + 1] = c;
  });
  return out;
}

// The right rows an id names, for a build whose ids are right rows (unique)
// or key groups.
struct NumMatches {
  bool unique = true;
  const gbkit::GroupRows* groups = nullptr;
  template <class Emit>
  void operator()(uint32_t id, Emit&& emit) const {
    if (unique) {
      emit(id);
      return;
    }
    for (uint64_t k = groups->starts[id]; k < groups->starts[id + 1]; ++k) emit(groups->rows[k]);
  }
};

// One fixed-width column of a side read as take_rows reads it: per block its
// values (0 past the block's data) and NULL flags (1 without a validity list,
// 0 past a short one).
struct FixedSource {
  struct Part {
    const uint8_t* data = nullptr;
    uint64_t have = 0;
    const uint8_t* validity = nullptr;
    uint64_t validity_have = 0;
  };
  std::vector<Part> parts;
  bool full = true;   // every block holds a value for each of its rows
  bool flags = false;  // some block has a validity list: the result carries one
  bool one_byte = false;

  FixedSource(const Frame& frame, std::size_t index, ColumnType t) : one_byte(t.is_boolean()) {
    const uint64_t w = one_byte ? 1 : 8;
    parts.resize(frame.blocks.size());
    for (std::size_t i = 0; i < frame.blocks.size(); ++i) {
      const Block& b = frame.blocks[i];
      Part& part = parts[i];
      if (index < b.columns.size()) {
        const Column& c = b.columns[index];
        part.data = c.data.data();
        part.have = std::min<uint64_t>(b.rows, c.data.size() / w);
        if (c.validity) {
          flags = true;
          part.validity = c.validity->data();
          part.validity_have = std::min<uint64_t>(b.rows, c.validity->size());
        }
      }
      full = full && part.have == b.rows;
    }
  }
};

// Pairs per step of the direct gather: their places are found once and stay
// in cache while every column reads them.
constexpr std::size_t kGatherStep = 2048;
constexpr std::size_t kGatherAhead = 16;

// Results of at least this many rows are written with stores that bypass
// the caches: far larger than the caches and not read back here, their lines
// need not be read before they are written.
constexpr uint64_t kStreamRows = uint64_t{1} << 19;

// Fills out[at, at + m) of one column from the rows placed in (blocks, rows);
// `stream`: 8-byte values go straight to memory (the task fences them).
void gather_fixed_step(const FixedSource& src, Column& out, uint64_t at, std::size_t m, const uint32_t* blocks,
                       const uint32_t* rows, [[maybe_unused]] bool stream) {
  const FixedSource::Part* parts = src.parts.data();
  if (src.one_byte) {
    uint8_t* d = out.data.data() + at;
    for (std::size_t i = 0; i < m; ++i) {
      const FixedSource::Part& q = parts[blocks[i]];
      d[i] = rows[i] < q.have ? q.data[rows[i]] : 0;
    }
  } else if (src.full) {
    uint8_t* d = out.data.data() + at * 8;
    for (std::size_t i = 0; i < m; ++i) {
      if (i + kGatherAhead < m) __builtin_prefetch(parts[blocks[i + kGatherAhead]].data + rows[i + kGatherAhead] * uint64_t{8});
#if defined(__SSE2__) && defined(__x86_64__)
      if (stream) {
        long long v;
        std::memcpy(&v, parts[blocks[i]].data + rows[i] * uint64_t{8}, 8);
        _mm_stream_si64(reinterpret_cast<long long*>(d + i * 8), v);
        continue;
      }
#endif
      std::memcpy(d + i * 8, parts[blocks[i]].data + rows[i] * uint64_t{8}, 8);
    }
  } else {
    uint8_t* d = out.data.data() + at * 8;
    for (std::size_t i = 0; i < m; ++i) {
      const FixedSource::Part& q = parts[blocks[i]];
      uint64_t v = 0;
      if (rows[i] < q.have) std::memcpy(&v, q.data + rows[i] * uint64_t{8}, 8);
      std::memcpy(d + i * 8, &v, 8);
    }
  }
  if (src.flags) {
    uint8_t* v = out.validity->data() + at;
    for (std::size_t i = 0; i < m; ++i) {
      const FixedSource::Part& q = parts[blocks[i]];
      v[i] = !q.validity ? 1 : rows[i] < q.validity_have ? q.validity[rows[i]] : 0;
    }
  }
}

// Whether the result can be written straight from the probe: every column
// of both sides fixed-width, and every row a key view reads a row of its
// frame's blocks.
bool direct_gather_fits(const Frame& left, const Frame& right, uint64_t left_key_rows, uint64_t right_key_rows) {
  for (const Frame* f : {&left, &right}) {
    const Schema& s = *f->schema;
    for (std::size_t i = 0; i < s.paired_count(); ++i)
      if (s.column_types[i].is_variable()) return false;
  }
  uint64_t lrows = 0, rrows = 0;
  for (const auto& b : left.blocks) lrows += b.rows;
  for (const auto& b : right.blocks) rrows += b.rows;
  return left_key_rows <= lrows && right_key_rows <= rrows && left.blocks.size() < UINT32_MAX &&
         right.blocks.size() < UINT32_MAX;
}

// The result's one block written straight from the probe: each piece of
// left rows fills its own stretch of every column, in left order and, for
// one left row, in right order, with the values and NULL flags take_rows
// would gather from the pairs.
template <class IdOf, class Matches>
Block gather_direct(const Frame& left, const Frame& right, uint64_t left_rows, Probed& probed,
                    const std::vector<std::string>& names, IdOf&& id_of, Matches&& matches) {
  const std::size_t pieces = probed.counts.size() - 1;
  for (std::size_t p = 0; p < pieces; ++p) probed.counts[p + 1] += probed.counts[p];
  const uint64_t n = probed.counts[pieces];
  const std::size_t lc = left.schema->paired_count(), rc = right.schema->paired_count();
  std::vector<FixedSource> sources;
  sources.reserve(lc + rc);
  for (std::size_t i = 0; i < lc; ++i) sources.emplace_back(left, i, left.schema->column_types[i]);
  for (std::size_t i = 0; i < rc; ++i) sources.emplace_back(right, i, right.schema->column_types[i]);
  Block block;
  block.column_names = names;
  block.rows = n;
  block.columns.resize(lc + rc);
  for (std::size_t c = 0; c < lc + rc; ++c) {
    const ColumnType t = c < lc ? left.schema->column_types[c] : right.schema->column_types[c - lc];
    Column& col = block.columns[c];
    col = Column(t);
    col.len = n;
    col.data.resize(t.is_boolean() ? n : n * 8);
    advise_huge_pages(col.data.data(), col.data.size());
    if (sources[c].flags) {
      col.validity.emplace(n);
      advise_huge_pages(col.validity->data(), n);
    }
  }
  const RowPlacer lplace(left), rplace(right);
  const bool stream = n >= kStreamRows;
  parallel_each(pieces, [&](std::size_t p) {
    uint32_t lrow[kGatherStep], rrow[kGatherStep];
    uint32_t lb[kGatherStep], lr[kGatherStep], rb[kGatherStep], rr[kGatherStep];
    uint64_t at = probed.counts[p];
    std::size_t m = 0;
    auto flush = [&] {
      for (std::size_t i = 0; i < m; ++i) lplace.place(lrow[i], lb[i], lr[i]);
      for (std::size_t i = 0; i < m; ++i) rplace.place(rrow[i], rb[i], rr[i]);
      for (std::size_t c = 0; c < lc; ++c) gather_fixed_step(sources[c], block.columns[c], at, m, lb, lr, stream);
      for (std::size_t c = lc; c < lc + rc; ++c) gather_fixed_step(sources[c], block.columns[c], at, m, rb, rr, stream);
      at += m;
      m = 0;
    };
    const uint64_t b = p * kProbePiece, e = std::min<uint64_t>(left_rows, b + kProbePiece);
    for (uint64_t r = b; r < e; ++r) {
      const uint32_t id = id_of(r);
      if (id == kNoMatch) continue;
      matches(id, [&](uint32_t right_row) {
        lrow[m] = static_cast<uint32_t>(r);
        rrow[m] = right_row;
        if (++m == kGatherStep) flush();
      });
    }
    if (m) flush();
#if defined(__SSE2__) && defined(__x86_64__)
    if (stream) _mm_sfence();  // the streamed stores are seen before the task counts as done
#endif
  });
  return block;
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

  std::vector<std::string> names = out.schema->column_names;
  Pairs pairs;
  if (numeric) {
    const bool direct = direct_gather_fits(left, right, probe_rows_n, build_rows);
    // The pairs in left order, or the result's block written straight away.
    auto finish = [&](Probed& probed, const auto& id_of, const auto& matches) -> Status {
      SV_TRY(check_join_size(left, right, probed.matches(), !direct));
      if (direct) {
        Block block = gather_direct(left, right, probe_rows_n, probed, names, id_of, matches);
        if (block.rows != 0) SV_TRY(add_block(out, std::move(block)));
        return ok_status();
      }
      pairs = lay_out_pairs(probe_rows_n, kProbePiece, probed.ids, probed.counts, matches);
      return ok_status();
    };
    const bool nullable = lkey.has_validity();
    DenseBuild dense;
    if (dense.build(rkey, build_rows)) {
      SV_TRY(with_dense_match(lkey, [&](auto match) -> Status {
        Probed probed = probe_dense(lkey, probe_rows_n, dense, match, !direct);
        return finish(probed, [&](uint64_t r) { return match(lkey, r, dense); }, NumMatches{});
      }));
    } else {
      NumBuild build(rkey, build_rows);
      const bool unique = build.unique();
      const gbkit::GroupRows& m = build.members();
      auto find = [&](uint64_t h, const NumKey& k) { return build.find(h, k); };
      auto matches_of = [&](uint32_t id) -> uint64_t { return unique ? 1 : m.starts[id + 1] - m.starts[id]; };
      auto prefetch = [&](uint64_t h) { build.prefetch(h); };
      Probed probed = nullable ? probe_numeric<true>(lkey, probe_rows_n, find, matches_of, prefetch)
                               : probe_numeric<false>(lkey, probe_rows_n, find, matches_of, prefetch);
      SV_TRY(finish(probed, [&](uint64_t r) { return probed.ids[r]; }, NumMatches{unique, &m}));
    }
    if (direct) return out;
  } else {
    auto eq = [](std::string_view a, std::string_view b) { return a == b; };
    auto num = gbkit::number_keys<std::string_view>(
        build_rows, [&](uint64_t r) { return rkey.text(r); }, [](std::string_view s) { return gbkit::hash_bytes(s); },
        eq);
    gbkit::GroupRows build = gbkit::rows_by_group(num.id_of_row, num.first_row.size());
    num.id_of_row = Buffer<uint32_t>();
    if (rkey.has_validity()) drop_null_rows(build, rkey);
    const bool left_nulls = lkey.has_validity();
    Probed probed = probe_rows(probe_rows_n, build, [&](uint64_t r) -> uint32_t {
      if (left_nulls && !lkey.valid(r)) return kNoMatch;
      std::string_view t = lkey.text(r);
      int64_t id = num.find(gbkit::hash_bytes(t), t, eq);
      return id < 0 ? kNoMatch : static_cast<uint32_t>(id);
    });
    SV_TRY(check_join_size(left, right, probed.matches(), true));
    pairs = lay_out_pairs(probe_rows_n, kProbePiece, probed.ids, probed.counts, [&](uint32_t id, auto&& emit) {
      for (uint64_t k = build.starts[id]; k < build.starts[id + 1]; ++k) emit(build.rows[k]);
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
