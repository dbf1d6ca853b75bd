// Building blocks shared by the hash group-by and the hash join: a
// random-access row view of one column over all blocks of a frame, byte and
// integer hashing, an open-addressing key table, and the parallel
// first-appearance numbering of row keys. Group-key tuples are encoded in
// engine/compute/key_tuples.h; result rows are gathered with
// engine/compute/take.h.
#pragma once

#include <algorithm>
#include <concepts>
#include <type_traits>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/base/buffer.h"
#include "engine/base/parallel.h"
#include "engine/frame/column_view.h"
#include "engine/frame/frame.h"

namespace sorvan::gbkit {

// The random-access row view of a column (engine/frame/column_view.h).
using sorvan::FlatColumn;

// --- hashing -------------------------------------------------------------------
inline uint64_t mix64(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

inline uint64_t mul_fold(uint64_t a, uint64_t b) {
  __uint128_t p = static_cast<__uint128_t>(a) * b;
  return static_cast<uint64_t>(p) ^ static_cast<uint64_t>(p >> 64);
}

inline uint64_t hash_bytes(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  std::size_t n = s.size();
  uint64_t h = 0x9e3779b97f4a7c15ULL ^ (n * 0xa0761d6478bd642fULL);
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = mul_fold(h ^ w, 0xe7037ed1a0b428dbULL);
    p += 8;
    n -= 8;
  }
  if (n) {
    uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = mul_fold(h ^ w ^ (uint64_t{n} << 56), 0x8ebc6af09c88c6e3ULL);
  }
  return mix64(h);
}

// Equality of two byte strings, short ones compared in words.
inline bool bytes_equal(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  if (n > 16) return std::memcmp(a.data(), b.data(), n) == 0;
  if (n >= 8) {
    uint64_t x0, y0, x1, y1;
    std::memcpy(&x0, a.data(), 8);
    std::memcpy(&y0, b.data(), 8);
    std::memcpy(&x1, a.data() + n - 8, 8);
    std::memcpy(&y1, b.data() + n - 8, 8);
    return ((x0 ^ y0) | (x1 ^ y1)) == 0;
  }
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// A text of at most 15 bytes held in two words: the bytes from the start,
// zero-padded, and the length in the top byte. Two texts are equal exactly
// when their packed forms are, so short keys are hashed and compared without
// reading their bytes again.
struct ShortText {
  uint64_t lo = 0, hi = 0;
  static constexpr std::size_t kMaxLen = 15;
  // s.size() <= kMaxLen. Reads only the text's own bytes, in at most two
  // overlapping loads per word (little-endian: byte i of the text is byte i
  // of lo, byte i - 8 of hi).
  static ShortText pack(std::string_view s) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const std::size_t n = s.size();
    ShortText t;
    if (n >= 8) {
      std::memcpy(&t.lo, p, 8);
      if (n > 8) {
        uint64_t tail;
        std::memcpy(&tail, p + n - 8, 8);
        t.hi = tail >> (8 * (16 - n));
      }
    } else if (n >= 4) {
      uint32_t a, b;
      std::memcpy(&a, p, 4);
      std::memcpy(&b, p + n - 4, 4);
      t.lo = uint64_t{a} | (uint64_t{b} << (8 * (n - 4)));
    } else if (n > 0) {
      t.lo = uint64_t{p[0]} | (uint64_t{p[n / 2]} << (8 * (n / 2))) | (uint64_t{p[n - 1]} << (8 * (n - 1)));
    }
    t.hi |= uint64_t{n} << 56;
    return t;
  }
};
struct ShortTextEq {
  bool operator()(const ShortText& a, const ShortText& b) const { return ((a.lo ^ b.lo) | (a.hi ^ b.hi)) == 0; }
};
inline uint64_t hash_short_text(const ShortText& t) {
  return mix64(mul_fold(mul_fold(t.lo ^ 0x9e3779b97f4a7c15ULL, 0xe7037ed1a0b428dbULL) ^ t.hi, 0x8ebc6af09c88c6e3ULL));
}

struct U64Eq {
  bool operator()(uint64_t a, uint64_t b) const { return a == b; }
};
struct TextEq {
  bool operator()(std::string_view a, std::string_view b) const { return bytes_equal(a, b); }
};

// The exact key code of a fixed-width cell: integers (and dates, timestamps,
// unscaled decimals) as they are, booleans 0/1, doubles by their bits with
// every NaN one code and -0.0 the code of 0.0. NULL cells are told apart by a
// flag of their own.
inline uint64_t fixed_key_code(const FlatColumn& c, uint64_t r) {
  switch (c.dtype().tag) {
    case TypeTag::Float64: {
      double d = c.f64(r);
      if (d != d) return 0x7ff8000000000000ULL;
      if (d == 0) d = 0.0;
      uint64_t bits;
      std::memcpy(&bits, &d, 8);
      return bits;
    }
    case TypeTag::Boolean: return c.byte(r) != 0 ? 1 : 0;
    default: return static_cast<uint64_t>(c.i64(r));
  }
}

// --- key table -------------------------------------------------------------------
// Maps keys to dense ids 0, 1, 2, ... in insertion order. Each slot holds
// the upper half of the key's hash, its id + 1 and a copy of the key, so a
// probe touches one place; keys and hashes are also kept per id.
template <class Key>
class KeyTable {
 public:
  // expected == 0 allocates nothing: the first insert or reserve() lays the
  // table out (so a table can be sized by the task that fills it).
  explicit KeyTable(std::size_t expected = 16) {
    if (expected) reserve(expected);
  }

  // Room for `expected` keys without a rehash (a table never shrinks).
  void reserve(std::size_t expected) {
    keys_.reserve(expected);
    hashes_.reserve(expected);
    const std::size_t cap = capacity_for(expected);
    if (cap > mask_ + 1 || slots_.size() == 0) rehash(cap);
  }

