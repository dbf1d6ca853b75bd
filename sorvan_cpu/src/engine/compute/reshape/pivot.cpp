// pivot_table: every row's index key and columns key are numbered by first
// appearance (t, u); the hash group-by then aggregates the values per cell
// number t * U + u on one Int64 key, and each cell is scattered into the wide
// frame.
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "engine/base/parallel.h"
#include "engine/compute/groupby.h"
#include "engine/compute/hash_kit.h"
#include "engine/compute/reshape/reshape.h"
#include "engine/compute/take.h"

namespace sorvan {

namespace {

// Result cells allowed in one pivot (2 GiB of values).
constexpr uint64_t kMaxCells = uint64_t{1} << 28;
constexpr uint64_t kNaNCode = 0x7ff8000000000000ULL;

// The key of one cell of a key column, equal exactly when the group-by
// groups two cells together.
struct CellKey {
  uint64_t code = 0;
  std::string_view text;
  uint8_t null = 0;
};

CellKey key_of(const FlatColumn& c, uint64_t r) {
  CellKey k;
  if (!c.valid(r)) { k.null = 1; return k; }
  switch (c.dtype().tag) {
    case TypeTag::Utf8:
    case TypeTag::Json: k.text = c.text(r); break;
    case TypeTag::Float64: {
      double d = c.f64(r);
      if (std::isnan(d)) { k.code = kNaNCode; break; }
      if (d == 0) d = 0.0;
      std::memcpy(&k.code, &d, 8);
      break;
    }
    case TypeTag::Boolean: k.code = c.byte(r) != 0; break;
    default: k.code = static_cast<uint64_t>(c.i64(r)); break;
  }
  return k;
}

// Groups of the rows of `c` by key: group_of(row) numbers the keys by first
// appearance, first_row holds each key's first row.
gbkit::RangeGrouping number_cells(const FlatColumn& c, uint64_t n) {
  auto nothing = [](std::size_t, uint64_t, uint64_t, const uint32_t*, std::size_t) {};
  return gbkit::group_ranges<CellKey>(
      n, [&](uint64_t r) { return key_of(c, r); },
      [](const CellKey& k) {
        uint64_t h = gbkit::mix64(k.code ^ (uint64_t{k.null} << 63));
        return k.text.empty() ? h : gbkit::mix64(h ^ gbkit::hash_bytes(k.text));
      },
      [](const CellKey& a, const CellKey& b) {
        return a.null == b.null && a.code == b.code && gbkit::bytes_equal(a.text, b.text);
      },
      nothing);
}

}  // namespace

Result<Frame> pivot_table(const Frame& frame, std::string_view index, std::string_view columns,
                          std::string_view values, AggKind agg) {
  if (frame.total_rows == 0) return empty_frame();
  const VastaSchema& schema = *frame.schema;
  for (std::string_view name : {index, columns, values}) {
    auto i = schema.find(name);
    if (!i || *i >= schema.column_types.size())
      return make_error(ErrorKind::NotFound, fmt::format("pivot_table: column '{}' not found", name));
  }
  if (agg == AggKind::Unknown) return make_error(ErrorKind::InvalidInput, "pivot_table: unknown aggregation");

  const std::size_t ii = *schema.find(index), ci = *schema.find(columns), vi = *schema.find(values);
  const uint64_t n = frame.total_rows;
  if (n >= UINT32_MAX) return make_error(ErrorKind::Unsupported, "pivot_table: frames of 4294967295 rows or more are not supported");

  // Every row's index key and columns key numbered by first appearance.
  const FlatColumn idx_col = FlatColumn::of(frame, ii);
  const FlatColumn key_col = FlatColumn::of(frame, ci);
  if (idx_col.len() < n || key_col.len() < n)
    return make_error(ErrorKind::Corrupt, "pivot_table: a column holds fewer rows than the frame");
  gbkit::RangeGrouping rows_of, cols_of;
  parallel_each(2, [&](std::size_t k) { (k == 0 ? rows_of : cols_of) = number_cells(k == 0 ? idx_col : key_col, n); });
  const uint64_t T = rows_of.groups(), U = cols_of.groups();
  if (T * U > kMaxCells)
    return make_error(ErrorKind::InvalidInput, fmt::format("pivot_table: {} index keys x {} column keys exceed {} cells",
                                                           T, U, kMaxCells));

  // The hash group-by aggregates the values per cell, keyed by the cell's
  // number t * U + u (one Int64 key).
  Column cell(ColumnType::int64());
  cell.len = n;
  cell.data.resize(n * 8);
  int64_t* cd = cell.values<int64_t>();
  parallel_for(n, 1 << 16, [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r)
      cd[r] = static_cast<int64_t>(uint64_t{rows_of.group_of(r)} * U + cols_of.group_of(r));
  });
  SV_ASSIGN(Column value, merged_column_at(frame, vi));
  if (value.len != n) return make_error(ErrorKind::Corrupt, "pivot_table: a column holds fewer rows than the frame");
  SV_ASSIGN(Frame cells, frame_from_block(make_block({"cell", "value"}, {std::move(cell), std::move(value)})));
  SV_ASSIGN(Frame pairs, group_by_aggregate(cells, {"cell"}, {AggSpec{"value", agg}}));
  if (pairs.blocks.size() != 1 || pairs.blocks[0].columns.size() != 2)
    return make_error(ErrorKind::Internal, "pivot_table: unexpected group-by result");
  const Column& cell_of = pairs.blocks[0].columns[0];
  const Column& agg_col = pairs.blocks[0].columns[1];
  const uint64_t m = pairs.total_rows;

  std::vector<std::string> names;
  std::vector<SchemaField> fields;
  std::vector<Column> cols(1 + U);
  SV_ASSIGN(cols[0], take_column_u32(frame, ii, rows_of.first_row.span()));
  names.emplace_back(index);
  fields.push_back({std::string(index), schema.column_types[ii]});
  for (uint64_t u = 0; u < U; ++u) {
    const uint32_t g = cols_of.first_row[u];
    std::string name = key_col.valid(g) ? cell_text(key_col, g) : "null";
    fields.push_back({name, ColumnType::float64()});
    names.push_back(std::move(name));
  }
  // Every cell starts NULL; each pair fills its own cell.
  parallel_each(U, [&](std::size_t u) {
    Column& c = cols[1 + u];
    c.dtype = ColumnType::float64();
    c.len = T;
    c.data.assign(T * 8, 0);
    c.validity.emplace(T, uint8_t{0});
  });
  const bool count = agg_col.dtype.tag == TypeTag::Int64;
  parallel_for(m, 1 << 14, [&](std::size_t b, std::size_t e) {
    for (std::size_t g = b; g < e; ++g) {
      const uint64_t code = static_cast<uint64_t>(cell_of.value_at<int64_t>(g));
      Column& c = cols[1 + code % U];
      const uint64_t t = code / U;
      const double v = count ? static_cast<double>(agg_col.value_at<int64_t>(g)) : agg_col.value_at<double>(g);
      std::memcpy(c.data.data() + t * 8, &v, 8);
      (*c.validity)[t] = agg_col.is_valid(g) ? 1 : 0;
      if (!(*c.validity)[t]) std::memset(c.data.data() + t * 8, 0, 8);
    }
  });
  parallel_each(U, [&](std::size_t u) {
    Column& c = cols[1 + u];
    bool all = true;
    for (uint64_t t = 0; t < T && all; ++t) all = (*c.validity)[t] != 0;
    if (all) c.validity.reset();
  });

  return single_block_frame(std::move(fields), std::move(cols), std::move(names), T);
}

}  // namespace sorvan
