#include "engine/sql/execute.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "engine/base/ascii.h"
#include "engine/compute/agg_state.h"
#include "engine/compute/compare.h"
#include "engine/compute/functions/decimal.h"
#include "engine/compute/groupby.h"
#include "engine/compute/math.h"
#include "engine/compute/sort.h"
#include "engine/sql/columns.h"
#include "engine/sql/plan_steps.h"
#include "engine/sql/top_n.h"
#include "engine/sql/where_mask.h"

namespace sorvan {

using sql::find_column_ci;

// ============================================================================
// Aggregates without GROUP BY
// ============================================================================

namespace {

using namespace sql;

Result<Frame> global_aggregates(const Frame& f, const std::vector<SelectColumn>& items) {
  std::vector<std::string> names;
  std::vector<Column> cols;
  for (const auto& it : items) {
    if (it.kind == SelectColumn::Kind::Plain)
      return make_error("Cannot mix plain columns with aggregate functions without GROUP BY");
    names.push_back(it.name);
    if (it.kind == SelectColumn::Kind::CountStar) {
      int64_t n = static_cast<int64_t>(f.total_rows);
      cols.push_back(make_i64_column(std::span<const int64_t>(&n, 1)));
      continue;
    }
    auto ci = find_column_ci(*f.schema, it.column);
    if (!ci) return make_error(fmt::format("Column '{}' not found for {}", it.column, it.name));
    const ColumnType t = f.schema->column_types[*ci];
    if (it.agg == AggKind::Count) {
      int64_t n = 0;
      SV_TRY(for_each_block(f, *ci, [&](const Column& c, uint64_t rows, uint64_t) {
        if (!c.validity) {
          n += static_cast<int64_t>(rows);
          return;
        }
        for (uint64_t i = 0; i < rows; ++i) n += (*c.validity)[i] != 0;
      }));
      cols.push_back(make_i64_column(std::span<const int64_t>(&n, 1)));
      continue;
    }
    if (!is_numeric(kind_of(t))) return make_error(fmt::format("Column '{}' is not numeric for aggregation", it.column));
    bool has_nulls = false;
    SV_TRY(for_each_block(f, *ci, [&](const Column& c, uint64_t, uint64_t) { has_nulls |= c.validity.has_value(); }));
    if (!has_nulls && f.total_rows > 0 && (t.tag == TypeTag::Int64 || t.tag == TypeTag::Float64)) {
      // No NULLs: the shared parallel reductions over the column buffers.
      const ColumnPieces pieces = column_pieces_at(f, *ci);
      double value = 0.0;
      switch (it.agg) {
        case AggKind::Sum: value = agg_sum(pieces); break;
        case AggKind::Mean: value = agg_mean(pieces); break;
        case AggKind::Min: value = agg_min(pieces); break;
        case AggKind::Max: value = agg_max(pieces); break;
        case AggKind::Std: value = agg_std(pieces); break;
        case AggKind::Count:
        case AggKind::Unknown: break;
      }
      cols.push_back(make_f64_column(std::span<const double>(&value, 1)));
      continue;
    }
    // NULL rows skipped; Date, Timestamp and Decimal (scaled) as numbers,
    // added and finished by AggState: an integer column's sum (and mean) is
    // its exact total, converted once.
    const NumReader rd = num_reader(t);
    const std::optional<unsigned> scale = exact_sum_scale(t, it.agg);
    AggState st;
    SV_TRY(for_each_block(f, *ci, [&](const Column& c, uint64_t rows, uint64_t) {
      const uint8_t* v = c.validity ? c.validity->data() : nullptr;
      if (scale) st.exact += decimal_run_total(c.values<int64_t>(), v, rows);
      for (uint64_t i = 0; i < rows; ++i)
        if (!v || v[i]) st.add(rd(c, i));
    }));
    if (it.agg == AggKind::Std && st.n > 1) {
      st.begin_spread();
      SV_TRY(for_each_block(f, *ci, [&](const Column& c, uint64_t rows, uint64_t) {
        const uint8_t* v = c.validity ? c.validity->data() : nullptr;
        for (uint64_t i = 0; i < rows; ++i)
          if (!v || v[i]) st.add_deviation(rd(c, i));
      }));
      st.end_spread();
    }
    const std::optional<double> result = st.finish(it.agg, scale);
    const double value = result.value_or(0.0);
    Column col = make_f64_column(std::span<const double>(&value, 1));
    if (!result) col.validity.emplace(std::size_t{1}, uint8_t{0});  // no value: NULL
    cols.push_back(std::move(col));
  }
  return frame_from_block(make_block(std::move(names), std::move(cols)));
}

// ============================================================================
// Execution
// ============================================================================

// The frame a step works on: the caller's input (borrowed) until a step makes
// a new one.
struct Current {
  const Frame* borrowed = nullptr;
  Frame owned;
  const Frame& get() const { return borrowed ? *borrowed : owned; }
  void set(Frame f) {
    owned = std::move(f);
    borrowed = nullptr;
  }
};

// Output column i: source schema index and output name.
struct ProjectionPair {
  std::size_t source;
  std::string output;
};

Result<std::vector<ProjectionPair>> projection_by_name(const std::vector<SelectColumn>& items,
                                                       const Schema& schema) {
  std::vector<ProjectionPair> pairs;
  for (const auto& it : items) {
    if (it.kind == SelectColumn::Kind::Plain) {
      if (it.name == "*") continue;
      auto ci = find_column_ci(schema, it.name);
      if (!ci) return make_error(fmt::format("Column '{}' not found", it.name));
      pairs.push_back({*ci, it.alias.value_or(schema.column_names[*ci])});
    } else {
      auto ci = find_column_ci(schema, it.name);
      if (!ci) return make_error(fmt::format("Column '{}' not found for projection", it.name));
      pairs.push_back({*ci, it.name});
    }
  }
  return pairs;
}

Result<Frame> apply_projection(Current& cur, const std::vector<ProjectionPair>& pairs) {
  const Frame& f = cur.get();
  std::vector<SchemaField> fields;
  for (const auto& p : pairs) fields.push_back({p.output, f.schema->column_types[p.source]});
  Frame out;
  out.schema = std::make_shared<const Schema>(schema_from_fields(std::move(fields)));
  // An owned frame gives its columns away; a column chosen twice is copied.
  std::vector<std::size_t> uses(f.schema->paired_count(), 0);
  for (const auto& p : pairs) ++uses[p.source];
  const bool can_move = !cur.borrowed;
  for (std::size_t bi = 0; bi < f.blocks.size(); ++bi) {
    const Block& b = f.blocks[bi];
    Block nb;
    nb.rows = b.rows;
    std::vector<std::size_t> left = uses;
    for (const auto& p : pairs) {
      if (p.source >= b.columns.size()) return make_error("Block is missing a schema column");
      if (can_move && --left[p.source] == 0)
        nb.columns.push_back(std::move(cur.owned.blocks[bi].columns[p.source]));
      else
        nb.columns.push_back(b.columns[p.source]);
      nb.column_names.push_back(p.output);
    }
    out.blocks.push_back(std::move(nb));
  }
  out.total_rows = f.total_rows;
  return out;
}

// HAVING, ORDER BY, LIMIT and the projection, on whatever frame the path made.
// The ORDER BY key names an output column (alias or name) or, failing that, a
// column of the frame before projection; ordering runs before the projection
// so that only the kept rows of the chosen columns are copied.
Result<Frame> finish(Current cur, const SqlPlan& plan, std::optional<std::vector<ProjectionPair>> projection) {
  if (plan.having) {
    SV_ASSIGN(auto mask, eval_where_mask(cur.get(), *plan.having, "HAVING"));
    SV_ASSIGN(Frame kept, filter_frame(cur.get(), mask));
    cur.set(std::move(kept));
  }
  if (plan.order) {
    std::optional<std::size_t> ci;
    if (projection) {
      for (const auto& p : *projection)
        if (p.output == plan.order->column) ci = p.source;
      if (!ci)
        for (const auto& p : *projection)
          if (!ci && ascii_iequals(p.output, plan.order->column)) ci = p.source;
    }
    if (!ci) ci = find_column_ci(*cur.get().schema, plan.order->column);
    if (!ci) return make_error(fmt::format("ORDER BY: Column '{}' not found", plan.order->column));
    std::optional<uint64_t> k;
    if (plan.limit) k = std::min<uint64_t>(*plan.limit, cur.get().total_rows);
    SV_ASSIGN(auto rows, order_rows(cur.get(), *ci, plan.order->descending, k));
    SV_ASSIGN(Frame ordered, take_rows(cur.get(), rows));
    cur.set(std::move(ordered));
  } else if (plan.limit && *plan.limit < cur.get().total_rows) {
    SV_ASSIGN(Frame head, slice_frame(cur.get(), 0, *plan.limit));
    cur.set(std::move(head));
  }
  if (projection) return apply_projection(cur, *projection);
  if (cur.borrowed) return Frame(*cur.borrowed);  // a full copy sharing the schema
  return std::move(cur.owned);
}

// The WHERE step's outcome when its kept rows are not yet copied out: the
// mask over the input frame and the columns the rest of the query reads.
struct KeptRows {
  const ByteBuffer* mask = nullptr;
  const std::vector<std::size_t>* columns = nullptr;
};

// Whether group_by_aggregate finds every column the specs name in the
// filtered copy (which holds only `columns`) where it would find it in the
// whole frame: the grouping may then read the kept rows in place.
bool same_columns_in_place(const Frame& frame, const std::vector<std::string>& groups, const std::vector<AggSpec>& specs,
                           const std::vector<std::size_t>& columns) {
  auto held = [&](const std::string& name) {
    auto i = frame.schema->find(name);
    return i && std::binary_search(columns.begin(), columns.end(), *i);
  };
  for (const auto& g : groups)
    if (!held(g)) return false;
  for (const auto& s : specs)
    if (!held(s.column)) return false;
  return true;
}

// GROUP BY: the hash group-by over the (filtered) frame, its columns named
// after the select list (group columns by their aliases, aggregates by their
// output names), then HAVING, ORDER BY, LIMIT and the projection. Items are
// resolved by position, so two result columns of the same name stay apart.
// With `kept`, cur is the whole input and the WHERE mask still to apply: the
// group-by reads the kept rows in place where it can (group_by_selected),
// else they are copied out first as usual.
Result<Frame> grouped_path(Current cur, const SqlPlan& plan, KeptRows kept = {}) {
  const std::vector<std::string>& groups = plan.group_by;
  std::unordered_map<std::string, std::string> alias;
  std::vector<AggSpec> specs;
  std::vector<std::string> spec_names;
  std::vector<std::optional<std::size_t>> item_spec(plan.items.size());
  for (std::size_t i = 0; i < plan.items.size(); ++i) {
    const SelectColumn& it = plan.items[i];
    switch (it.kind) {
      case SelectColumn::Kind::Plain:
        if (it.name != "*" && it.alias) alias[it.name] = *it.alias;
        break;
      case SelectColumn::Kind::Aggregate:
        item_spec[i] = specs.size();
        specs.push_back({it.column, it.agg, /*skip_null=*/true});
        spec_names.push_back(it.name);
        break;
      case SelectColumn::Kind::CountStar:
        // COUNT(*) counts every row of its group through the first key, NULL
        // rows included (a NULL key is a group of its own).
        item_spec[i] = specs.size();
        specs.push_back({groups[0], AggKind::Count, /*skip_null=*/false});
        spec_names.push_back(it.name);
        break;
    }
  }
  if (specs.empty()) {
    specs.push_back({groups[0], AggKind::Count});
    spec_names.push_back(groups[0]);
  }

  Frame grouped;
  // The grouping of the kept rows read in place, when taken.
  std::optional<Result<Frame>> direct;
  if (kept.mask) {
    const Frame& whole = cur.get();
    if (same_columns_in_place(whole, groups, specs, *kept.columns))
      direct = group_by_selected(whole, kept.mask->span(), groups, specs);
    if (!direct) {
      // The grouped path reads the kept rows by row number: one packed block.
      SV_ASSIGN(Frame packed, filter_frame_columns_packed(whole, kept.mask->span(), *kept.columns));
      cur.set(std::move(packed));
    }
  }
  const Frame& in = cur.get();
  // (A frame without rows gives the result columns without rows; one
  // without columns holds no group column.)
  if (!direct && in.total_rows == 0 && in.schema->schemaless())
    return make_error(fmt::format("GROUP BY failed: GroupBy: group column '{}' not found", groups[0]));
  Result<Frame> r = direct ? std::move(*direct) : group_by_aggregate(in, groups, specs);
  if (!r.ok()) return make_error(fmt::format("GROUP BY failed: {}", r.error()));
  grouped = std::move(r).value();
  if (grouped.schema->paired_count() != groups.size() + specs.size())
    return make_error("GROUP BY failed: unexpected result shape");

  // Names by position.
  std::vector<SchemaField> fields;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    auto a = alias.find(groups[i]);
    fields.push_back({a != alias.end() ? a->second : grouped.schema->column_names[i], grouped.schema->column_types[i]});
  }
  for (std::size_t j = 0; j < specs.size(); ++j)
    fields.push_back({spec_names[j], grouped.schema->column_types[groups.size() + j]});
  auto named = std::make_shared<const Schema>(schema_from_fields(fields));
  for (auto& b : grouped.blocks) b.column_names = named->column_names;
  grouped.schema = named;