  // Empties the table for about `expected` keys, keeping its memory: a
  // table used by one task after another lays itself out only once.
  void reset(std::size_t expected) {
    keys_.clear();
    hashes_.clear();
    keys_.reserve(expected);
    hashes_.reserve(expected);
    const std::size_t cap = capacity_for(expected);
    if (cap > slots_.size()) slots_ = Buffer<Slot>(cap);
    for (std::size_t i = 0; i < cap; ++i) slots_[i].tagid = 0;
    mask_ = cap - 1;
  }
  // The bytes the table holds.
  std::size_t footprint() const {
    return slots_.size() * sizeof(Slot) + keys_.capacity() * sizeof(Key) + hashes_.capacity() * 8;
  }

  std::size_t size() const { return keys_.size(); }
  const Key& key(uint32_t id) const { return keys_[id]; }
  uint64_t hash(uint32_t id) const { return hashes_[id]; }
  void prefetch(uint64_t h) const { __builtin_prefetch(&slots_[static_cast<std::size_t>(h) & mask_]); }

  // The id of the key, inserting it when new.
  template <class Eq>
  uint32_t find_or_insert(uint64_t h, const Key& k, Eq&& eq) {
    if ((keys_.size() + 1) * 2 > mask_ + 1) rehash(slots_.size() == 0 ? capacity_for(keys_.size() + 1) : (mask_ + 1) * 2);
    const uint64_t tag = h >> 32;
    std::size_t i = static_cast<std::size_t>(h) & mask_;
    for (;;) {
      Slot& s = slots_[i];
      if (s.tagid == 0) {
        uint32_t id = static_cast<uint32_t>(keys_.size());
        s.tagid = (tag << 32) | (uint64_t{id} + 1);
        s.key = k;
        keys_.push_back(k);
        hashes_.push_back(h);
        return id;
      }
      if ((s.tagid >> 32) == tag && eq(s.key, k)) return static_cast<uint32_t>(s.tagid & 0xffffffffULL) - 1;
      i = (i + 1) & mask_;
    }
  }

  // The id of the first key with hash h that match(key, id) accepts, or -1:
  // a probe by something other than a Key (a row of a column, say).
  template <class Match>
  int64_t find_if(uint64_t h, Match&& match) const {
    if (slots_.size() == 0) return -1;
    const uint64_t tag = h >> 32;
    std::size_t i = static_cast<std::size_t>(h) & mask_;
    for (;;) {
      const Slot& s = slots_[i];
      if (s.tagid == 0) return -1;
      if ((s.tagid >> 32) == tag) {
        const uint32_t id = static_cast<uint32_t>(s.tagid & 0xffffffffULL) - 1;
        if (match(s.key, id)) return id;
      }
      i = (i + 1) & mask_;
    }
  }

  // Lists a key known to be new under the next id without indexing it:
  // the table then answers key(), hash() and size() only, never a look-up
  // (for a range table numbered by indexing and read by id afterwards).
  uint32_t list_only(uint64_t h, const Key& k) {
    keys_.push_back(k);
    hashes_.push_back(h);
    return static_cast<uint32_t>(keys_.size() - 1);
  }

  // Adds a key the table does not hold (find_if said so); its id.
  uint32_t insert_new(uint64_t h, const Key& k) {
    if ((keys_.size() + 1) * 2 > mask_ + 1) rehash(slots_.size() == 0 ? capacity_for(keys_.size() + 1) : (mask_ + 1) * 2);
    std::size_t i = static_cast<std::size_t>(h) & mask_;
    while (slots_[i].tagid != 0) i = (i + 1) & mask_;
    const uint32_t id = static_cast<uint32_t>(keys_.size());
    slots_[i].tagid = ((h >> 32) << 32) | (uint64_t{id} + 1);
    slots_[i].key = k;
    keys_.push_back(k);
    hashes_.push_back(h);
    return id;
  }

  // The id of the key, or -1.
  template <class Eq>
  int64_t find(uint64_t h, const Key& k, Eq&& eq) const {
    return find_if(h, [&](const Key& key, uint32_t) { return eq(key, k); });
  }

 private:
  struct Slot {
    uint64_t tagid;  // 0 = empty
    Key key;
  };
  static std::size_t capacity_for(std::size_t n) {
    std::size_t c = 16;
    while (c < n * 2) c *= 2;
    return c;
  }
  void rehash(std::size_t cap) {
    // A fresh array: the keys are placed again from keys_ and hashes_, so the
    // old slots need not be carried over.
    if (cap > slots_.size()) slots_ = Buffer<Slot>(cap);
    for (std::size_t i = 0; i < cap; ++i) slots_[i].tagid = 0;
    mask_ = cap - 1;
    for (std::size_t id = 0; id < keys_.size(); ++id) {
      uint64_t h = hashes_[id];
      std::size_t i = static_cast<std::size_t>(h) & mask_;
      while (slots_[i].tagid != 0) i = (i + 1) & mask_;
      slots_[i].tagid = ((h >> 32) << 32) | (uint64_t{id} + 1);
      slots_[i].key = keys_[id];
    }
  }

