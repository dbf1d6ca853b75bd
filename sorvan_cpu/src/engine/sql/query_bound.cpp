#include "engine/sql/query_bound.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/base/parallel.h"
#include "engine/base/saturating.h"
#include "engine/compute/hash_kit.h"
#include "engine/frame/column_view.h"
#include "engine/frame/frame_size.h"
#include "engine/sql/parser/ast.h"
#include "engine/sql/plan_steps.h"
#include "engine/sql/top_n.h"

namespace sorvan::sql {

namespace {

// What group_by_aggregate keeps (compute/groupby.h), as measured by
// bench/worker_bound.cpp: per row what numbering the groups holds (2 bytes
// a row over 1 to 14 M rows), and for a text key its hash; per group its
// key's entry, numbering and row count, and per group and aggregate a
// partial, a merged and a final value.
constexpr uint64_t kGroupRowBytes = 2;
constexpr uint64_t kTextKeyRowBytes = 8;
constexpr uint64_t kGroupBytes = 64;
constexpr uint64_t kGroupValueBytes = 24;
// The most distinct keys counted when no cheaper bound on the groups holds
// (more make every row a group).
constexpr uint64_t kCountedGroups = uint64_t{1} << 16;

uint64_t add(uint64_t a, uint64_t b) { return saturating_sum(a, b); }
uint64_t mul(uint64_t a, uint64_t b) { return saturating_product(a, b); }

// What each schema column of the frame holds over its blocks.
struct ColumnFacts {
  ColumnType type;
  bool flags = false;  // some block carries NULL flags
  uint64_t text = 0;   // a text column's bytes
  uint64_t names = 0;  // its name in every block
  uint64_t bytes = 0;  // its buffers (column_bytes) and names: the column whole
};

std::vector<ColumnFacts> column_facts(const Frame& f) {
  std::vector<ColumnFacts> of(f.schema->paired_count());
  for (std::size_t i = 0; i < of.size(); ++i) of[i].type = f.schema->column_types[i];
  for (const Block& b : f.blocks)
    for (std::size_t i = 0; i < b.columns.size() && i < of.size(); ++i) {
      const Column& c = b.columns[i];
      ColumnFacts& cf = of[i];
      cf.flags = cf.flags || c.validity.has_value();
      const uint64_t name = i < b.column_names.size() ? b.column_names[i].size() : 0;
      cf.names = add(cf.names, name);
      cf.bytes = add(cf.bytes, add(column_bytes(c), name));
      if (cf.type.is_variable()) {
        const ReadableRows rr = readable_rows(b, c, true, 0);
        cf.text = add(cf.text, rr.last - rr.first);
      }
    }
  return of;
}

// The longest text of a row of schema column ci.
uint64_t longest_text(const Frame& f, std::size_t ci) {
  uint64_t most = 0;
  for (const Block& b : f.blocks) {
    if (ci >= b.columns.size()) continue;
    const Column& c = b.columns[ci];
    const uint64_t n = readable_rows(b, c, true, 0).n;
    for (uint64_t r = 0; r < n; ++r) {
      const uint32_t from = (*c.offsets)[r], to = (*c.offsets)[r + 1];
      if (to > from) most = std::max<uint64_t>(most, to - from);
    }
  }
  return most;
}

// Per schema column, the text bytes of the rows the mask keeps (0 for every
// other column); nullopt when the mask does not cover the frame's rows.
std::optional<std::vector<uint64_t>> kept_text(const Frame& f, const std::vector<ColumnFacts>& facts,
                                               const ByteBuffer& mask) {
  if (mask.size() != f.total_rows) return std::nullopt;
  std::vector<uint64_t> text(facts.size(), 0);
  uint64_t at = 0;
  for (const Block& b : f.blocks) {
    if (b.rows > mask.size() - at) return std::nullopt;
    const uint8_t* m = mask.data() + at;
    for (std::size_t i = 0; i < b.columns.size() && i < facts.size(); ++i) {
      if (!facts[i].type.is_variable()) continue;
      const Column& c = b.columns[i];
      const uint64_t n = readable_rows(b, c, true, 0).n;
      uint64_t sum = 0;
      for (uint64_t r = 0; r < n; ++r) {
        const uint32_t from = (*c.offsets)[r], to = (*c.offsets)[r + 1];
        if (m[r] && to > from) sum += to - from;
      }
      text[i] = add(text[i], sum);
    }
    at += b.rows;
  }
  return text;
}

uint64_t count_kept(const ByteBuffer& mask) {
  uint64_t n = 0;
  for (const uint8_t m : mask) n += m != 0;
  return n;
}

// Masks of a condition alive at once, each a byte a row (eval_where_mask): a
// chain of AND / OR keeps its running mask while it evaluates an operand, so
// nesting adds one per level (the depth counts every level but a chain's left
// operands), and a comparison may hold its hits beside its mask.
uint64_t mask_bytes(const Expr& cond, uint64_t rows) { return mul(uint64_t{cond.depth} + 1, rows); }

// Schema indexes of the columns named, each once; nullopt when one is not
// in the frame.
std::optional<std::vector<std::size_t>> indexes_of(const Schema& schema, const std::vector<std::string>& names) {
  std::vector<std::size_t> out;
  for (const auto& name : names) {
    auto i = find_column_ci(schema, name);
    if (!i) return std::nullopt;
    out.push_back(*i);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::size_t> every_column(std::size_t n) {
  std::vector<std::size_t> all(n);
  for (std::size_t i = 0; i < n; ++i) all[i] = i;
  return all;
}

// The frame a step reads, described by what its copies of it take: the
// input's columns it holds, its rows, the text bytes of each of its text
// columns, and whether a step made it (else it is the input itself).
class Current {
 public:
  Current(const Frame& f, const std::vector<ColumnFacts>& facts)
      : f_(f), facts_(facts), columns_(every_column(facts.size())), rows_(f.total_rows) {
    text_.resize(facts.size());
    for (std::size_t i = 0; i < facts.size(); ++i) text_[i] = facts[i].text;
  }
  uint64_t rows() const { return rows_; }
  bool made() const { return made_; }
  const std::vector<std::size_t>& columns() const { return columns_; }

  // What a copy of n of its rows of these columns takes: every value's
  // row_bytes, the text of those rows (all of it for every row, else at most
  // the longest text n times over), a text column's closing offset and every
  // block's records and names for each block it may make.
  uint64_t copy(const std::vector<std::size_t>& cols, uint64_t n) const {
    const uint64_t blocks = std::max<std::size_t>(f_.blocks.size(), 1);
    uint64_t total = mul(blocks, block_record_bytes(cols.size()));
    for (std::size_t i : cols) {
      if (i >= facts_.size()) continue;
      const ColumnFacts& cf = facts_[i];
      total = add(total, add(mul(n, row_bytes(cf.type, cf.flags)), cf.names));
      if (!cf.type.is_variable()) continue;
      uint64_t text = text_[i];
      if (n < rows_) text = std::min(text, mul(n, longest(i)));
      total = add(total, add(text, mul(blocks, sizeof(uint32_t))));
    }
    return total;
  }
  uint64_t copy(uint64_t n) const { return copy(columns_, n); }

  // The frame becomes a copy of these columns of n of its rows (the text of
  // the rows kept: `text`, when known).
  void become(std::vector<std::size_t> cols, uint64_t n, const std::vector<uint64_t>* text = nullptr) {
    for (std::size_t i = 0; i < text_.size(); ++i)
      if (text) text_[i] = (*text)[i];
      else if (n < rows_) text_[i] = std::min(text_[i], mul(n, facts_[i].type.is_variable() ? longest(i) : 0));
    columns_ = std::move(cols);
    rows_ = n;
    made_ = true;
  }

 private:
  uint64_t longest(std::size_t i) const {
    if (!longest_[i]) longest_[i] = longest_text(f_, i);
    return *longest_[i];
  }

  const Frame& f_;
  const std::vector<ColumnFacts>& facts_;
  std::vector<std::size_t> columns_;
  uint64_t rows_;
  std::vector<uint64_t> text_;
  mutable std::vector<std::optional<uint64_t>> longest_ = std::vector<std::optional<uint64_t>>(facts_.size());
  bool made_ = false;
};

// The aggregate items (COUNT(*) included), at least one.
uint64_t aggregate_count(const SqlPlan& plan) {
  uint64_t n = 0;
  for (const auto& item : plan.items) n += item.kind != SelectColumn::Kind::Plain;
  return std::max<uint64_t>(n, 1);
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

// Whether a kernel reads the frame's columns where they lie (FlatColumn::
// in_place): one block, or blocks of B rows each (B a power of two from 64
// up; the last at most B).
bool reads_in_place(const Frame& f) {
  return FlatColumn::equal_power_of_two_blocks(f.blocks.size(), [&](std::size_t k) { return f.blocks[k].rows; });
}

// Whether the select list takes a column more than once (the projection
// copies it for each further use).
bool repeats_a_column(const Schema& schema, const SqlPlan& plan) {
  std::vector<std::size_t> seen;
  for (const auto& item : plan.items) {
    if (item.kind != SelectColumn::Kind::Plain || item.name == "*") continue;
    auto i = find_column_ci(schema, item.name);
    if (!i) continue;
    if (std::find(seen.begin(), seen.end(), *i) != seen.end()) return true;
    seen.push_back(*i);
  }
  return false;
}

// The grouping of the current frame's rows and the steps after it, with
// their working set: the columns it reads, its arrays a row and a group, and
// the result (its keys and a value an aggregate) with what HAVING, ORDER BY,
// a LIMIT and the projection make of it.
uint64_t grouped(const Frame& f, const std::vector<ColumnFacts>& facts, const SqlPlan& plan, const Current& cur) {
  const Schema& schema = *f.schema;
  const uint64_t rows = cur.rows();
  std::vector<std::string> names = plan.group_by;
  for (const auto& item : plan.items)
    if (item.kind == SelectColumn::Kind::Aggregate) names.push_back(item.column);
  const auto key_columns = indexes_of(schema, plan.group_by);
  const auto read = indexes_of(schema, names);
  // Groups of the kept rows are at most those of the whole frame.
  const uint64_t groups = key_columns ? std::min(rows, group_bound(f, *key_columns)) : rows;
  const uint64_t values = aggregate_count(plan);
  // The columns read, copied into one block where they cannot be read in
  // place: the rows a WHERE kept (packed, or read through the mask), or a
  // frame of uneven blocks.
  uint64_t total = cur.made() || !reads_in_place(f) ? cur.copy(read ? *read : cur.columns(), rows) : 0;
  uint64_t per_row = kGroupRowBytes;
  for (const auto& g : plan.group_by) {
    auto i = find_column_ci(schema, g);
    if (i && schema.column_types[*i].is_variable()) per_row = add(per_row, kTextKeyRowBytes);
  }
  total = add(total, mul(rows, per_row));
  total = add(total, mul(groups, add(kGroupBytes, mul(kGroupValueBytes, values + 1))));
  // The result: the groups' keys (a copy of as many rows of the key columns)
  // and a value per aggregate.
  const uint64_t result = add(cur.copy(key_columns ? *key_columns : cur.columns(), groups), mul(groups, mul(9, values)));
  total = add(total, result);
  if (plan.having) total = add(total, add(mask_bytes(*plan.having, groups), result));
  if (plan.order) {
    const uint64_t k = plan.limit ? std::min(*plan.limit, groups) : groups;
    total = add(total, add(order_rows_bytes(ColumnType::float64(), groups, plan.limit ? std::optional(k) : std::nullopt),
                           result));
  } else if (plan.limit) {
    total = add(total, result);
  }
  // The projection moves the result's columns, copying one taken twice.
  return repeats_a_column(schema, plan) ? add(total, result) : total;
}

// The ORDER BY key's type: an output alias's column, else the column named;
// an Int64 when neither is there (the query then fails before it orders).
ColumnType order_key_type(const Schema& schema, const SqlPlan& plan) {
  for (const auto& item : plan.items)
    if (item.kind == SelectColumn::Kind::Plain && item.alias && *item.alias == plan.order->column)
      if (auto i = find_column_ci(schema, item.name)) return schema.column_types[*i];
  if (auto i = find_column_ci(schema, plan.order->column)) return schema.column_types[*i];
  return ColumnType::int64();
}

}  // namespace

uint64_t where_bound(const Frame& f, const SqlPlan& plan) {
  return plan.where ? mask_bytes(*plan.where, f.total_rows) : 0;
}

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

uint64_t query_bound(const Frame& f, const SqlPlan& plan, const ByteBuffer* kept) {
  const std::vector<ColumnFacts> facts = column_facts(f);
  Current cur(f, facts);
  // The input as it stands: execute_plan answers a copy of it.
  if (answers_input(plan, f.total_rows)) return cur.copy(f.total_rows);
  uint64_t total = 0;
  if (plan.where) {
    total = add(total, where_bound(f, plan));
    const auto carried = columns_after_where(*f.schema, plan);
    std::optional<std::vector<uint64_t>> text;
    if (kept) text = kept_text(f, facts, *kept);
    const uint64_t n = text ? count_kept(*kept) : f.total_rows;
    std::vector<std::size_t> cols = carried ? *carried : cur.columns();
    // The copy of the kept rows (a grouping that takes the mask reads them
    // in place or packs them in one block: counted with the grouping).
    const uint64_t copy = cur.copy(cols, n);
    cur.become(std::move(cols), n, text ? &*text : nullptr);
    if (!groups_through_mask(plan, carried)) total = add(total, copy);
  }
  if (!plan.group_by.empty()) return add(total, grouped(f, facts, plan, cur));
  if (plan.has_aggregate && !plan.has_star) {
    // One row: a value, a NULL flag and a name an item, in one block.
    uint64_t row = mul(2, block_record_bytes(plan.items.size()));  // the block and its frame's schema
    for (const auto& item : plan.items) row = add(row, row_bytes(ColumnType::float64(), true) + 2 * item.name.size());
    return add(total, row);
  }
  if (plan.having) {
    total = add(total, add(mask_bytes(*plan.having, cur.rows()), cur.copy(cur.rows())));
    cur.become(cur.columns(), cur.rows());
  }
  // Ordering takes the rows it keeps (k with a LIMIT k) of every column the
  // current frame holds; a LIMIT the rows reach without it, a slice of them.
  if (plan.order) {
    std::optional<uint64_t> k;
    if (plan.limit) k = std::min(*plan.limit, cur.rows());
    const uint64_t n = k ? *k : cur.rows();
    total = add(total, add(order_rows_bytes(order_key_type(*f.schema, plan), cur.rows(), k), cur.copy(n)));
    cur.become(cur.columns(), n);
  } else if (plan.limit && *plan.limit < cur.rows()) {
    total = add(total, cur.copy(*plan.limit));
    cur.become(cur.columns(), *plan.limit);
  }
  if (plan.has_star) return cur.made() ? total : add(total, cur.copy(cur.rows()));
  // The projection: from the input, a copy of each item's column; from a
  // frame a step made, its columns moved, a copy for each further use.
  std::vector<std::size_t> copied;
  std::vector<std::size_t> seen;
  for (const auto& item : plan.items) {
    auto i = find_column_ci(*f.schema, item.name);
    if (!i) continue;
    if (!cur.made() || std::find(seen.begin(), seen.end(), *i) != seen.end()) copied.push_back(*i);
    seen.push_back(*i);
  }
  if (!copied.empty()) total = add(total, cur.copy(copied, cur.rows()));
  return total;
}

}  // namespace sorvan::sql