  std::optional<std::vector<ProjectionPair>> projection;
  if (!plan.has_star) {
    projection.emplace();
    for (std::size_t i = 0; i < plan.items.size(); ++i) {
      const SelectColumn& it = plan.items[i];
      if (item_spec[i]) {
        projection->push_back({groups.size() + *item_spec[i], it.name});
        continue;
      }
      std::optional<std::size_t> ci;
      for (std::size_t g = 0; g < groups.size() && !ci; ++g)
        if (groups[g] == it.name) ci = g;
      for (std::size_t g = 0; g < groups.size() && !ci; ++g)
        if (ascii_iequals(groups[g], it.name)) ci = g;
      if (!ci) ci = find_column_ci(*named, it.name);
      if (!ci && it.alias) ci = find_column_ci(*named, *it.alias);
      if (!ci) return make_error(fmt::format("Column '{}' not found", it.name));
      projection->push_back({*ci, it.alias.value_or(named->column_names[*ci])});
    }
  }
  Current g;
  g.set(std::move(grouped));
  return finish(std::move(g), plan, std::move(projection));
}

// The columns the WHERE step carries past it (plan_steps.h).
std::optional<std::vector<std::size_t>> columns_after_where(const Frame& frame, const SqlPlan& plan) {
  return sql::columns_after_where(*frame.schema, plan);
}

}  // namespace