  Buffer<Slot> slots_;
  std::size_t mask_ = 0;
  Buffer<Key> keys_;
  Buffer<uint64_t> hashes_;
};

// About how many distinct keys n rows hold, from a sample of rows (one at a
// scattered place in each of s equal strides, so keys that follow the row
// number in a regular way are not mistaken for all-distinct): the D for which
// s draws from D equally likely keys would show the d distinct keys the
// sample shows (d = D (1 - e^(-s/D))). Used to size tables up front; never
// more than n.
template <class Key, class KeyOf, class HashOf, class Eq>
uint64_t estimate_distinct(uint64_t n, KeyOf&& key_of, HashOf&& hash_of, Eq&& eq) {
  constexpr uint64_t kSample = 4096;
  if (n == 0) return 0;
  const uint64_t s = std::min(n, kSample);
  KeyTable<Key> t(s);
  for (uint64_t i = 0; i < s; ++i) {
    uint64_t row = i;
    if (s != n) {
      const uint64_t b = static_cast<uint64_t>((static_cast<__uint128_t>(i) * n) / s);
      const uint64_t e = static_cast<uint64_t>((static_cast<__uint128_t>(i + 1) * n) / s);
      row = b + mix64(i + 0x9e3779b97f4a7c15ULL) % (e - b);
    }
    const Key k = key_of(row);
    t.find_or_insert(hash_of(k), k, eq);
  }
  const double d = static_cast<double>(t.size());
  if (s == n) return t.size();
  if (t.size() >= s) return n;  // every sampled row differs: as many keys as rows, for all the sample tells
  // d / s falls as D falls: bisect on log D over [d, n].
  double lo = std::log(d), hi = std::log(static_cast<double>(n));
  for (int it = 0; it < 40; ++it) {
    const double mid = 0.5 * (lo + hi), D = std::exp(mid);
    const double seen = D * -std::expm1(-static_cast<double>(s) / D);
    (seen < d ? lo : hi) = mid;
  }
  return std::min<uint64_t>(n, static_cast<uint64_t>(std::exp(hi)) + 1);
}

// Expected distinct keys among `rows` rows drawn from `distinct` keys.
inline uint64_t expected_distinct_in(uint64_t rows, uint64_t distinct) {
  if (distinct == 0 || rows == 0) return 0;
  const double D = static_cast<double>(distinct);
  const double e = D * -std::expm1(-static_cast<double>(rows) / D);
  return std::min<uint64_t>(rows, static_cast<uint64_t>(e * 1.1) + 16);
}

// Walks rows [b, e) in small batches: a batch's keys and hashes are made and
// their table slots fetched (prefetch(hash)) before visit(row, key, hash)
// runs on each of its rows in order.
template <class Key, class KeyOf, class HashOf, class Prefetch, class Visit>
inline void batched_rows(uint64_t b, uint64_t e, KeyOf&& key_of, HashOf&& hash_of, Prefetch&& prefetch,
                         Visit&& visit) {
  constexpr uint64_t kBatch = 16;
  Key ks[kBatch];
  uint64_t hs[kBatch];
  for (uint64_t row = b; row < e; row += kBatch) {
    const uint64_t m = std::min<uint64_t>(kBatch, e - row);
    for (uint64_t i = 0; i < m; ++i) {
      ks[i] = key_of(row + i);
      hs[i] = hash_of(ks[i]);
      prefetch(hs[i]);
    }
    for (uint64_t i = 0; i < m; ++i) visit(row + i, ks[i], hs[i]);
  }
}

// Numbers the keys of rows [b, e) into the empty table t when they are
// integer codes compared bit for bit (U64Eq) lying within a span no wider
// than the rows (or a few thousand): a row then finds its id by indexing an
// array of the span instead of probing t, and t lists each key once, in
// first-appearance order (KeyTable::list_only: its ids, keys and hashes are
// those the probing loop gives, but it answers no look-up). ids[row - b]
// gets each row's id, first each id's first row. False, with nothing done,
// for any other keys.
template <class Key, class KeyOf, class HashOf, class Eq>
bool number_dense_range(uint64_t b, uint64_t e, KeyOf&& key_of, HashOf&& hash_of, Eq&& eq, KeyTable<Key>& t,
                        Buffer<uint32_t>& first, uint32_t* ids) {
  if constexpr (!std::is_same_v<Key, uint64_t> || !std::is_same_v<std::decay_t<Eq>, U64Eq>) {
    return false;
  } else {
    if (e <= b || t.size() != 0) return false;
    uint64_t lo = key_of(b), hi = lo;
    for (uint64_t row = b + 1; row < e; ++row) {
      const uint64_t k = key_of(row);
      lo = k < lo ? k : lo;
      hi = k > hi ? k : hi;
    }
    const uint64_t span = hi - lo;  // one less than the codes spanned
    if (span >= std::max<uint64_t>(e - b, 4096)) return false;
    // The index array: the thread's own, kept for its next range, up to a
    // bound; a wider span takes one of its own for this range only.
    static thread_local Buffer<uint32_t> kept_slots;
    constexpr std::size_t kKeepSlots = std::size_t{1} << 22;
    Buffer<uint32_t> own_slots;
    Buffer<uint32_t>& slot_of = span < kKeepSlots ? kept_slots : own_slots;
    slot_of.assign(static_cast<std::size_t>(span + 1), UINT32_MAX);
    uint32_t* slot = slot_of.data();
    std::vector<uint64_t> keys;
    for (uint64_t row = b; row < e; ++row) {
      const uint64_t k = key_of(row);
      uint32_t& id = slot[k - lo];
      if (id == UINT32_MAX) {
        id = static_cast<uint32_t>(keys.size());
        keys.push_back(k);
        first.push_back(static_cast<uint32_t>(row));
      }
      ids[row - b] = id;
    }
    for (const uint64_t k : keys) t.list_only(hash_of(k), k);
    return true;
  }
}

// --- range grouping ----------------------------------------------------------------
// Rows are cut into fixed ranges (fixed by the row count alone, so floating
// results never depend on the number of threads). Each range numbers its keys
// in a table of its own, in one task; the range tables are then merged by hash
// partition into group ids ordered by first appearance: a key's first range
// and its id there order it, as ranges are row-ordered and local ids follow
// first appearance.
struct RangeGrouping {
  static constexpr unsigned kPartBits = 6;
  static constexpr std::size_t kParts = std::size_t{1} << kPartBits;
  static constexpr uint64_t kMinRangeRows = 1 << 17;
  static constexpr std::size_t kMaxRanges = 16;

