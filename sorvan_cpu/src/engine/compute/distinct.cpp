// Distinct values through the hash kit: rows are numbered by raw key (bits,
// byte or text, plus a NULL flag) in parallel ranges; only the distinct keys
// are then rendered, and keys whose rendered forms agree (NaN and the
// infinities, texts repaired to the same characters) are merged in order of
// first appearance. value_counts, which needs no order of first appearance,
// counts the raw keys of a column of up to a few million rows by hash
// partition instead (count_by_partition), with a byte a row beside the
// column.
#include "engine/compute/distinct.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "engine/base/calendar.h"
#include "engine/base/json.h"
#include "engine/base/parallel.h"
#include "engine/base/utf8.h"
#include "engine/frame/block_cells.h"
#include "engine/frame/column_view.h"
#include "engine/compute/hash_kit.h"
#include "engine/render/cells.h"

namespace sorvan {

namespace {

struct FixedKey {
  uint64_t bits = 0;
  uint64_t null = 0;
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

// Calls fn.template operator()<Key>(key_of, hash_of, eq, value_key) with the
// raw keys of the column's rows: text (a NULL row a key of its own, told
// apart by its data pointer) or bits with a NULL flag. value_key(cells, row)
// is key_of(row) for a row known to hold a value, read through `cells` (the
// column or a walk over it).
template <class Fn>
auto with_row_keys(const BlockCells& c, Fn&& fn) {
  const ColumnType t = c.dtype();
  if (t.is_variable()) {
    auto value_key = [](auto& cells, uint64_t r) { return cells.text(r); };
    auto key_of = [&](uint64_t r) { return c.valid(r) ? c.text(r) : std::string_view(kNullText, 0); };
    auto hash_of = [](std::string_view s) {
      return s.data() == kNullText ? 0x5bd1e9955bd1e995ULL : gbkit::hash_bytes(s);
    };
    auto eq = [](std::string_view a, std::string_view b) {
      return (a.data() == kNullText) == (b.data() == kNullText) && gbkit::bytes_equal(a, b);
    };
    return fn.template operator()<std::string_view>(key_of, hash_of, eq, value_key);
  }
  auto value_key = [t](auto& cells, uint64_t r) {
    if (t.is_boolean()) return FixedKey{cells.byte(r) ? 1u : 0u, 0};
    if (t.tag == TypeTag::Float64) {
      double v = cells.f64(r);
      if (!std::isfinite(v)) return FixedKey{~uint64_t{0}, 0};
      v = canonical(v);
      uint64_t bits;
      std::memcpy(&bits, &v, 8);
      return FixedKey{bits, 0};
    }
    return FixedKey{static_cast<uint64_t>(cells.i64(r)), 0};
  };
  auto key_of = [&](uint64_t r) { return c.valid(r) ? value_key(c, r) : FixedKey{0, 1}; };
  auto hash_of = [](const FixedKey& k) { return gbkit::mix64(k.bits ^ (k.null * 0x9e3779b97f4a7c15ULL)); };
  auto eq = [](const FixedKey& a, const FixedKey& b) { return a.bits == b.bits && a.null == b.null; };
  return fn.template operator()<FixedKey>(key_of, hash_of, eq, value_key);
}

Result<Distinct> distinct_of(const Frame& frame, std::string_view column, bool counts, BlockCells& col) {
  const auto index = frame.schema->find(column);
  if (!index || *index >= frame.schema->column_types.size())
    return make_error(ErrorKind::NotFound, fmt::format("Column '{}' not found", column));
  col = BlockCells::of(frame, *index);
  const uint64_t n = col.len();
  return with_row_keys(col, [&]<class Key>(auto& key_of, auto& hash_of, auto& eq, auto&) {
    return distinct_keys<Key>(n, counts, key_of, hash_of, eq);
  });
}

// --- counting by partition (value_counts) ------------------------------------
// One pass gives every row a byte: its key's hash partition, or kSkippedRow
// for a NULL row (never counted). Each partition is then counted by a task of
// its own, which reads the tags for its rows and numbers their keys in a
// table holding only its share of the keys. Beside the column the call holds
// a byte a row, the tables of the running tasks and a (row, count) per key:
// no hash, id or row number per row. A partition far above its share of the
// rows (a few keys fill most of the column) would keep one task busy while
// the others idle; such columns, whose keys the hash kit's ranges count with
// little memory anyway, go that way instead.
constexpr uint8_t kSkippedRow = 0xFF;
constexpr std::size_t kMaxCountParts = 128;  // below kSkippedRow
// Partitions per pool thread (16 at least): a few a thread even out the
// tasks; each partition's task reads every row's tag, so more partitions cost
// more reading.
constexpr std::size_t kCountPartsPerThread = 2;
// Rows below which one task counts everything (no tags).
constexpr uint64_t kCountPartitionRows = uint64_t{1} << 16;
// Rows above which the hash kit's ranges count instead: every partition's
// task scans all the tags and fetches its rows scattered over the column, which
// past a few million rows costs more time than the per-row ids and hashes
// the ranges hold cost memory (twice the time at 30 M rows of text).
constexpr uint64_t kCountByPartitionMaxRows = uint64_t{1} << 22;

inline std::size_t count_part_of(uint64_t h, std::size_t parts) {
  return static_cast<std::size_t>(((h >> 32) * parts) >> 32);
}

// Rows handed to a partition's task at a time: their cells are asked for
// together before any is read, so the misses of rows far apart overlap.
constexpr std::size_t kCountBatch = 32;

// Calls visit(rows, count) for the rows in [0, n) whose tag is `tag`, in row
// order, kCountBatch at a time (fewer at the end).
template <class Visit>
void rows_tagged(const uint8_t* tags, uint64_t n, uint8_t tag, Visit&& visit) {
  const uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  const uint64_t pattern = ones * tag;
  uint64_t batch[kCountBatch];
  std::size_t held = 0;
  auto add = [&](uint64_t r) {
    batch[held++] = r;
    if (held == kCountBatch) {
      visit(static_cast<const uint64_t*>(batch), held);
      held = 0;
    }
  };
  uint64_t r = 0;
  for (; r + 8 <= n; r += 8) {
    uint64_t w;
    std::memcpy(&w, tags + r, 8);
    const uint64_t x = w ^ pattern;
    if (((x - ones) & ~x & highs) == 0) continue;  // no byte of the word is the tag
    for (uint64_t j = 0; j < 8; ++j)
      if (tags[r + j] == tag) add(r + j);
  }
  for (; r < n; ++r)
    if (tags[r] == tag) add(r);
  if (held) visit(static_cast<const uint64_t*>(batch), held);
}

// The distinct keys of the column's valid rows with their counts (each
// key's row is its first), or nullopt for a column the partitions would
// split unevenly. Key order is not by first appearance.
template <class Key, class HashOf, class Eq, class ValueKey>
std::optional<Distinct> count_by_partition(const BlockCells& c, HashOf& hash_of, Eq& eq, ValueKey& value_key) {
  using Walk = BlockCells::Walk;
  const uint64_t n = c.len();
  Distinct d;
  const std::size_t parts =
      n < kCountPartitionRows ? 1 : std::clamp<std::size_t>(pool_width() * kCountPartsPerThread, 16, kMaxCountParts);
  std::vector<uint64_t> held(parts, 0);  // rows per partition
  Buffer<uint8_t> tags;
  if (parts > 1) {
    tags.resize(n);
    std::vector<std::atomic<uint64_t>> seen(parts);
    parallel_for(n, kRowGrain, [&](std::size_t b, std::size_t e) {
      uint64_t local[kMaxCountParts] = {};
      Walk w(c);
      for (std::size_t r = b; r < e; ++r) {
        if (!w.valid(r)) {
          tags[r] = kSkippedRow;
          continue;
        }
        const std::size_t p = count_part_of(hash_of(value_key(w, r)), parts);
        tags[r] = static_cast<uint8_t>(p);
        ++local[p];
      }
      for (std::size_t p = 0; p < parts; ++p)
        if (local[p]) seen[p].fetch_add(local[p], std::memory_order_relaxed);
    });
    uint64_t counted = 0, most = 0;
    for (std::size_t p = 0; p < parts; ++p) {
      held[p] = seen[p].load();
      counted += held[p];
      most = std::max(most, held[p]);
    }
    if (most > 4 * (counted / parts) + kCountPartitionRows) return std::nullopt;
  } else {
    held[0] = n;
  }
  // Tables sized from a sample of the keys (a NULL row samples row 0's cell).
  auto sample_key = [&](uint64_t r) { return value_key(c, c.valid(r) ? r : 0); };
  const uint64_t distinct = gbkit::estimate_distinct<Key>(n, sample_key, hash_of, eq);
  std::vector<Distinct> found(parts);
  parallel_each(parts, [&](std::size_t p) {
    if (held[p] == 0) return;
    const uint64_t share = std::min<uint64_t>(held[p], distinct / parts + distinct / (parts * 4) + 16);
    gbkit::KeyTable<Key> t(static_cast<std::size_t>(share));
    Distinct& out = found[p];
    out.first_row.reserve(share);
    out.count.reserve(share);
    auto take = [&](uint64_t r, const Key& k) {
      const std::size_t before = t.size();
      const uint32_t id = t.find_or_insert(hash_of(k), k, eq);
      if (t.size() != before) {
        out.first_row.push_back(r);
        out.count.push_back(0);
      }
      ++out.count[id];
    };
    Walk ahead(c), w(c);
    if (parts == 1) {
      for (uint64_t r = 0; r < n; ++r)
        if (w.valid(r)) take(r, value_key(w, r));
      return;
    }
    rows_tagged(tags.data(), n, static_cast<uint8_t>(p), [&](const uint64_t* rows, std::size_t k) {
      Key keys[kCountBatch];
      for (std::size_t i = 0; i < k; ++i) ahead.prefetch(rows[i]);
      for (std::size_t i = 0; i < k; ++i) {
        keys[i] = value_key(w, rows[i]);
        if constexpr (std::is_same_v<Key, std::string_view>) __builtin_prefetch(keys[i].data());
      }
      for (std::size_t i = 0; i < k; ++i) take(rows[i], keys[i]);
    });
  });
  tags = Buffer<uint8_t>();
  std::size_t keys = 0;
  for (const Distinct& f : found) keys += f.first_row.size();
  d.first_row.reserve(keys);
  d.count.reserve(keys);
  for (Distinct& f : found) {
    d.first_row.insert(d.first_row.end(), f.first_row.begin(), f.first_row.end());
    d.count.insert(d.count.end(), f.count.begin(), f.count.end());
    f = Distinct();
  }
  return d;
}

// The value counts of the column's raw keys, NULL rows left out.
Result<Distinct> counts_of(const Frame& frame, std::string_view column, BlockCells& col) {
  const auto index = frame.schema->find(column);
  if (!index || *index >= frame.schema->column_types.size())
    return make_error(ErrorKind::NotFound, fmt::format("Column '{}' not found", column));
  col = BlockCells::of(frame, *index);
  const BlockCells& c = col;
  std::optional<Distinct> d;
  if (c.len() <= kCountByPartitionMaxRows)
    d = with_row_keys(c, [&]<class Key>(auto&, auto& hash_of, auto& eq, auto& value_key) {
      return count_by_partition<Key>(c, hash_of, eq, value_key);
    });
  if (d) return std::move(*d);
  SV_ASSIGN(Distinct all, distinct_of(frame, column, true, col));
  // The NULL key (counted by the hash kit like any other) is left out.
  Distinct out;
  out.first_row.reserve(all.first_row.size());
  out.count.reserve(all.first_row.size());
  for (std::size_t g = 0; g < all.first_row.size(); ++g) {
    if (!c.valid(all.first_row[g])) continue;
    out.first_row.push_back(all.first_row[g]);
    out.count.push_back(all.count[g]);
  }
  return out;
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

// A key text where it lies with its count, and its first 16 bytes (zeros
// past its end) kept beside it: sorting compares those and reads the text
// itself only on a tie.
struct CountedText {
  std::string_view first;
  uint64_t second = 0;
  char head[16];
};

// The counts as one JSON object: largest count first, ties by key in byte
// order. The text is laid out at its size (keys needing no escapes) at once.
template <class Pair>
std::string counts_object(std::vector<Pair>& pairs) {
  std::sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) {
    if (a.second != b.second) return a.second > b.second;
    if constexpr (std::is_same_v<Pair, CountedText>) {
      // A key that is a prefix of another has the lower head or the same.
      if (const int c = std::memcmp(a.head, b.head, sizeof a.head); c != 0) return c < 0;
    }
    return std::string_view(a.first) < std::string_view(b.first);
  });
  std::size_t size = 2;
  for (const Pair& p : pairs) size += std::string_view(p.first).size() + 4 + fmt::formatted_size("{}", p.second);
  std::string out;
  out.reserve(size);
  out.push_back('{');
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i) out.push_back(',');
    json::write_string(out, pairs[i].first);
    out.push_back(':');
    fmt::format_to(std::back_inserter(out), "{}", pairs[i].second);
  }
  out.push_back('}');
  return out;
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
  SV_ASSIGN(Distinct d, counts_of(frame, column, col));
  // The keys' rows lie anywhere in the column: texts are read on the pool,
  // in pieces, so their cache misses overlap.
  constexpr std::size_t kKeyGrain = 4096;
  bool merge;
  if (col.dtype().is_variable()) {
    std::atomic<bool> broken{false};
    parallel_for(d.first_row.size(), kKeyGrain, [&](std::size_t b, std::size_t e) {
      for (std::size_t g = b; g < e; ++g) {
        const std::string_view t = col.text(d.first_row[g]);
        if (!utf8_valid(reinterpret_cast<const uint8_t*>(t.data()), t.size())) {
          broken.store(true, std::memory_order_relaxed);
          return;
        }
      }
    });
    merge = broken.load();
  } else {
    merge = forms_may_meet(col, d, false);
  }
  if (col.dtype().is_variable() && !merge) {
    // Every key is valid UTF-8, so its key text is its bytes where they lie.
    std::vector<CountedText> pairs(d.first_row.size());
    parallel_for(pairs.size(), kKeyGrain, [&](std::size_t b, std::size_t e) {
      for (std::size_t g = b; g < e; ++g) {
        CountedText& p = pairs[g];
        p.first = col.text(d.first_row[g]);
        p.second = d.count[g];
        std::memset(p.head, 0, sizeof p.head);
        // An empty text may have no bytes to point at.
        if (!p.first.empty()) std::memcpy(p.head, p.first.data(), std::min(p.first.size(), sizeof p.head));
      }
    });
    d = Distinct();
    return counts_object(pairs);
  }
  std::vector<std::pair<std::string, uint64_t>> pairs;
  pairs.reserve(d.first_row.size());
  std::unordered_map<std::string, std::size_t> at;
  for (std::size_t g = 0; g < d.first_row.size(); ++g) {
    Form f = form_of(col, d.first_row[g]);
    if (!merge) {
      pairs.emplace_back(std::move(f.text), d.count[g]);
      continue;
    }
    auto [it, fresh] = at.try_emplace(f.text, pairs.size());
    if (fresh) pairs.emplace_back(std::move(f.text), d.count[g]);
    else pairs[it->second].second += d.count[g];
  }
  return counts_object(pairs);
}

}  // namespace sorvan
