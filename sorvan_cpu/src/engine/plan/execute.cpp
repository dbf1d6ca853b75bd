/*
 * Holds the steps shared by the lazy scan roads, and dispatches lazy_collect to the CSV or native
 * road. resolve maps selected and filtered names to schema indices and removes repeated
 * selections, so each source column is read once. keep_rows applies a filter mask and keeps those
 * distinct columns, spread fans them back out into the requested order, and append_limited stops
 * once a row limit is met. lazy_filter_mask turns one numeric filter over one column into a byte
 * mask with one byte per row.
 */
#include "engine/plan/execute.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/base/parallel.h"
#include "engine/compute/compare.h"
#include "engine/frame/column_view.h"
#include "engine/frame/schema.h"
#include "engine/plan/scan_parts.h"

namespace sorvan {

namespace {

// Exact IEEE comparison, as the comparison kernels compare Float64 filters:
// a lazy filter is a row filter over stored values, so `x = 0.3` keeps only
// rows holding the very double 0.3 reads as, and every road and column type
// agrees on it. SQL WHERE (sql/where_mask.cpp, cmp_f64) differs on purpose:
// its = and <> on doubles allow 1e-12, so a literal typed in a query matches
// a value that arithmetic left a rounding step away.
bool compare_f64(CompareOp op, double a, double b) {
  // Any comparison with NaN is false except Neq, which is written as !(a == b) so that NaN counts
  // as unequal to every value.
  switch (op) {
    case CompareOp::Eq: return a == b;
    case CompareOp::Neq: return !(a == b);
    case CompareOp::Gt: return a > b;
    case CompareOp::Gte: return a >= b;
    case CompareOp::Lt: return a < b;
    case CompareOp::Lte: return a <= b;
  }
  // Only reached for an op value outside the listed cases, which then fails every row.
  return false;
}

// NULL rows fail.
void clear_null_rows(const Column& c, uint8_t* mask) {
  // A column without a validity buffer has no NULL rows, so the mask is left as it is.
  if (!c.validity) return;
  const uint8_t* v = c.validity->data();
  parallel_for(c.len, kRowGrain, [&](std::size_t b, std::size_t e) {
    // Uses AND, so rows that already failed stay failed, and a NULL row becomes 0 whatever its
    // comparison gave.
    for (std::size_t i = b; i < e; ++i) mask[i] &= static_cast<uint8_t>(v[i] != 0);
  });
}

std::optional<std::size_t> lookup(const Schema& schema, std::string_view name) {
  return find_column(schema, name, NameMatch::ExactThenAnyCase);
}

}  // namespace

namespace plan_detail {

// known may be shorter than the schema or empty, as the CSV road passes it; indices past its end
// count as known.
Result<Resolved> resolve(const LazyFrame& plan, const Schema& schema, const std::vector<bool>& known) {
  Resolved r;
  const std::size_t n = schema.paired_count();
  if (plan.select) {
    for (const std::string& name : *plan.select) {
      auto i = lookup(schema, name);
      // Only indices below paired_count are accepted, for both selected and filtered columns.
      if (!i || *i >= n)
        return make_error(ErrorKind::NotFound, fmt::format("lazy_select: column '{}' not found in schema", name));
      r.out.push_back(*i);
    }
  } else {
    // With no select, every paired column is output in schema order.
    for (std::size_t i = 0; i < n; ++i) r.out.push_back(i);
  }
  for (const LazyFilter& f : plan.filters) {
    auto i = lookup(schema, f.column);
    if (!i || *i >= n)
      return make_error(ErrorKind::NotFound, fmt::format("lazy_filter: column '{}' not found in schema", f.column));
    const ColumnType t = schema.column_types[*i];
    if (t.is_variable())
      return make_error(ErrorKind::Type, fmt::format("lazy_filter: column '{}' is {}; a numeric column is required",
                                                     f.column, type_name(t)));
    r.filters.push_back(*i);
  }
  auto check_known = [&](std::size_t i) -> Status {
    if (i < known.size() && !known[i])
      return make_error(ErrorKind::Corrupt, fmt::format("Unknown type code for column '{}'", schema.column_names[i]));
    return ok_status();
  };
  for (std::size_t i : r.out) SV_TRY(check_known(i));
  for (std::size_t i : r.filters) SV_TRY(check_known(i));
  auto s = std::make_shared<Schema>();
  // E.g. selecting b, a, b with a at 0 and b at 1 gives distinct_out [1, 0], out_slot [0, 1, 0],
  // and an output schema of b, a, b.
  for (std::size_t i : r.out) {
    auto at = std::find(r.distinct_out.begin(), r.distinct_out.end(), i);
    r.out_slot.push_back(static_cast<std::size_t>(at - r.distinct_out.begin()));
    if (at == r.distinct_out.end()) r.distinct_out.push_back(i);
    s->column_names.push_back(schema.column_names[i]);
    s->column_types.push_back(schema.column_types[i]);
  }
  r.out_schema = std::move(s);
  return r;
}

// Any nonzero byte counts as kept, not just 1.
uint64_t count_ones(const uint8_t* m, uint64_t n) {
  return parallel_reduce<uint64_t>(
      n, kRowGrain, 0,
      [&](std::size_t b, std::size_t e) {
        uint64_t c = 0;
        for (std::size_t i = b; i < e; ++i) c += m[i] != 0;
        return c;
      },
      [](uint64_t a, uint64_t b) { return a + b; });
}

Result<std::optional<Block>> keep_rows(Block block, const SchemaPtr& schema, const ByteBuffer* mask,
                                            const std::vector<std::size_t>& cols) {
  // With no mask, every row is kept.
  uint64_t kept = block.rows;
  if (mask) kept = count_ones(mask->data(), block.rows);
  // A block with no kept rows yields an empty optional, and callers skip it.
  if (kept == 0) return std::optional<Block>();
  // If every row is kept, columns are moved rather than filtered. cols must hold distinct indices,
  // because each index is moved out once.
  if (kept == block.rows) {
    Block out;
    out.rows = block.rows;
    for (std::size_t i : cols) {
      if (i >= block.columns.size()) return make_error(ErrorKind::Internal, "Block is missing a column");
      out.columns.push_back(std::move(block.columns[i]));
      out.column_names.push_back(schema->column_names[i]);
    }
    return std::optional<Block>(std::move(out));
  }
  // Wraps the block in a one-block frame to reuse filter_frame_columns. mask is non-null here,
  // because kept is below rows only when a mask was given.
  Frame f;
  f.schema = schema;
  f.total_rows = block.rows;
  f.blocks.push_back(std::move(block));
  SV_ASSIGN(Frame kept_frame, filter_frame_columns(f, std::span<const uint8_t>(mask->data(), f.total_rows), cols));
  if (kept_frame.blocks.empty()) return std::optional<Block>();
  return std::optional<Block>(std::move(kept_frame.blocks.front()));
}

Block spread(Block distinct, const Resolved& r) {
  Block out;
  out.rows = distinct.rows;
  out.columns.resize(r.out.size());
  // Last use of each distinct column takes it; earlier uses copy.
  std::vector<std::size_t> last(distinct.columns.size(), 0);
  for (std::size_t j = 0; j < r.out.size(); ++j) last[r.out_slot[j]] = j;
  // With out_slot [0, 1, 0], last is [2, 1]: j 0 copies distinct column 0, j 1 moves column 1, and
  // j 2 moves column 0.
  for (std::size_t j = 0; j < r.out.size(); ++j) {
    const std::size_t d = r.out_slot[j];
    out.columns[j] = last[d] == j ? std::move(distinct.columns[d]) : distinct.columns[d];
  }
  // Names come from the output schema, so repeated selections keep their names.
  out.column_names = r.out_schema->column_names;
  return out;
}

Result<bool> append_limited(Frame& out, Block block, const std::optional<uint64_t>& limit) {
  if (limit) {
    // Once the frame is full, the block is dropped and the caller is told to stop.
    if (out.total_rows >= *limit) return true;
    const uint64_t room = *limit - out.total_rows;
    if (block.rows > room) {
      // E.g. limit 100 with 90 rows held and a 25-row block leaves room 10, so the first 10 rows
      // are kept.
      SV_ASSIGN(block, slice_block(block, 0, room));
    }
  }
  // Zero-row blocks are not added to the frame.
  if (block.rows > 0) SV_TRY(add_block(out, std::move(block)));
  // Returns true only when a limit exists and is reached; with no limit it is always false.
  return limit && out.total_rows >= *limit;
}

}  // namespace plan_detail

Result<ByteBuffer> lazy_filter_mask(const Column& c, const LazyFilter& f) {
  const ColumnType t = c.dtype;
  if (t.is_variable())
    return make_error(ErrorKind::Type,
                      fmt::format("lazy_filter: column '{}' is {}; a numeric column is required", f.column, type_name(t)));
  // Booleans take one byte per value; every other accepted type is read as 8-byte values.
  const uint64_t width = t.is_boolean() ? 1 : 8;
  // Guards the raw reads below, e.g. a 10-row Int64 column with 72 data bytes holds only 9 values
  // and is rejected.
  if (c.data.size() / width < c.len || (c.validity && c.validity->size() < c.len))
    return make_error(ErrorKind::Internal, fmt::format("Column '{}' holds fewer values than rows", f.column));
  ColumnPieces p;
  p.dtype = t;
  p.width = width;
  p.elements = c.len;
  p.nullable = c.validity.has_value();
  // One piece covers the whole column; an empty column passes no pieces.
  if (c.len) p.pieces.push_back({c.data.data(), 0, c.len, 0, 0, c.validity ? c.validity->data() : nullptr});
  switch (t.tag) {
    case TypeTag::Float64: return compare_pieces_scalar(p, f.op, f.value);
    case TypeTag::Int64:
    case TypeTag::Date:
    case TypeTag::Timestamp: return compare_int_pieces_with_f64(p, f.op, f.value);
    case TypeTag::Boolean: {
      // Booleans compare as 0.0 and 1.0, so each outcome is worked out once. E.g. Gt 0.5 gives 0
      // for false and 1 for true.
      const uint8_t if_false = compare_f64(f.op, 0.0, f.value), if_true = compare_f64(f.op, 1.0, f.value);
      ByteBuffer mask(c.len);
      const uint8_t* v = c.data.data();
      uint8_t* out = mask.data();
      parallel_for(c.len, kRowGrain, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) out[i] = v[i] ? if_true : if_false;
      });
      clear_null_rows(c, out);
      return mask;
    }
    case TypeTag::Decimal: {
      // By value: unscaled / 10^scale, the same double a decimal text of the
      // value reads as.
      double div = 1.0;
      // E.g. scale 2 gives div 100, so the unscaled 1234 compares as 12.34.
      for (unsigned k = 0; k < t.scale; ++k) div *= 10.0;
      ByteBuffer mask(c.len);
      uint8_t* out = mask.data();
      const CompareOp op = f.op;
      const double value = f.value;
      parallel_for(c.len, kRowGrain, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i)
          out[i] = compare_f64(op, static_cast<double>(c.value_at<int64_t>(i)) / div, value);
      });
      clear_null_rows(c, out);
      return mask;
    }
    // Other fixed-width types fall through to the type error below.
    default: break;
  }
  return make_error(ErrorKind::Type,
                    fmt::format("lazy_filter: column '{}' is {}; a numeric column is required", f.column, type_name(t)));
}

Result<Frame> lazy_collect(const LazyFrame& plan, const LazyReadOptions& options) {
  // Only a CSV source takes the read options; every other source goes through the native road.
  return plan.source == LazySource::Csv ? plan_detail::collect_csv(plan, options) : plan_detail::collect_native(plan);
}

// Uses default read options, so the CSV chunk size is chosen by the CSV road.
Result<Frame> lazy_collect(const LazyFrame& plan) { return lazy_collect(plan, LazyReadOptions{}); }

}  // namespace sorvan