  uint64_t n = 0;
  uint64_t range_rows = 1;
  std::size_t ranges = 0;
  Buffer<uint32_t> local_id;                  // per row: its key's id in its range (when kept)
  std::vector<Buffer<uint32_t>> to_group;     // per range, per local id: group id
  std::vector<Buffer<uint32_t>> part_start;   // per range: kParts + 1 offsets into part_ids
  std::vector<Buffer<uint32_t>> part_ids;     // per range: local ids by partition, ascending
  Buffer<uint32_t> first_row;                 // per group: its lowest row
  bool ids_are_groups = false;                // every range's local ids are the group ids
  // Numbered by hash partition instead (see group_ranges' on_partition): no
  // per-range ids or tables, only first_row and, per partition, local id ->
  // group id.
  bool by_partition = false;
  std::vector<Buffer<uint32_t>> partition_groups;

  // The ranges used for n rows.
  static void plan(uint64_t n, uint64_t& range_rows, std::size_t& ranges) {
    ranges = n == 0 ? 0 : static_cast<std::size_t>(std::min<uint64_t>(kMaxRanges, (n + kMinRangeRows - 1) / kMinRangeRows));
    range_rows = ranges == 0 ? 1 : (n + ranges - 1) / ranges;
  }
  // Whether n rows with about `distinct` keys are numbered once for all
  // ranges (number_keys) rather than range by range: most keys recur in
  // every range (tables per range would hold about as many entries as there
  // are rows, and the merge would redo the work), yet there are few enough of
  // them for a partial per group in every range.
  static bool number_once(uint64_t n, uint64_t distinct) {
    uint64_t range_rows = 1;
    std::size_t ranges = 0;
    plan(n, range_rows, ranges);
    const uint64_t per_range = expected_distinct_in(range_rows, distinct);
    return ranges > 1 && per_range * ranges > n / 2 && distinct * ranges <= 2 * n;
  }
  static std::size_t part_of(uint64_t h) { return static_cast<std::size_t>(h >> (64 - kPartBits)); }

  std::size_t groups() const { return first_row.size(); }
  uint64_t range_begin(std::size_t r) const { return r * range_rows; }
  uint64_t range_end(std::size_t r) const { return std::min<uint64_t>(n, (r + 1) * range_rows); }
  uint32_t group_of(uint64_t row) const { return to_group[row / range_rows][local_id[row]]; }

  // Calls f(group, range, local id) for every key of every range: in
  // parallel over partitions, and for one group always in range order (a
  // group lives in one partition), so per-group merges are deterministic.
  template <class F>
  void merge_each(F&& f) const {
    parallel_each(kParts, [&](std::size_t p) {
      for (std::size_t r = 0; r < ranges; ++r) {
        const uint32_t* ids = part_ids[r].data();
        const uint32_t* tg = to_group[r].data();
        for (uint32_t i = part_start[r][p]; i < part_start[r][p + 1]; ++i) f(tg[ids[i]], r, ids[i]);
      }
    });
  }
};

template <class Key>
struct Numbering;
template <class Key, class KeyOf, class HashOf, class Eq>
Numbering<Key> number_keys(uint64_t n, KeyOf&& key_of, HashOf&& hash_of, Eq&& eq, uint64_t distinct_hint = 0);
// No per-partition hook (see group_ranges and number_keys_core).
struct NoPartitionHook {};
template <class Key, class KeyOf, class HashOf, class Eq, class OnPartition>
Numbering<Key> number_keys_core(uint64_t n, KeyOf&& key_of, HashOf&& hash_of, Eq&& eq, uint64_t distinct_hint,
                                bool keep_ids, OnPartition&& on_partition);

// Groups n rows by key. `key_of(row)` gives a row's key, `hash_of(key)` its
// hash, `eq(a, b)` compares two keys. `on_range(range, begin, end, ids,
// locals)` runs inside each range's task right after the range is numbered:
// ids[i] is the local id of row begin + i, locals the range's key count.
// The per-row ids stay in local_id (for group_of) only when `keep_ids` is set.
// `distinct_hint`, when not 0, stands for estimate_distinct's figure.
// With an `on_partition` hook and without `keep_ids`, keys numbered once for
// all ranges (RangeGrouping::number_once) are numbered by hash partition
// instead, with no ids per range: on_partition(partition, rows, ids, count,
// locals) gets each partition's rows (number_keys_core), on_range is not
// called, and the result is marked by_partition.
template <class Key, class KeyOf, class HashOf, class Eq, class OnRange, class OnPartition = NoPartitionHook>
RangeGrouping group_ranges(uint64_t n, KeyOf&& key_of, HashOf&& hash_of, Eq&& eq, OnRange&& on_range,
                           bool keep_ids = true, uint64_t distinct_hint = 0, OnPartition&& on_partition = {}) {
  using G = RangeGrouping;
  G g;
  g.n = n;
  G::plan(n, g.range_rows, g.ranges);
  const std::size_t R = g.ranges;
  g.to_group.resize(R);
  g.part_start.resize(R);
  g.part_ids.resize(R);
  if (n == 0) return g;
  // Tables are sized from an estimate of the distinct keys, so that a range
  // with many keys does not rehash its way up, and each is laid out by the
  // task that fills it.
  const uint64_t distinct = distinct_hint ? distinct_hint : estimate_distinct<Key>(n, key_of, hash_of, eq);
  const uint64_t per_range = expected_distinct_in(g.range_rows, distinct);
  // Keys numbered once (G::number_once): hash partitions, one table each,
  // and every range uses the group ids as its local ids. Each range still
  // gets its own partials, merged in range order as below, so every result
  // is the same as on the per-range road.
  if (G::number_once(n, distinct)) {
    if constexpr (!std::is_same_v<std::decay_t<OnPartition>, NoPartitionHook>) {
      if (!keep_ids) {
        Numbering<Key> num = number_keys_core<Key>(n, key_of, hash_of, eq, distinct, false, on_partition);
        g.by_partition = true;
        g.first_row = std::move(num.first_row);
        g.partition_groups = std::move(num.global_of);
        return g;
      }
    }
    Numbering<Key> num = number_keys<Key>(n, key_of, hash_of, eq, distinct);
    const std::size_t groups = num.first_row.size();
    if (groups * R > 3 * n) goto per_range_road;  // the estimate was far too low
    g.ids_are_groups = true;
    g.first_row = std::move(num.first_row);
    g.local_id = std::move(num.id_of_row);
    Buffer<uint32_t> identity(groups);
    parallel_for(groups, 1 << 16, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) identity[i] = static_cast<uint32_t>(i);
    });
    Buffer<uint32_t> starts(G::kParts + 1);
    for (std::size_t p = 0; p <= G::kParts; ++p) starts[p] = static_cast<uint32_t>((uint64_t{groups} * p) / G::kParts);
    parallel_each(R, [&](std::size_t r) {
      g.to_group[r] = identity;
      g.part_ids[r] = identity;
      g.part_start[r] = starts;
      const uint64_t b = g.range_begin(r), e = g.range_end(r);
      on_range(r, b, e, static_cast<const uint32_t*>(g.local_id.data() + b), groups);
    });
    if (!keep_ids) g.local_id = Buffer<uint32_t>();
    return g;
  }
