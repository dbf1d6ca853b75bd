#include "engine/compute/groupby_chunked.h"

#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "engine/base/parallel.h"
#include "engine/compute/groupby.h"
#include "engine/compute/groupby_text.h"
#include "engine/compute/hash_kit.h"
#include "engine/compute/key_tuples.h"
#include "engine/compute/take.h"
#include "engine/formats/spill/spill_file.h"
#include "engine/frame/schema.h"

namespace sorvan {

using gbkit::FlatColumn;

namespace {

using gbkit::TextEq;
using gbkit::U64Eq;

template <class Num>
KeyNumbering take_numbering(Num&& num) {
  KeyNumbering out;
  out.id_of_row = std::move(num.id_of_row);
  out.first_row = std::move(num.first_row);
  return out;
}

}  // namespace

Result<KeyNumbering> number_group_keys(const Frame& frame, std::span<const std::size_t> columns) {
  const uint64_t n = frame.total_rows;
  if (n >= UINT32_MAX) return make_error("GroupBy: frames of 4294967295 rows or more are not supported");
  std::vector<FlatColumn> flat(columns.size());
  for (std::size_t k = 0; k < columns.size(); ++k) {
    if (columns[k] >= frame.schema->column_types.size())
      return make_error(ErrorKind::Internal, "key column outside the schema");
    flat[k] = FlatColumn::of(frame, columns[k]);
  }
  auto mix = [](uint64_t v) { return gbkit::mix64(v); };
  if (flat.size() == 1 && !flat[0].has_validity()) {
    const FlatColumn& c = flat[0];
    if (c.dtype().is_variable())
      return take_numbering(gbkit::number_keys<std::string_view>(
          n, [&](uint64_t r) { return c.text(r); }, [](std::string_view s) { return gbkit::hash_bytes(s); }, TextEq{}));
    return take_numbering(gbkit::number_keys<uint64_t>(n, [&](uint64_t r) { return gbkit::fixed_key_code(c, r); }, mix, U64Eq{}));
  }
  // Several columns, or a column with NULLs: the tuples of the columns' exact
  // codes are numbered (gbkit::key_tuple_words).
  std::vector<const FlatColumn*> keys;
  for (const FlatColumn& c : flat) keys.push_back(&c);
  const gbkit::TupleWords tuple = gbkit::key_tuple_words(keys, n);
  const Buffer<uint64_t> row_hash = tuple.row_hashes(n);
  auto eq = [&tuple](uint32_t a, uint32_t b) { return tuple.rows_equal(a, b); };
  return take_numbering(gbkit::number_keys<uint32_t>(
      n, [](uint64_t r) { return static_cast<uint32_t>(r); }, [&](uint32_t r) { return row_hash[r]; }, eq));
}

namespace {

// The numeric reading of a cell, as the in-memory group-by reads it: a text
// that is no number reads as 0.0 and, in a valid cell, is noted in `fault`
// (when given) as row row0 + r.
double cell_value(const FlatColumn& c, uint64_t r, double scale, TextFault* fault, uint64_t row0) {
  switch (c.dtype().tag) {
    case TypeTag::Float64: return c.f64(r);
    case TypeTag::Int64:
    case TypeTag::Date:
    case TypeTag::Timestamp: return static_cast<double>(c.i64(r));
    case TypeTag::Decimal: return static_cast<double>(c.i64(r)) / scale;
    case TypeTag::Boolean: return static_cast<double>(c.byte(r) != 0);
    case TypeTag::Utf8:
    case TypeTag::Json: {
      const std::string_view t = c.text(r);
      if (const std::optional<double> v = text_number(t)) return *v;
      if (fault && c.valid(r)) fault->note(row0 + r, t);
      return 0.0;
    }
  }
  return 0.0;
}

// One source column (with its NULL rule) and the partial columns it needs.
struct Source {
  std::string column;
  bool skip = true;
  bool spread = false;  // a Std needs the spread
  std::size_t index = 0;  // in the frame's schema
  bool values = false;  // a spec other than Count reads its values
  bool exact = false;   // an integer column summed (Sum, Mean): its exact totals
  unsigned scale = 0;   // the scale those totals are read at
};

// Partial columns per source, in this order: n (Int64), sum, min, max, then
// ref, dev and m2 for sources with a spread, then the exact total's high and
// low 64 bits (Int64) for exact sources.
std::size_t partial_width(const Source& s) { return 4 + (s.spread ? 3 : 0) + (s.exact ? 2 : 0); }

// One chunk aggregated: its key columns (each group's first row), then the
// partial columns of every source. The chunk's first row is row `offset` of
// the frame; a text value that is no number fails it.
Result<Frame> partial_of(const Frame& piece, uint64_t offset, const std::vector<std::size_t>& key_idx,
                         const std::vector<std::string>& group_cols, const std::vector<Source>& sources) {
  SV_ASSIGN(KeyNumbering num, number_group_keys(piece, key_idx));
  const std::size_t groups = num.first_row.size();
  std::vector<SchemaField> fields;
  std::vector<Column> cols;
  for (std::size_t k = 0; k < key_idx.size(); ++k) {
    SV_ASSIGN(Column c, take_column_u32(piece, key_idx[k], num.first_row.span()));
    fields.push_back({group_cols[k], piece.schema->column_types[key_idx[k]]});
    cols.push_back(std::move(c));
  }
  const std::size_t first_partial = cols.size();
  std::size_t total = first_partial;
  for (const Source& s : sources) total += partial_width(s);
  cols.resize(total);
  fields.resize(total);
  std::size_t at = first_partial;
  std::vector<std::size_t> starts;
  for (const Source& s : sources) {
    starts.push_back(at);
    at += partial_width(s);
  }
  std::unique_ptr<TextFault[]> faults = std::make_unique<TextFault[]>(sources.size());
  parallel_each(sources.size(), [&](std::size_t i) {
    const Source& src = sources[i];
    const FlatColumn c = FlatColumn::of(piece, src.index);
    const double scale = power_of_ten(c.dtype().scale);
    const bool skip = src.skip && c.has_validity();
    Buffer<AggState> st(groups, AggState{});
    const uint32_t* ids = num.id_of_row.data();
    TextFault* fault = src.values ? &faults[i] : nullptr;
    for (uint64_t r = 0; r < piece.total_rows; ++r)
      if (!skip || c.valid(r)) st[ids[r]].add(cell_value(c, r, scale, fault, offset));
    if (src.spread) {
      // Deviations from each group's mean in this chunk.
      for (std::size_t g = 0; g < groups; ++g) st[g].begin_spread();
      for (uint64_t r = 0; r < piece.total_rows; ++r)
        if (!skip || c.valid(r)) st[ids[r]].add_deviation(cell_value(c, r, scale, nullptr, offset));
      for (std::size_t g = 0; g < groups; ++g) st[g].end_spread();
    }
    if (src.exact)
      for (uint64_t r = 0; r < piece.total_rows; ++r)
        if (!skip || c.valid(r)) st[ids[r]].add_exact(c.i64(r));
    // One column of a group's statistic, as doubles or 64-bit integers.
    auto stat_col = [&](ColumnType type, auto get) {
      Column out(type);
      out.len = groups;
      out.data.resize(groups * 8);
      for (std::size_t g = 0; g < groups; ++g) {
        const auto v = get(st[g]);
        static_assert(sizeof(v) == 8);
        std::memcpy(out.data.data() + g * 8, &v, 8);
      }
      return out;
    };
    auto f64_col = [&](auto get) { return stat_col(ColumnType::float64(), get); };
    auto i64_col = [&](auto get) { return stat_col(ColumnType::int64(), get); };
    std::size_t o = starts[i];
    std::vector<const char*> names = {"n", "sum", "min", "max"};
    cols[o] = i64_col([](const AggState& x) { return static_cast<int64_t>(x.n); });
    cols[o + 1] = f64_col([](const AggState& x) { return x.sum; });
    cols[o + 2] = f64_col([](const AggState& x) { return x.min; });
    cols[o + 3] = f64_col([](const AggState& x) { return x.max; });
    std::size_t k = o + 4;
    if (src.spread) {
      cols[k++] = f64_col([](const AggState& x) { return x.ref; });
      cols[k++] = f64_col([](const AggState& x) { return x.dev; });
      cols[k++] = f64_col([](const AggState& x) { return x.m2; });
      names.insert(names.end(), {"ref", "dev", "m2"});
    }
    if (src.exact) {
      cols[k++] = i64_col([](const AggState& x) { return static_cast<int64_t>(x.exact >> 64); });
      cols[k++] = i64_col([](const AggState& x) { return static_cast<int64_t>(static_cast<uint64_t>(x.exact)); });
      names.push_back("exact_hi");
      names.push_back("exact_lo");
    }
    for (std::size_t j = 0; j < names.size(); ++j)
      fields[o + j] = {fmt::format("{}#{}", src.column, names[j]), cols[o + j].dtype};
  });
  for (std::size_t i = 0; i < sources.size(); ++i)
    if (faults[i].any()) return faults[i].error(fmt::format("GroupBy: agg column '{}'", sources[i].column));
  return single_block_frame(std::move(fields), std::move(cols), groups);
}

}  // namespace

Result<Frame> chunked_group_by(const Frame& frame, const std::vector<std::string>& group_cols,
                               const std::vector<AggSpec>& aggs, const SpillOptions& options) {
  const uint64_t chunk = options.chunk();
  if (chunk >= frame.total_rows) return group_by_aggregate(frame, group_cols, aggs);
  // The checks and messages of the in-memory group-by.
  if (group_cols.empty()) return make_error("GroupBy: at least one group column must be specified.");
  if (aggs.empty()) return make_error("GroupBy: at least one aggregation spec must be specified.");
  const Schema& schema = *frame.schema;
  std::vector<std::size_t> key_idx;
  for (const auto& name : group_cols) {
    auto i = schema.find(name);
    if (!i || *i >= schema.column_types.size())
      return make_error(fmt::format("GroupBy: group column '{}' not found", name));
    key_idx.push_back(*i);
  }
  std::vector<Source> sources;
  std::vector<std::size_t> source_of;
  for (const AggSpec& a : aggs) {
    auto i = schema.find(a.column);
    if (!i || *i >= schema.column_types.size())
      return make_error(fmt::format("GroupBy: agg column '{}' not found", a.column));
    std::size_t s = 0;
    while (s < sources.size() && !(sources[s].index == *i && sources[s].skip == a.skip_null)) ++s;
    if (s == sources.size()) sources.push_back(Source{a.column, a.skip_null, false, *i});
    const ColumnType t = schema.column_types[*i];
    if (a.kind == AggKind::Std) sources[s].spread = true;
    if (a.kind != AggKind::Count) sources[s].values = true;
    if (const std::optional<unsigned> scale = exact_sum_scale(t, a.kind)) {
      sources[s].exact = true;
      sources[s].scale = *scale;
    }
    source_of.push_back(s);
  }
  const std::size_t nkeys = group_cols.size();

  // First pass: one partial file per chunk.
  SV_ASSIGN(ScratchDir dir, ScratchDir::create(options.scratch_root));
  std::vector<std::string> paths;
  for (uint64_t offset = 0; offset < frame.total_rows; offset += chunk) {
    SV_ASSIGN(Frame piece, slice_frame(frame, offset, chunk));
    SV_ASSIGN(Frame partial, partial_of(piece, offset, key_idx, group_cols, sources));
    paths.push_back(dir.file(fmt::format("part-{}.sns", paths.size())));
    SV_TRY(write_spill_file(partial, paths.back()));
  }

  // Combine: all partials in chunk order, numbered by their keys.
  std::vector<std::optional<Result<Frame>>> read(paths.size());
  parallel_each(paths.size(), [&](std::size_t i) { read[i].emplace(read_spill_file(paths[i])); });
  Frame all;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (!read[i]->ok()) return read[i]->take_error();
    Frame part = std::move(*read[i]).value();
    if (i == 0) all.schema = part.schema;
    for (auto& b : part.blocks) SV_TRY(add_block(all, std::move(b)));
  }
  read.clear();
  std::vector<std::size_t> key_cols(nkeys);
  for (std::size_t k = 0; k < nkeys; ++k) key_cols[k] = k;
  SV_ASSIGN(KeyNumbering num, number_group_keys(all, key_cols));
  const std::size_t groups = num.first_row.size();

