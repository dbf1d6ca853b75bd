// pivot_table: the hash group-by aggregates the values per (index, columns)
// pair; the pairs, already in first-appearance order, are then numbered by
// their index key and by their columns key and scattered into the wide frame.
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

// Ids of the key of every row of `c` by first appearance, and each id's first row.
gbkit::Numbering<CellKey> number_cells(const FlatColumn& c) {
  return gbkit::number_keys<CellKey>(
      c.len(), [&](uint64_t r) { return key_of(c, r); },
      [](const CellKey& k) {
        uint64_t h = gbkit::mix64(k.code ^ (uint64_t{k.null} << 63));
        return k.text.empty() ? h : gbkit::mix64(h ^ gbkit::hash_bytes(k.text));
      },
      [](const CellKey& a, const CellKey& b) {
        return a.null == b.null && a.code == b.code && gbkit::bytes_equal(a.text, b.text);
      });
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

  // One row per (index, columns) pair with its aggregate, pairs in order of
  // first appearance.
  SV_ASSIGN(Frame pairs, group_by_aggregate(frame, {std::string(index), std::string(columns)},
                                            {AggSpec{std::string(values), agg}}));
  if (pairs.blocks.size() != 1 || pairs.blocks[0].columns.size() != 3)
    return make_error(ErrorKind::Internal, "pivot_table: unexpected group-by result");
  const FlatColumn idx_col = FlatColumn::of(pairs, 0);
  const FlatColumn key_col = FlatColumn::of(pairs, 1);
  const Column& agg_col = pairs.blocks[0].columns[2];
  const uint64_t m = pairs.total_rows;

  // A pair's first row comes before every later pair's, so numbering the
  // keys over the pairs in order numbers them by first appearance in the
  // frame too.
  gbkit::Numbering<CellKey> rows_of, cols_of;
  parallel_each(2, [&](std::size_t k) { (k == 0 ? rows_of : cols_of) = number_cells(k == 0 ? idx_col : key_col); });
  const uint64_t T = rows_of.first_row.size(), U = cols_of.first_row.size();
  if (T * U > kMaxCells)
    return make_error(ErrorKind::InvalidInput, fmt::format("pivot_table: {} index keys x {} column keys exceed {} cells",
                                                           T, U, kMaxCells));

  std::vector<std::string> names;
  std::vector<SchemaField> fields;
  std::vector<Column> cols(1 + U);
  SV_ASSIGN(cols[0], take_column_u32(pairs, 0, rows_of.first_row.span()));
  names.emplace_back(index);
  fields.push_back({std::string(index), schema.column_types[*schema.find(index)]});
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
      Column& c = cols[1 + cols_of.id_of_row[g]];
      const uint32_t t = rows_of.id_of_row[g];
      const double v = count ? static_cast<double>(agg_col.value_at<int64_t>(g)) : agg_col.value_at<double>(g);
      std::memcpy(c.data.data() + uint64_t{t} * 8, &v, 8);
      (*c.validity)[t] = agg_col.is_valid(g) ? 1 : 0;
      if (!(*c.validity)[t]) std::memset(c.data.data() + uint64_t{t} * 8, 0, 8);
    }
  });
  parallel_each(U, [&](std::size_t u) {
    Column& c = cols[1 + u];
    bool all = true;
    for (uint64_t t = 0; t < T && all; ++t) all = (*c.validity)[t] != 0;
    if (all) c.validity.reset();
  });

  Frame out;
  out.schema = std::make_shared<const VastaSchema>(schema_from_fields(std::move(fields)));
  VastaBlock block;
  block.columns = std::move(cols);
  block.column_names = std::move(names);
  block.rows = T;
  out.total_rows = T;
  out.blocks.push_back(std::move(block));
  return out;
}

}  // namespace sorvan