per_range_road:
  if (keep_ids) g.local_id.resize(n);
  std::vector<KeyTable<Key>> tables;
  tables.reserve(R);
  for (std::size_t r = 0; r < R; ++r) tables.emplace_back(16);
  std::vector<Buffer<uint32_t>> local_first(R);

  parallel_each(R, [&](std::size_t r) {
    const uint64_t b = g.range_begin(r), e = g.range_end(r);
    KeyTable<Key>& t = tables[r];
    local_first[r].reserve(per_range);
    Buffer<uint32_t> scratch;
    if (!keep_ids) scratch.resize(e - b);
    uint32_t* ids = keep_ids ? g.local_id.data() + b : scratch.data();
    Buffer<uint32_t>& first = local_first[r];
    const bool dense = number_dense_range<Key>(b, e, key_of, hash_of, eq, t, first, ids);
    if (!dense) {
      t.reserve(per_range);
      batched_rows<Key>(b, e, key_of, hash_of, [&](uint64_t h) { t.prefetch(h); },
                        [&](uint64_t row, const Key& key, uint64_t h) {
                          const std::size_t before = t.size();
                          const uint32_t id = t.find_or_insert(h, key, eq);
                          if (t.size() != before) first.push_back(static_cast<uint32_t>(row));
                          ids[row - b] = id;
                        });
    }
    const std::size_t locals = t.size();
    // Local ids by partition (ascending within each).
    Buffer<uint32_t>& ps = g.part_start[r];
    ps.assign(G::kParts + 1, 0);
    for (std::size_t l = 0; l < locals; ++l) ps[G::part_of(t.hash(static_cast<uint32_t>(l))) + 1]++;
    for (std::size_t p = 0; p < G::kParts; ++p) ps[p + 1] += ps[p];
    Buffer<uint32_t> cur(ps.data(), G::kParts);
    g.part_ids[r].resize(locals);
    for (std::size_t l = 0; l < locals; ++l)
      g.part_ids[r][cur[G::part_of(t.hash(static_cast<uint32_t>(l)))]++] = static_cast<uint32_t>(l);
    g.to_group[r].resize(locals);
    on_range(r, b, e, static_cast<const uint32_t*>(ids), locals);
  });

  // Merge per partition: to_group holds partition-local ids for now, and a
  // flag marks the range where a key is first met.
  std::vector<Buffer<uint8_t>> is_new(R);
  for (std::size_t r = 0; r < R; ++r) is_new[r].assign(tables[r].size(), 0);
  std::vector<Buffer<uint32_t>> global_of(G::kParts);
  parallel_each(G::kParts, [&](std::size_t p) {
    // At least the largest range's share, at most their sum, and about the
    // partition's share of the estimated keys.
    std::size_t most = 0, sum = 0;
    for (std::size_t r = 0; r < R; ++r) {
      const std::size_t c = g.part_start[r][p + 1] - g.part_start[r][p];
      most = std::max(most, c);
      sum += c;
    }
    const std::size_t share = static_cast<std::size_t>(distinct / G::kParts + distinct / (G::kParts * 8) + 16);
    KeyTable<Key> t(std::max(most, std::min(sum, share)));
    for (std::size_t r = 0; r < R; ++r) {
      const KeyTable<Key>& src = tables[r];
      for (uint32_t i = g.part_start[r][p]; i < g.part_start[r][p + 1]; ++i) {
        const uint32_t l = g.part_ids[r][i];
        const std::size_t before = t.size();
        const uint32_t id = t.find_or_insert(src.hash(l), src.key(l), eq);
        if (t.size() != before) is_new[r][l] = 1;
        g.to_group[r][l] = id;
      }
    }
    global_of[p].resize(t.size());
  });
  // Group ids: ranges in order, keys new to a range in local order.
  Buffer<uint64_t> base(R + 1, 0);
  parallel_each(R, [&](std::size_t r) {
    uint64_t c = 0;
    for (std::size_t l = 0; l < is_new[r].size(); ++l) c += is_new[r][l];
    base[r + 1] = c;
  });
  for (std::size_t r = 0; r < R; ++r) base[r + 1] += base[r];
  g.first_row.resize(base[R]);
  parallel_each(R, [&](std::size_t r) {
    uint64_t at = base[r];
    const KeyTable<Key>& t = tables[r];
    for (std::size_t l = 0; l < is_new[r].size(); ++l) {
      if (!is_new[r][l]) continue;
      const uint32_t gid = static_cast<uint32_t>(at++);
      global_of[G::part_of(t.hash(static_cast<uint32_t>(l)))][g.to_group[r][l]] = gid;
      g.first_row[gid] = local_first[r][l];
    }
  });
  parallel_each(R, [&](std::size_t r) {
    const KeyTable<Key>& t = tables[r];
    uint32_t* tg = g.to_group[r].data();
    for (std::size_t l = 0; l < t.size(); ++l) tg[l] = global_of[G::part_of(t.hash(static_cast<uint32_t>(l)))][tg[l]];
  });
  return g;
}

