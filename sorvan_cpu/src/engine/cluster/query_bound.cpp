#include "engine/cluster/query_bound.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/base/parallel.h"
#include "engine/cluster/worker.h"
#include "engine/compute/hash_kit.h"
#include "engine/frame/column_view.h"
#include "engine/sql/parser/ast.h"

namespace sorvan::cluster {

namespace {

// Per row, what ordering keeps besides the rows it copies: the row numbers,
// the sorted keys and the order it gives.
constexpr uint64_t kOrderRowBytes = 48;
// Per row, the grouping's own arrays (hashes, group numbers, row lists),
// and per key its packed cell (text keys take more).
constexpr uint64_t kGroupRowBytes = 16;
constexpr uint64_t kKeyRowBytes = 8;
constexpr uint64_t kTextKeyRowBytes = 16;
// Per group: its key's entry, numbering and row count; per group and
// aggregate: a partial, a merged and a final value.
constexpr uint64_t kGroupBytes = 64;
constexpr uint64_t kGroupValueBytes = 24;
// The most distinct keys counted when no cheaper bound on the groups holds
// (more make every row a group).
constexpr uint64_t kCountedGroups = uint64_t{1} << 16;
// What a kept row number takes when a grouping reads the kept rows in place.
constexpr uint64_t kSelectedRowBytes = 4;
// Per block and step, the small things a copy makes (column and name lists).
constexpr uint64_t kBlockBytes = uint64_t{4} << 10;
// Per item of a global aggregate: its one-row column and name.
constexpr uint64_t kAggregateItemBytes = 1024;

uint64_t add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t mul(uint64_t a, uint64_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

// What each schema column holds over all blocks, its name in every block
// included.
struct ColumnSizes {
  std::vector<uint64_t> of;  // by schema index
  uint64_t all = 0;

  uint64_t sum(const std::vector<std::size_t>& columns) const {
    uint64_t n = 0;
    for (std::size_t i : columns) n = add(n, i < of.size() ? of[i] : 0);
    return n;
  }
};

ColumnSizes column_sizes(const Frame& f) {
  ColumnSizes s;
  s.of.assign(f.schema->paired_count(), 0);
  for (const Block& b : f.blocks)
    for (std::size_t i = 0; i < b.columns.size(); ++i) {
      uint64_t n = column_bytes(b.columns[i]);
      if (i < b.column_names.size()) n += b.column_names[i].size();
      if (i < s.of.size()) s.of[i] = add(s.of[i], n);
      s.all = add(s.all, n);
    }
  return s;
}

// Masks of a condition alive at once, each a byte a row: a chain of AND / OR
// keeps its running mask while it evaluates an operand, so nesting adds one
// per level (the depth counts every level but a chain's left operands), and
// a comparison may hold its hits beside its mask.
uint64_t mask_bytes(const sql::Expr& cond, uint64_t rows) { return mul(uint64_t{cond.depth} + 1, rows); }

// Schema indexes of the columns named, each once; nullopt when one is not
// in the partition.
std::optional<std::vector<std::size_t>> indexes_of(const Schema& schema, const std::vector<std::string>& names) {
  std::vector<std::size_t> out;
  for (const auto& name : names) {
    auto i = sql::find_column_ci(schema, name);
    if (!i) return std::nullopt;
    out.push_back(*i);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The columns a WHERE copy carries: those the later steps read, or nullopt
// when it copies every column (SELECT *, a name the partition lacks, or
// nothing named: COUNT(*) alone keeps the frame's shape).
std::optional<std::vector<std::size_t>> carried_columns(const Schema& schema, const SqlPlan& plan) {
  if (plan.has_star) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& item : plan.items) {
    if (item.kind == SelectColumn::Kind::CountStar) continue;
    names.push_back(item.kind == SelectColumn::Kind::Plain ? item.name : item.column);
  }
  names.insert(names.end(), plan.group_by.begin(), plan.group_by.end());
  auto cols = indexes_of(schema, names);
  if (!cols) return std::nullopt;
  // The ORDER BY key may name an output alias instead of a column.
  if (plan.order)
    if (auto k = sql::find_column_ci(schema, plan.order->column)) cols->push_back(*k);
  std::sort(cols->begin(), cols->end());
  cols->erase(std::unique(cols->begin(), cols->end()), cols->end());
  if (cols->empty()) return std::nullopt;
  return cols;
}

// The aggregate items (COUNT(*) included), at least one.
uint64_t aggregate_count(const SqlPlan& plan) {
  uint64_t n = 0;
  for (const auto& item : plan.items) n += item.kind != SelectColumn::Kind::Plain;
  return std::max<uint64_t>(n, 1);
}

// Bytes of the columns a projection takes more than once (each further use
// is a copy).
uint64_t repeated_columns(const Schema& schema, const SqlPlan& plan, const ColumnSizes& sizes) {
  std::vector<std::size_t> seen;
  uint64_t n = 0;
  for (const auto& item : plan.items) {
    if (item.kind != SelectColumn::Kind::Plain || item.name == "*") continue;
    auto i = sql::find_column_ci(schema, item.name);
    if (!i) continue;
    if (std::find(seen.begin(), seen.end(), *i) != seen.end()) n = add(n, sizes.of[*i]);
    else seen.push_back(*i);
  }
  return n;
}

bool integer_like(ColumnType t) {
  return t.tag == TypeTag::Int64 || t.tag == TypeTag::Date || t.tag == TypeTag::Timestamp ||
         t.tag == TypeTag::Decimal;
}

// The values a key column can take at most, NULL included: an integer
// column's range, a Boolean's two; nullopt for any other type.
std::optional<uint64_t> key_values(const Frame& f, std::size_t ci) {
  const ColumnType t = f.schema->column_types[ci];
  if (t.is_boolean()) return 3;
  if (!integer_like(t)) return std::nullopt;
  int64_t lo = INT64_MAX, hi = INT64_MIN;
  bool nulls = false;
  for (const Block& b : f.blocks) {
    if (ci >= b.columns.size()) return std::nullopt;
    const Column& c = b.columns[ci];
    const uint64_t n = readable_rows(b, c, false, 8).n;
    for (uint64_t r = 0; r < n; ++r) {
      if (!c.is_valid(r)) {
        nulls = true;
        continue;
      }
      const int64_t v = c.value_at<int64_t>(r);
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  }
  if (lo > hi) return nulls ? 1 : 0;
  const uint64_t span = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
  return add(add(span, 1), nulls ? 1 : 0);
}

// A hash of one key cell (NULL a value of its own; text by its bytes).
uint64_t cell_hash(const Column& c, ColumnType t, uint64_t r) {
  if (!c.is_valid(r)) return 0x9e3779b97f4a7c15ULL;
  if (t.is_variable()) return gbkit::hash_bytes(c.text(r));
  if (t.is_boolean()) return gbkit::mix64(c.data[r] != 0 ? 2 : 1);
  return gbkit::mix64(c.value_at<uint64_t>(r));
}

// Distinct hashes, at most kCountedGroups, in an open table of twice as many
// (0 marks an empty slot: a hash of 0 is kept as 1).
class HashCount {
 public:
  // For the hashes of `rows` rows.
  explicit HashCount(uint64_t rows) : slots_(slots_for(rows), 0), mask_(slots_.size() - 1) {}
  // The slots a table for `rows` rows takes: twice the most it counts.
  static std::size_t slots_for(uint64_t rows) {
    return std::bit_ceil(static_cast<std::size_t>(std::max<uint64_t>(16, 2 * std::min(rows, kCountedGroups))));
  }
  // False once the hashes passed kCountedGroups.
  bool add(uint64_t h) {
    if (h == 0) h = 1;
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      if (slots_[i] == h) return true;
      if (slots_[i] == 0) {
        slots_[i] = h;
        return ++count_ <= kCountedGroups;
      }
    }
  }
  uint64_t count() const { return count_; }
  template <class Fn>
  bool each(Fn&& fn) const {
    for (uint64_t h : slots_)
      if (h != 0 && !fn(h)) return false;
    return true;
  }

 private:
  std::vector<uint64_t> slots_;
  std::size_t mask_;
  uint64_t count_ = 0;
};

constexpr uint64_t kPieceRows = uint64_t{1} << 18;

// The distinct key tuples, counted in pieces of a block on the pool and
// merged into one count; nullopt past kCountedGroups, or for a block that
// cannot be read whole.
std::optional<uint64_t> count_keys(const Frame& f, const std::vector<std::size_t>& keys) {
  struct Piece {
    const Block* block;
    uint64_t from, to;
  };
  std::vector<Piece> pieces;
  for (const Block& b : f.blocks) {
    uint64_t n = b.rows;
    for (std::size_t k : keys) {
      if (k >= b.columns.size()) return std::nullopt;
      const ColumnType t = f.schema->column_types[k];
      n = std::min(n, readable_rows(b, b.columns[k], t.is_variable(), t.is_boolean() ? 1 : 8).n);
    }
    if (n < b.rows) return std::nullopt;
    for (uint64_t from = 0; from < n; from += kPieceRows) pieces.push_back({&b, from, std::min(n, from + kPieceRows)});
  }
  std::mutex mu;
  HashCount all(f.total_rows);
  std::atomic<bool> over{false};
  parallel_each(pieces.size(), [&](std::size_t p) {
    if (over.load()) return;
    const Piece& piece = pieces[p];
    HashCount mine(piece.to - piece.from);
    for (uint64_t r = piece.from; r < piece.to; ++r) {
      uint64_t h = 0;
      for (std::size_t k : keys) h = gbkit::mix64(h ^ cell_hash(piece.block->columns[k], f.schema->column_types[k], r));
      if (!mine.add(h)) {
        over.store(true);
        return;
      }
    }
    std::lock_guard lock(mu);
    if (!mine.each([&](uint64_t h) { return all.add(h); })) over.store(true);
  });
  if (over.load()) return std::nullopt;
  return all.count();
}

// The groups a GROUP BY over these key columns makes at most: the product of
// the keys' ranges when every key has one, else the distinct keys counted,
// else one a row.
uint64_t group_bound(const Frame& f, const std::vector<std::size_t>& keys) {
  const uint64_t rows = f.total_rows;
  uint64_t product = 1;
  for (std::size_t k : keys) {
    const auto values = key_values(f, k);
    product = values ? mul(product, *values) : UINT64_MAX;
    if (product >= rows) break;
  }
  if (product < rows) return product;
  const auto counted = count_keys(f, keys);
  return counted ? std::min(*counted, rows) : rows;
}

// The steps after a GROUP BY over `rows` rows (the partition's, or those a
// WHERE kept), with their working set.
uint64_t grouped(const Frame& f, const SqlPlan& plan, const ColumnSizes& sizes, uint64_t rows) {
  const Schema& schema = *f.schema;
  std::vector<std::string> names = plan.group_by;
  for (const auto& item : plan.items)
    if (item.kind == SelectColumn::Kind::Aggregate) names.push_back(item.column);
  const auto key_columns = indexes_of(schema, plan.group_by);
  const uint64_t keys = key_columns ? sizes.sum(*key_columns) : sizes.all;
  // Groups of the kept rows are at most those of the whole partition.
  const uint64_t groups = key_columns ? std::min(rows, group_bound(f, *key_columns)) : rows;
  const auto read = indexes_of(schema, names);
  const uint64_t values = aggregate_count(plan);
  // The columns read, flattened where their blocks cannot be read in place.
  uint64_t total = read ? sizes.sum(*read) : sizes.all;
  uint64_t per_row = kGroupRowBytes;
  for (const auto& g : plan.group_by) {
    auto i = sql::find_column_ci(schema, g);
    per_row = add(per_row, i && schema.column_types[*i].is_variable() ? kTextKeyRowBytes : kKeyRowBytes);
  }
  total = add(total, mul(rows, per_row));
  total = add(total, mul(groups, add(kGroupBytes, mul(kGroupValueBytes, values + 1))));
  // The result: the groups' keys (at most the key columns whole) and a value
  // per aggregate.
  const uint64_t result = add(keys, mul(groups, mul(8, values)));
  total = add(total, result);
  if (plan.having) total = add(total, add(mask_bytes(*plan.having, groups), result));
  if (plan.order) total = add(total, add(mul(groups, kOrderRowBytes), result));
  else if (plan.limit) total = add(total, result);
  if (repeated_columns(schema, plan, sizes) > 0) total = add(total, result);
  return total;
}

}  // namespace

uint64_t query_bound_scratch(const Frame& f, const SqlPlan& plan) {
  if (plan.group_by.empty()) return 0;
  // A table for each piece counted at once (one a thread) and the merged one.
  uint64_t pieces = 0, largest = 0;
  for (const Block& b : f.blocks) {
    pieces += (b.rows + kPieceRows - 1) / kPieceRows;
    largest = std::max(largest, std::min(b.rows, kPieceRows));
  }
  const uint64_t at_once = std::min<uint64_t>(pieces, pool_width());
  return sizeof(uint64_t) * add(mul(at_once, HashCount::slots_for(largest)), HashCount::slots_for(f.total_rows));
}

uint64_t query_bound(const Frame& f, const SqlPlan& plan) {
  const ColumnSizes sizes = column_sizes(f);
  const uint64_t rows = f.total_rows;
  uint64_t total = mul(f.blocks.size() + 1, kBlockBytes);
  // The frame the later steps read: the partition itself, or the WHERE copy.
  bool copied = false;
  uint64_t current = sizes.all;
  if (plan.where) {
    total = add(total, mask_bytes(*plan.where, rows));
    const auto carried = carried_columns(*f.schema, plan);
    current = carried ? sizes.sum(*carried) : sizes.all;
    copied = true;
    total = add(total, current);
    // A grouping may read the kept rows in place through their row numbers.
    if (carried && !plan.group_by.empty()) total = add(total, mul(rows, kSelectedRowBytes));
  }
  if (!plan.group_by.empty()) return add(total, grouped(f, plan, sizes, rows));
  if (plan.has_aggregate && !plan.has_star) return add(total, mul(plan.items.size() + 1, kAggregateItemBytes));
  if (plan.having) total = add(total, add(mask_bytes(*plan.having, rows), current));
  // Ordering and a LIMIT the rows reach copy the whole frame they read (the
  // partition's every column when nothing was copied yet); the projection
  // then takes the copy's columns.
  const bool cut = plan.limit && *plan.limit < rows;
  if (plan.order) {
    total = add(total, add(mul(rows, kOrderRowBytes), current));
    copied = true;
  } else if (cut) {
    total = add(total, current);
    copied = true;
  }
  if (plan.has_star) return copied ? total : add(total, sizes.all);
  if (!copied) {
    // Each item copies its column out of the partition.
    uint64_t projected = 0;
    for (const auto& item : plan.items)
      if (auto i = sql::find_column_ci(*f.schema, item.name)) projected = add(projected, sizes.of[*i]);
    return add(total, projected);
  }
  return add(total, repeated_columns(*f.schema, plan, sizes));
}

}  // namespace sorvan::cluster