  // Second pass: per source, its partial rows folded per group in chunk order.
  std::vector<Buffer<AggState>> acc(sources.size());
  std::vector<std::size_t> starts;
  std::size_t at = nkeys;
  for (const Source& s : sources) {
    starts.push_back(at);
    at += partial_width(s);
  }
  parallel_each(sources.size(), [&](std::size_t s) {
    const Source& src = sources[s];
    acc[s].assign(groups, AggState{});
    const std::size_t o = starts[s];
    std::vector<FlatColumn> p;
    for (std::size_t k = 0; k < partial_width(src); ++k) p.push_back(FlatColumn::of(all, o + k));
    const std::size_t at_exact = partial_width(src) - 2;  // the exact total comes last
    for (uint64_t r = 0; r < all.total_rows; ++r) {
      AggState x;
      x.n = static_cast<uint64_t>(std::max<int64_t>(0, p[0].i64(r)));
      x.sum = p[1].f64(r);
      x.min = p[2].f64(r);
      x.max = p[3].f64(r);
      if (src.spread) {
        x.ref = p[4].f64(r);
        x.dev = p[5].f64(r);
        x.m2 = p[6].f64(r);
      }
      if (src.exact)
        x.exact = static_cast<DecimalTotal>(p[at_exact].i64(r)) * (DecimalTotal{1} << 64) +
                  static_cast<DecimalTotal>(static_cast<uint64_t>(p[at_exact + 1].i64(r)));
      acc[s][num.id_of_row[r]].fold(x, src.spread);
    }
  });

  // The result: group columns as the first partial row of each group holds
  // them, then one column per spec.
  std::vector<SchemaField> fields;
  std::vector<Column> cols;
  for (std::size_t k = 0; k < nkeys; ++k) {
    SV_ASSIGN(Column c, take_column_u32(all, k, num.first_row.span()));
    fields.push_back({group_cols[k], all.schema->column_types[k]});
    cols.push_back(std::move(c));
  }
  for (std::size_t a = 0; a < aggs.size(); ++a) {
    const Source& src = sources[source_of[a]];
    const Buffer<AggState>& st = acc[source_of[a]];
    Column c = aggregate_state_column(st, aggs[a].kind, src.exact ? std::optional<unsigned>(src.scale) : std::nullopt);
    fields.push_back({aggs[a].column, c.dtype});
    cols.push_back(std::move(c));
  }
  return single_block_frame(std::move(fields), std::move(cols), groups);
}

}  // namespace sorvan