// Result of numbering row keys by first appearance. The keys are held in
// hash partitions, each with its own table, so that numbering runs in
// parallel whatever the number of distinct keys.
template <class Key>
struct Numbering {
  static constexpr unsigned kPartitionBits = 8;
  Buffer<uint32_t> id_of_row;  // one id per row
  Buffer<uint32_t> first_row;  // per id: its lowest row
  std::vector<KeyTable<Key>> tables;        // per partition: key -> local id
  std::vector<Buffer<uint32_t>> global_of;  // per partition: local id -> id

  static std::size_t partition_of(uint64_t h) { return static_cast<std::size_t>(h >> (64 - kPartitionBits)); }

  // The id of a key, or -1.
  template <class Eq>
  int64_t find(uint64_t h, const Key& k, Eq&& eq) const {
    const std::size_t p = partition_of(h);
    int64_t local = tables[p].find(h, k, eq);
    return local < 0 ? -1 : static_cast<int64_t>(global_of[p][static_cast<std::size_t>(local)]);
  }
};

// Stable scatter of the row numbers 0..n into `parts` partitions:
// part_of(row) gives a row's partition; afterwards the rows of partition p
// stand in row order at part_rows[part_begin[p] .. part_begin[p + 1]).
// part_begin holds parts + 1 entries, part_rows n. Per-piece histograms and
// scatters run in parallel.
// With a callable instead of part_rows, place(row, at) is called for each
// row and its position instead.
template <class PartOf, class Place>
  requires std::invocable<Place&, uint64_t, uint64_t>
void scatter_rows(uint64_t n, std::size_t parts, PartOf&& part_of, uint64_t* part_begin, Place&& place) {
  constexpr uint64_t kPiece = 1 << 16;
  const std::size_t pieces = static_cast<std::size_t>((n + kPiece - 1) / kPiece);
  std::vector<Buffer<uint64_t>> hist(pieces);
  parallel_each(pieces, [&](std::size_t k) {
    hist[k].assign(parts, 0);
    const uint64_t b = k * kPiece, e = std::min<uint64_t>(n, b + kPiece);
    for (uint64_t r = b; r < e; ++r) hist[k][part_of(r)]++;
  });
  part_begin[0] = 0;
  for (std::size_t p = 0; p < parts; ++p) {
    uint64_t at = part_begin[p];
    for (std::size_t k = 0; k < pieces; ++k) {
      const uint64_t c = hist[k][p];
      hist[k][p] = at;
      at += c;
    }
    part_begin[p + 1] = at;
  }
  parallel_each(pieces, [&](std::size_t k) {
    const uint64_t b = k * kPiece, e = std::min<uint64_t>(n, b + kPiece);
    uint64_t* cur = hist[k].data();
    for (uint64_t r = b; r < e; ++r) place(r, cur[part_of(r)]++);
  });
}

template <class PartOf>
void scatter_rows(uint64_t n, std::size_t parts, PartOf&& part_of, uint64_t* part_begin, uint32_t* part_rows) {
  scatter_rows(n, parts, part_of, part_begin,
               [part_rows](uint64_t r, uint64_t at) { part_rows[at] = static_cast<uint32_t>(r); });
}

// Whether number_keys moves the keys themselves with their rows: for keys
// with a cheap hash, when that costs no more memory than a hash per row (or
// the input is small).
template <class Key>
constexpr bool carry_keys(uint64_t n) {
  if constexpr (std::is_same_v<Key, uint64_t>) return true;
  else if constexpr (std::is_same_v<Key, ShortText>) return n <= (uint64_t{1} << 22);
  else return false;
}

// Gives every row the id of its key, ids numbered by first appearance. Rows
// are scattered (stably) into hash partitions; each partition is numbered by
// one task in row order; the groups are then ordered by their first row.
// `key_of(row)` gives a row's key, `hash_of(key)` its hash, `eq(a, b)`
// compares two keys.
// `distinct_hint`, when known, sizes the partition tables up front.
template <class Key, class KeyOf, class HashOf, class Eq>
Numbering<Key> number_keys(uint64_t n, KeyOf&& key_of, HashOf&& hash_of, Eq&& eq, uint64_t distinct_hint) {
  return number_keys_core<Key>(n, key_of, hash_of, eq, distinct_hint, true, NoPartitionHook{});
}

// Group ids in the order of the groups' first rows: every group's first row
// is marked in a bitmap of the rows, and a group's id is the number of marks
// before its first row (word ranks counted in parallel, no sort).
struct FirstRowRanks {
  Buffer<uint64_t> marks;  // one bit per row: a group's first row
  Buffer<uint32_t> rank;   // marks before each word
  // The id of the group whose first row is r.
  uint32_t id_of(uint32_t r) const {
    const uint64_t below = marks[r >> 6] & ((uint64_t{1} << (r & 63)) - 1);
    return rank[r >> 6] + static_cast<uint32_t>(__builtin_popcountll(below));
  }
};