Result<Frame> execute_plan(const Frame& frame, const SqlPlan& plan, const WhereGate& gate) {
  // The input as it stands: a copy of it.
  if (answers_input(plan, frame.total_rows)) return Frame(frame);
  Current cur;
  cur.borrowed = &frame;
  if (plan.where) {
    SV_ASSIGN(auto mask, eval_where_mask(frame, *plan.where));
    if (gate) SV_TRY(gate(mask));
    // Only the columns the rest of the query reads are carried past WHERE.
    auto cols = columns_after_where(frame, plan);
    // A grouping takes the mask itself (grouped_path).
    if (groups_through_mask(plan, cols)) return grouped_path(std::move(cur), plan, KeptRows{&mask, &*cols});
    SV_ASSIGN(Frame kept, !cols ? filter_frame(frame, mask) : filter_frame_columns(frame, mask, *cols));
    cur.set(std::move(kept));
  }
  if (!plan.group_by.empty()) return grouped_path(std::move(cur), plan);
  if (plan.has_aggregate && !plan.has_star) {
    SV_ASSIGN(Frame agg, global_aggregates(cur.get(), plan.items));
    Current a;
    a.set(std::move(agg));
    return finish(std::move(a), plan, std::nullopt);
  }
  if (plan.has_star) return finish(std::move(cur), plan, std::nullopt);
  SV_ASSIGN(auto pairs, projection_by_name(plan.items, *cur.get().schema));
  return finish(std::move(cur), plan, std::move(pairs));
}

Result<Frame> execute_sql(const Frame& frame, std::string_view sql) {
  SV_ASSIGN(SqlPlan plan, plan_sql(sql));
  return execute_plan(frame, plan);
}

}  // namespace sorvan