// The ranks of the first rows of n rows' groups (local_first: per partition,
// the first row of each of its groups); first_row gets every group's first
// row, by id.
inline FirstRowRanks rank_first_rows(uint64_t n, const std::vector<Buffer<uint32_t>>& local_first,
                                     Buffer<uint32_t>& first_row) {
  FirstRowRanks out;
  std::size_t groups = 0;
  for (auto& f : local_first) groups += f.size();
  const std::size_t words = static_cast<std::size_t>((n + 63) / 64);
  constexpr std::size_t kWordPiece = 1 << 12;
  const std::size_t pieces = (words + kWordPiece - 1) / kWordPiece;
  Buffer<uint64_t>& marks = out.marks;
  marks.resize(words);
  parallel_each(pieces, [&](std::size_t k) {
    const std::size_t b = k * kWordPiece, e = std::min(words, b + kWordPiece);
    std::memset(marks.data() + b, 0, (e - b) * 8);
  });
  parallel_each(local_first.size(), [&](std::size_t p) {
    for (uint32_t r : local_first[p])
      std::atomic_ref<uint64_t>(marks[r >> 6]).fetch_or(uint64_t{1} << (r & 63), std::memory_order_relaxed);
  });
  Buffer<uint32_t>& rank = out.rank;
  rank.resize(words + 1);
  Buffer<uint64_t> piece_base(pieces + 1, 0);
  parallel_each(pieces, [&](std::size_t k) {
    const std::size_t b = k * kWordPiece, e = std::min(words, b + kWordPiece);
    uint64_t c = 0;
    for (std::size_t w = b; w < e; ++w) c += static_cast<uint64_t>(__builtin_popcountll(marks[w]));
    piece_base[k + 1] = c;
  });
  for (std::size_t k = 0; k < pieces; ++k) piece_base[k + 1] += piece_base[k];
  first_row.resize(groups);
  parallel_each(pieces, [&](std::size_t k) {
    const std::size_t b = k * kWordPiece, e = std::min(words, b + kWordPiece);
    uint64_t at = piece_base[k];
    for (std::size_t w = b; w < e; ++w) {
      rank[w] = static_cast<uint32_t>(at);
      for (uint64_t m = marks[w]; m; m &= m - 1)
        first_row[at++] = static_cast<uint32_t>(w * 64 + static_cast<std::size_t>(__builtin_ctzll(m)));
    }
  });
  return out;
}

// number_keys, with two choices: without `keep_ids` id_of_row stays empty
// (the caller reads the rows through the hook instead), and unless
// `on_partition` is NoPartitionHook, on_partition(p, rows, ids, count, locals)
// runs in partition p's task right after the partition is numbered: rows[i]
// (ascending) is the partition's i-th row, ids[i] its local id in the
// partition (global_of[p] maps it to the group id once this returns), locals
// the partition's key count.
template <class Key, class KeyOf, class HashOf, class Eq, class OnPartition>
Numbering<Key> number_keys_core(uint64_t n, KeyOf&& key_of, HashOf&& hash_of, Eq&& eq, uint64_t distinct_hint,
                                bool keep_ids, OnPartition&& on_partition) {
  using N = Numbering<Key>;
  constexpr std::size_t P = std::size_t{1} << N::kPartitionBits;
  constexpr bool hooked = !std::is_same_v<std::decay_t<OnPartition>, NoPartitionHook>;
  N out;
  if (keep_ids) out.id_of_row.resize(n);
  out.global_of.resize(P);
  // Each table is laid out by the task that fills it.
  out.tables.reserve(P);
  for (std::size_t p = 0; p < P; ++p) out.tables.emplace_back(0);
  if (n == 0) return out;

  // Keys whose hash is cheap to make again travel with their rows: each
  // partition then reads its keys in sequence, not from scattered rows, and
  // leaves each row's local id in its key's place. The per-row arrays share
  // one scratch block.
  const bool carried = carry_keys<Key>(n);
  auto bytes_of = [](uint64_t count, std::size_t width) { return static_cast<std::size_t>((count * width + 63) & ~uint64_t{63}); };
  const std::size_t rows_bytes = bytes_of(n, 4), keys_bytes = carried ? bytes_of(n, sizeof(Key)) : 0,
                    hash_bytes_ = carried ? 0 : bytes_of(n, 8), ids_bytes = hooked ? bytes_of(n, 4) : 0;
  Buffer<uint8_t> scratch(reusable_block_bytes(rows_bytes + keys_bytes + hash_bytes_ + ids_bytes));
  uint32_t* const part_rows = reinterpret_cast<uint32_t*>(scratch.data());
  Key* const part_keys = reinterpret_cast<Key*>(scratch.data() + rows_bytes);
  uint64_t* const hashes = reinterpret_cast<uint64_t*>(scratch.data() + rows_bytes + keys_bytes);
  uint32_t* const part_ids = reinterpret_cast<uint32_t*>(scratch.data() + rows_bytes + keys_bytes + hash_bytes_);
  Buffer<uint64_t> part_start(P + 1, 0);
  std::vector<Buffer<uint32_t>> local_first(P);
  // The table partition p is numbered in. Without per-row ids and with a
  // hook, nothing reads the tables afterwards: each task then takes its
  // thread's table, laid out once and reused by the thread's next partition
  // (and the next call), instead of a fresh table per partition.
  auto table_for = [&](std::size_t p) -> KeyTable<Key>& {
    const uint64_t rows = part_start[p + 1] - part_start[p];
    const uint64_t share = distinct_hint ? distinct_hint / P + distinct_hint / (P * 4) + 16 : 16;
    const uint64_t want = std::min<uint64_t>(rows, share);
    if (rows) local_first[p].reserve(want);
    if constexpr (hooked) {
      if (!keep_ids) {
        static thread_local KeyTable<Key> reused(0);
        constexpr std::size_t kKeepBytes = std::size_t{4} << 20;  // a thread keeps at most this much
        if (reused.footprint() > kKeepBytes) reused = KeyTable<Key>(0);
        reused.reset(want);
        return reused;
      }
    }
    if (rows) out.tables[p].reserve(want);
    return out.tables[p];
  };
  auto carried_id = [&](uint64_t i) {
    uint32_t l;
    std::memcpy(&l, static_cast<const void*>(&part_keys[i]), 4);
    return l;
  };
  // The hook gets the partition's rows and their local ids, in row order.
  auto hand_over = [&](std::size_t p) {
    if constexpr (hooked)
      on_partition(p, static_cast<const uint32_t*>(part_rows + part_start[p]),
                   static_cast<const uint32_t*>(part_ids + part_start[p]), part_start[p + 1] - part_start[p],
                   local_first[p].size());
  };
  if (carried) {
    scatter_rows(
        n, P, [&](uint64_t r) { return N::partition_of(hash_of(key_of(r))); }, part_start.data(),
        [&](uint64_t r, uint64_t at) {
          part_rows[at] = static_cast<uint32_t>(r);
          part_keys[at] = key_of(r);
        });
    parallel_each(P, [&](std::size_t p) {
      KeyTable<Key>& t = table_for(p);
      const uint64_t b = part_start[p], e = part_start[p + 1];
      for (uint64_t i = b; i < e; ++i) {
        const std::size_t before = t.size();
        const Key k = part_keys[i];
        const uint32_t id = t.find_or_insert(hash_of(k), k, eq);
        if (t.size() != before) local_first[p].push_back(part_rows[i]);
        if constexpr (hooked) part_ids[i] = id;
        if (keep_ids) std::memcpy(static_cast<void*>(&part_keys[i]), &id, 4);
      }
      hand_over(p);
    });
  } else {
    parallel_for(n, 1 << 15, [&](std::size_t b, std::size_t e) {
      for (std::size_t r = b; r < e; ++r) hashes[r] = hash_of(key_of(r));
    });
    // Stable scatter of row numbers into partitions.
    scatter_rows(n, P, [&](uint64_t r) { return N::partition_of(hashes[r]); }, part_start.data(), part_rows);
    // Number each partition in row order; local ids go to id_of_row for now.
    parallel_each(P, [&](std::size_t p) {
      KeyTable<Key>& t = table_for(p);
      const uint64_t b = part_start[p], e = part_start[p + 1];
      for (uint64_t i = b; i < e; ++i) {
        const uint32_t r = part_rows[i];
        const std::size_t before = t.size();
        const uint32_t id = t.find_or_insert(hashes[r], key_of(r), eq);
        if (t.size() != before) local_first[p].push_back(r);
        if constexpr (hooked) part_ids[i] = id;
        if (keep_ids) out.id_of_row[r] = id;
      }
      hand_over(p);
    });
  }
  // Global order = order of first rows.
  const FirstRowRanks ranks = rank_first_rows(n, local_first, out.first_row);
  parallel_each(P, [&](std::size_t p) {
    out.global_of[p].resize(local_first[p].size());
    for (std::size_t l = 0; l < local_first[p].size(); ++l) out.global_of[p][l] = ranks.id_of(local_first[p][l]);
    if (!keep_ids) return;
    const uint32_t* map = out.global_of[p].data();
    if (carried) {
      for (uint64_t i = part_start[p]; i < part_start[p + 1]; ++i) out.id_of_row[part_rows[i]] = map[carried_id(i)];
      return;
    }
    for (uint64_t i = part_start[p]; i < part_start[p + 1]; ++i) {
      const uint32_t r = part_rows[i];
      out.id_of_row[r] = map[out.id_of_row[r]];
    }
  });
  return out;
}

// Rows grouped by id, each group's rows ascending (a stable counting sort,
// run in parallel over row pieces). starts has groups + 1 entries.
struct GroupRows {
  Buffer<uint64_t> starts;
  Buffer<uint32_t> rows;
};

inline GroupRows rows_by_group(const Buffer<uint32_t>& id_of_row, std::size_t groups) {
  GroupRows out;
  const uint64_t n = id_of_row.size();
  out.starts.assign(groups + 1, 0);
  out.rows.resize(n);
  if (n == 0) return out;
  constexpr uint64_t kPiece = 1 << 20;
  const std::size_t pieces = static_cast<std::size_t>((n + kPiece - 1) / kPiece);
  if (pieces == 1 || static_cast<uint64_t>(groups) * pieces > n) {
    for (uint64_t r = 0; r < n; ++r) out.starts[id_of_row[r] + 1]++;
    for (std::size_t g = 0; g < groups; ++g) out.starts[g + 1] += out.starts[g];
    Buffer<uint64_t> cursor(out.starts.data(), groups);
    for (uint64_t r = 0; r < n; ++r) out.rows[cursor[id_of_row[r]]++] = static_cast<uint32_t>(r);
    return out;
  }
  // Per-piece histograms, then per-piece cursors laid out piece after piece
  // inside each group, so every group's rows stay ascending.
  std::vector<Buffer<uint64_t>> counts(pieces);
  parallel_each(pieces, [&](std::size_t p) {
    counts[p].assign(groups, 0);
    const uint64_t b = p * kPiece, e = std::min<uint64_t>(n, b + kPiece);
    uint64_t* c = counts[p].data();
    for (uint64_t r = b; r < e; ++r) c[id_of_row[r]]++;
  });
  for (std::size_t g = 0; g < groups; ++g) {
    uint64_t sum = 0;
    for (std::size_t p = 0; p < pieces; ++p) sum += counts[p][g];
    out.starts[g + 1] = out.starts[g] + sum;
  }
  parallel_for(groups, 4096, [&](std::size_t gb, std::size_t ge) {
    for (std::size_t g = gb; g < ge; ++g) {
      uint64_t at = out.starts[g];
      for (std::size_t p = 0; p < pieces; ++p) {
        uint64_t c = counts[p][g];
        counts[p][g] = at;
        at += c;
      }
    }
  });
  parallel_each(pieces, [&](std::size_t p) {
    const uint64_t b = p * kPiece, e = std::min<uint64_t>(n, b + kPiece);
    uint64_t* cur = counts[p].data();
    uint32_t* rows = out.rows.data();
    for (uint64_t r = b; r < e; ++r) rows[cur[id_of_row[r]]++] = static_cast<uint32_t>(r);
  });
  return out;
}

}  // namespace sorvan::gbkit
