/*
 * Plans and runs one SELECT over a cluster's workers. plan_distributed checks the text with the
 * SQL engine, then rewrites the first statement into the query each worker runs: either every
 * column of the filtered rows, or the group columns followed by partial aggregates (counts, sums,
 * extremes, std). For aggregates it also builds the finishing SQL run over the merged groups.
 * run_distributed_sql asks the workers in parallel through query_worker_frame, and merge_partials
 * concatenates their answers. It then either reruns the caller's SQL over those rows, or folds
 * each group's partials into AggState values and runs the finishing SQL. The resilient variant
 * skips workers marked down and marks down those that fail.
 */
#include "engine/cluster/dist_sql.h"

#include <cmath>
#include <limits>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "engine/base/ascii.h"
#include "engine/cluster/coordinator.h"
#include "engine/compute/agg_state.h"
#include "engine/compute/groupby_chunked.h"
#include "engine/compute/take.h"
#include "engine/sql/bind.h"
#include "engine/sql/execute.h"
#include "engine/sql/parser/parser.h"
#include "engine/sql/parser/printer.h"

namespace sorvan::cluster {

namespace {

// Names go back into SQL text that is parsed again, so each is printed as a double-quoted
// identifier rather than pasted bare.
std::string quoted(const std::string& name) { return sql::print_ident(sql::Ident{name, '"'}); }

// The text parsed here is built in this file from names the plan gave, so a parse failure is
// reported as Internal, not as the caller's error.
Result<sql::ExprPtr> expr_of(const std::string& text) {
  auto e = sql::parse_expression(text);
  if (!e) return make_error(ErrorKind::Internal, fmt::format("worker query: {}", e.error()));
  return std::move(e).value();
}

// Without an alias the worker's engine names the column itself; a given alias is quoted so
// generated names like "__sv_0_c" are kept exactly.
sql::SelectItem item_of(sql::ExprPtr e, std::optional<std::string> alias) {
  sql::SelectItem it;
  it.kind = sql::SelectItem::Kind::Expr;
  it.expr = std::move(e);
  if (alias) it.alias = sql::Ident{*alias, '"'};
  return it;
}

// Mean never reaches this switch from add_partial (it asks for SUM and COUNT), and Unknown is
// refused before; the final return covers a value outside the enum.
const char* agg_sql_name(AggKind k) {
  switch (k) {
    case AggKind::Sum: return "SUM";
    case AggKind::Mean: return "AVG";
    case AggKind::Min: return "MIN";
    case AggKind::Max: return "MAX";
    case AggKind::Count: return "COUNT";
    case AggKind::Std: return "STDDEV";
    case AggKind::Unknown: break;
  }
  return "SUM";
}

// The worker query of a query without aggregates: every column of the
// filtered rows (ordered and cut to the limit per worker, which keeps every
// row the global order and limit can pick).
Status plan_rows_query(DistributedQuery& q, sql::Statement& statement, const SqlPlan& plan) {
  // Every column is requested, because the caller's select list, order and limit are applied again
  // over the gathered rows.
  sql::Query& query = *statement.query;
  sql::Select& sel = *query.body->select;
  sel.projection.clear();
  sql::SelectItem star;
  star.kind = sql::SelectItem::Kind::Wildcard;
  sel.projection.push_back(std::move(star));
  // After the projection becomes *, a select alias no longer exists on the worker, so an ORDER BY
  // on an alias is rewritten to the underlying column: SELECT a AS x ... ORDER BY x sends ORDER BY
  // "a". Only the first ORDER BY key is rewritten.
  if (plan.order && !query.order_by.empty()) {
    for (const auto& it : plan.items)
      if (it.kind == SelectColumn::Kind::Plain && it.alias && *it.alias == plan.order->column) {
        SV_ASSIGN(query.order_by.front().expr, expr_of(quoted(it.name)));
        break;
      }
  }
  // WHERE, ORDER BY and LIMIT stay as the caller wrote them, so each worker returns at most LIMIT
  // rows.
  q.worker_sql = sql::print_statement(statement);
  return {};
}

// The worker query of an aggregate query: the group columns, then the
// partials of each aggregate, without HAVING, ORDER BY and LIMIT; and how
// each aggregate is rebuilt from the partials.
Status plan_worker_aggregates(DistributedQuery& q, sql::Statement& statement, const SqlPlan& plan) {
  sql::Query& query = *statement.query;
  sql::Select& sel = *query.body->select;
  // Group columns come first and in plan.group_by order: the merge reads them at indexes 0 to
  // group_count-1 and the partials after them.
  std::vector<sql::SelectItem> projection;
  for (const auto& g : plan.group_by) {
    SV_ASSIGN(auto e, expr_of(quoted(g)));
    projection.push_back(item_of(std::move(e), std::nullopt));
  }
  q.group_count = plan.group_by.size();
  // One partial per distinct aggregate call: SUM(v) next to AVG(v) asks the
  // workers for COUNT(v) and SUM(v) once.
  std::map<std::string, std::size_t> partial_of;
  // The map's key is the printed call, e.g. SUM("v"); a repeated call returns the earlier
  // partial's index and adds no column.
  auto add_partial = [&](std::size_t item, const char* tag, AggKind fn, const std::string& arg) -> Result<std::size_t> {
    std::string call = fmt::format("{}({})", agg_sql_name(fn), arg);
    if (auto it = partial_of.find(call); it != partial_of.end()) return it->second;
    // The first item asking for a call names it: item 2's SUM becomes "__sv_2_s".
    std::string name = fmt::format("__sv_{}_{}", item, tag);
    SV_ASSIGN(auto e, expr_of(call));
    projection.push_back(item_of(std::move(e), name));
    q.partials.push_back({std::move(name)});
    partial_of.emplace(std::move(call), q.partials.size() - 1);
    return q.partials.size() - 1;
  };
  for (std::size_t i = 0; i < plan.items.size(); ++i) {
    const SelectColumn& it = plan.items[i];
    if (it.kind == SelectColumn::Kind::Plain) continue;
    DistributedQuery::Item m;
    m.output = it.name;
    // COUNT(*) needs only the row count per group, which also serves as its final value.
    if (it.kind == SelectColumn::Kind::CountStar) {
      m.kind = AggKind::Count;
      SV_ASSIGN(m.count, add_partial(i, "n", AggKind::Count, "*"));
      q.items.push_back(std::move(m));
      continue;
    }
    const std::string arg = quoted(it.column);
    m.kind = it.agg;
    // Every other aggregate first asks for COUNT of its argument. The merge uses this count to
    // skip partitions with no non-null value and as the weight that state folding needs; COUNT
    // itself needs nothing more.
    SV_ASSIGN(m.count, add_partial(i, "c", AggKind::Count, arg));
    switch (it.agg) {
      case AggKind::Count: break;
      case AggKind::Sum:
      case AggKind::Mean: {
        SV_ASSIGN(m.sum, add_partial(i, "s", AggKind::Sum, arg));
        break;
      }
      case AggKind::Min: {
        SV_ASSIGN(m.min, add_partial(i, "m", AggKind::Min, arg));
        break;
      }
      case AggKind::Max: {
        SV_ASSIGN(m.max, add_partial(i, "m", AggKind::Max, arg));
        break;
      }
      case AggKind::Std: {
        // The partition's count, sum, extremes and std give its mean and
        // M2 (AggState::of_summary); the extremes tell NaN and infinite
        // values from an overflow.
        SV_ASSIGN(m.sum, add_partial(i, "s", AggKind::Sum, arg));
        SV_ASSIGN(m.min, add_partial(i, "lo", AggKind::Min, arg));
        SV_ASSIGN(m.max, add_partial(i, "hi", AggKind::Max, arg));
        SV_ASSIGN(m.std, add_partial(i, "d", AggKind::Std, arg));
        break;
      }
      // Only aggregates with a known merge from partials are distributed.
      case AggKind::Unknown:
        return make_error(fmt::format("Aggregate of '{}' has no exact merge", it.column));
    }
    q.items.push_back(std::move(m));
  }
  sel.projection = std::move(projection);
  // HAVING tests final aggregate values, which no single worker has; it is applied in finish_sql
  // instead.
  sel.having.reset();
  // GROUP BY ALL would be resolved against the rewritten projection of partials; spelling out
  // plan.group_by keeps the caller's groups.
  if (sel.group_by_all) {
    sel.group_by_all = false;
    sel.group_by.clear();
    for (const auto& g : plan.group_by) {
      SV_ASSIGN(auto e, expr_of(quoted(g)));
      sel.group_by.push_back(std::move(e));
    }
  }
  // A worker's rows are partial groups, not final values, so ordering or cutting them per worker
  // could drop groups that the global order and limit would keep.
  query.order_by.clear();
  query.limit.reset();
  query.limit_all = false;
  q.worker_sql = sql::print_statement(statement);
  return {};
}

// The names of the merged groups' columns: those the SQL engine gives its
// grouped result (group columns under their aliases), so the caller's
// HAVING, ORDER BY, LIMIT and select list then run over them.
void name_merged_columns(DistributedQuery& q, const SqlPlan& plan) {
  // A group column is renamed to the alias of a plain select item naming it; if several alias it,
  // the last one wins.
  for (const auto& g : plan.group_by) {
    std::string out = g;
    for (const auto& it : plan.items)
      if (it.kind == SelectColumn::Kind::Plain && it.name == g && it.alias) out = *it.alias;
    q.group_outputs.push_back(std::move(out));
  }
  // Aggregate columns keep their output names unless an earlier column has
  // the name (SUM(v) and AVG(v) both give "v"): the later one then carries
  // an inner name and gets its output name in the projection.
  std::vector<std::string> taken = q.group_outputs;
  for (std::size_t i = 0; i < q.items.size(); ++i) {
    auto& it = q.items[i];
    bool clash = false;
    // The comparison ignores case. With GROUP BY v and SUM(v) as output "v", item 0 clashes and is
    // carried as "__sv_out_0".
    for (const auto& t : taken) clash = clash || ascii_iequals(t, it.output);
    it.column = clash ? fmt::format("__sv_out_{}", i) : it.output;
    taken.push_back(it.column);
  }
}

// The caller's select list, HAVING, ORDER BY and LIMIT over the merged groups.
std::string finish_sql_of(const DistributedQuery& q, const SqlPlan& plan) {
  std::string select;
  if (plan.has_star) {
    select = "*";
  } else {
    // q.items holds one entry per non-plain plan item in plan order, so a running index pairs
    // them.
    std::size_t next_item = 0;
    for (const auto& it : plan.items) {
      if (!select.empty()) select += ", ";
      if (it.kind != SelectColumn::Kind::Plain) {
        const auto& m = q.items[next_item++];
        select += m.column == m.output ? quoted(m.output) : quoted(m.column) + " AS " + quoted(m.output);
        continue;
      }
      // An exact name match is tried before a case-insensitive one, so the exact group column wins
      // when several differ only in case.
      std::optional<std::size_t> gi;
      for (std::size_t g = 0; g < plan.group_by.size() && !gi; ++g)
        if (plan.group_by[g] == it.name) gi = g;
      for (std::size_t g = 0; g < plan.group_by.size() && !gi; ++g)
        if (ascii_iequals(plan.group_by[g], it.name)) gi = g;
      if (gi) select += quoted(q.group_outputs[*gi]);
      else select += quoted(it.name) + (it.alias ? " AS " + quoted(*it.alias) : "");
    }
  }
  std::string out = fmt::format("SELECT {} FROM t", select);
  // Each merged row is already one group with its final values, so the caller's HAVING becomes a
  // plain WHERE here.
  if (plan.having) out += " WHERE " + sql::print_expr(*plan.having);
  if (plan.order) out += fmt::format(" ORDER BY {}{}", quoted(plan.order->column), plan.order->descending ? " DESC" : "");
  if (plan.limit) out += fmt::format(" LIMIT {}", *plan.limit);
  return out;
}

}  // namespace

// Only the first statement is planned and run; its kind must be a query.
Result<DistributedQuery> plan_distributed(std::string_view text) {
  auto parsed = sql::parse_sql(text);
  if (!parsed) return make_error(fmt::format("SQL parse for strip: {}", parsed.error()));
  std::vector<sql::Statement> statements = std::move(parsed).value();
  if (statements.empty()) return make_error("No statement");
  if (statements.front().kind != sql::StatementKind::Query) return make_error("Only SELECT");
  // What the SQL engine refuses stays refused, before any worker is asked.
  SV_ASSIGN(SqlPlan plan, plan_sql(text));

  DistributedQuery q;
  q.caller_sql = std::string(text);
  // A query counts as aggregate when it has GROUP BY, or aggregates without *; any other query is
  // treated as a rows query.
  q.aggregate = !plan.group_by.empty() || (plan.has_aggregate && !plan.has_star);
  if (!q.aggregate) {
    SV_TRY(plan_rows_query(q, statements.front(), plan));
    return q;
  }
  // Without GROUP BY there is one merged group, so a plain column beside aggregates has no single
  // value and is refused.
  if (plan.group_by.empty())
    for (const auto& it : plan.items)
      if (it.kind == SelectColumn::Kind::Plain)
        return make_error("Cannot mix plain columns with aggregate functions without GROUP BY");
  // The order matters: name_merged_columns reads q.items, and finish_sql_of reads the names it
  // sets.
  SV_TRY(plan_worker_aggregates(q, statements.front(), plan));
  name_merged_columns(q, plan);
  q.finish_sql = finish_sql_of(q, plan);
  return q;
}

namespace {

// Used only in the mismatch error; paired_count bounds it to names that have a type.
std::string schema_text(const Schema& s) {
  std::string out;
  for (std::size_t i = 0; i < s.paired_count(); ++i)
    out += fmt::format("{}{} {}", i ? ", " : "", s.column_names[i], type_name(s.column_types[i]));
  return out;
}

// All partials as one frame, after checking that they agree on their schema.
Result<Frame> concatenate(std::vector<Frame>& partials) {
  // The partials must not be empty. The first partial's schema is the reference that all others
  // must match in names, count and types.
  Frame all;
  all.schema = partials.front().schema;
  const Schema& first = *all.schema;
  for (std::size_t p = 0; p < partials.size(); ++p) {
    const Schema& s = *partials[p].schema;
    if (s.column_names != first.column_names || s.paired_count() != first.paired_count() ||
        !std::equal(s.column_types.begin(), s.column_types.begin() + s.paired_count(), first.column_types.begin()))
      return make_error(ErrorKind::Type, fmt::format("Partial results disagree: ({}) vs ({})", schema_text(first),
                                                     schema_text(s)));
    for (auto& b : partials[p].blocks) {
      // Blocks without rows are dropped; the rest are moved out, which is why the vector is
      // cleared after.
      if (b.rows == 0) continue;
      SV_TRY(validate_block_schema(first, b));
      all.total_rows += b.rows;
      all.blocks.push_back(std::move(b));
    }
  }
  partials.clear();
  return all;
}

// One column of numbers with validity, read from any numeric column.
struct Numbers {
  std::vector<double> v;
  std::vector<uint8_t> valid;
};

// The caller admits only Int64 or Float64 columns. Int64 values are widened to double, and null
// rows keep 0 with valid set to 0.
Numbers numbers_of(const Column& c, uint64_t rows) {
  Numbers n;
  n.v.resize(rows);
  n.valid.resize(rows);
  for (uint64_t r = 0; r < rows; ++r) {
    n.valid[r] = c.is_valid(r);
    if (!n.valid[r]) continue;
    n.v[r] = c.dtype.tag == TypeTag::Int64 ? static_cast<double>(c.value_at<int64_t>(r)) : c.value_at<double>(r);
  }
  return n;
}

// Partial rows up to which the merge runs on the calling thread alone.
constexpr uint64_t kSerialMergeRows = 65536;

Result<Frame> merge_in_place(std::vector<Frame> partials, const DistributedQuery& q);

}  // namespace

// No partials yield an empty frame without columns.
Result<Frame> merge_partials(std::vector<Frame> partials, const DistributedQuery& q) {
  if (partials.empty()) return empty_frame();
  uint64_t rows = 0;
  for (const auto& p : partials) rows += p.total_rows;
  // A few thousand partial rows merge faster on this thread alone than with
  // the pool woken for them.
  if (rows <= kSerialMergeRows) {
    // Preset so that a result exists even if the lambda never assigns one.
    Result<Frame> out = make_error(ErrorKind::Internal, "merge did not run");
    run_serially([&] { out = merge_in_place(std::move(partials), q); });
    return out;
  }
  return merge_in_place(std::move(partials), q);
}

namespace {

Result<Frame> merge_in_place(std::vector<Frame> partials, const DistributedQuery& q) {
  SV_ASSIGN(Frame all, concatenate(partials));
  // Rows query: each worker already filtered, ordered and cut to the limit, so the caller's whole
  // SQL is run again to apply order and limit globally.
  if (!q.aggregate) {
    auto r = execute_sql(all, q.caller_sql);
    if (!r) return make_error(r.error_value().kind, fmt::format("Final SQL pass failed: {}", r.error()));
    return r;
  }
  const Schema& schema = *all.schema;
  // The worker query asked for exactly the group columns plus one column per partial, so any other
  // count means the answers cannot be read by position.
  if (schema.paired_count() != q.group_count + q.partials.size())
    return make_error(ErrorKind::Type, fmt::format("Partial results have {} columns, expected {}", schema.paired_count(),
                                                   q.group_count + q.partials.size()));
  // One block lets every column be indexed by the merged row number r.
  SV_ASSIGN(Block block, merge_blocks(all));
  const uint64_t rows = block.rows;
  std::vector<Numbers> part(q.partials.size());
  for (std::size_t j = 0; j < q.partials.size(); ++j) {
    const Column& c = block.columns[q.group_count + j];
    if (c.dtype.tag != TypeTag::Int64 && c.dtype.tag != TypeTag::Float64)
      return make_error(ErrorKind::Type, fmt::format("Partial column '{}' is {}", q.partials[j].name, type_name(c.dtype)));
    part[j] = numbers_of(c, rows);
  }

  // The partial rows numbered by their group columns (all rows one group
  // without GROUP BY), groups in the order of their first partial row.
  std::vector<Column> group_columns;
  // Defaults to one group with every row in it (id 0), which is the case without GROUP BY.
  Buffer<uint32_t> group_of(rows, 0);
  uint64_t groups = 1;
  if (q.group_count > 0) {
    Frame keyed;
    std::vector<SchemaField> fields;
    Block kb;
    kb.rows = rows;
    for (std::size_t g = 0; g < q.group_count; ++g) {
      // The key columns are moved out of block into a frame of their own for numbering; after this
      // only the partial columns of block are read.
      fields.push_back({fmt::format("__sv_g{}", g), block.columns[g].dtype});
      kb.columns.push_back(std::move(block.columns[g]));
      kb.column_names.push_back(fields.back().name);
    }
    keyed.schema = std::make_shared<const Schema>(schema_from_fields(std::move(fields)));
    SV_TRY(add_block(keyed, std::move(kb)));
    std::vector<std::size_t> key_cols(q.group_count);
    for (std::size_t g = 0; g < q.group_count; ++g) key_cols[g] = g;
    // Rows get group ids in first-seen order, and each group's keys are taken from its first row:
    // keys [a, b, a] give ids [0, 1, 0], first_row [0, 1] and 2 groups.
    SV_ASSIGN(KeyNumbering num, number_group_keys(keyed, key_cols));
    groups = num.first_row.size();
    group_of = std::move(num.id_of_row);
    for (std::size_t g = 0; g < q.group_count; ++g) {
      SV_ASSIGN(Column c, take_column_u32(keyed, g, num.first_row.span()));
      group_columns.push_back(std::move(c));
    }
  }

  // Every aggregate's partition states folded per group (AggState), in
  // partial row order, then finished.
  std::vector<std::string> names;
  std::vector<Column> columns;
  for (std::size_t g = 0; g < q.group_count; ++g) {
    names.push_back(q.group_outputs[g]);
    columns.push_back(std::move(group_columns[g]));
  }
  // A null partial reads as the neutral value passed: 0 for sums and std, +inf for min, -inf for
  // max.
  auto at = [&](std::size_t partial, uint64_t r, double none) {
    return part[partial].valid[r] ? part[partial].v[r] : none;
  };
  constexpr double kInf = std::numeric_limits<double>::infinity();
  for (const auto& it : q.items) {
    // A count is an Int64 of at least 0; anything else is refused, never
    // read as another count.
    const Column& counts = block.columns[q.group_count + it.count];
    if (counts.dtype.tag != TypeTag::Int64)
      return make_error(ErrorKind::Type, fmt::format("Partial column '{}' is {}, not an Int64 count",
                                                     q.partials[it.count].name, type_name(counts.dtype)));
    std::vector<AggState> st(groups);
    // Partial rows are folded in row order into their group's state; a null count skips the row.
    for (uint64_t r = 0; r < rows; ++r) {
      if (!counts.is_valid(r)) continue;
      const int64_t n = counts.value_at<int64_t>(r);
      if (n < 0)
        return make_error(ErrorKind::Type,
                          fmt::format("Partial column '{}' holds the count {}", q.partials[it.count].name, n));
      // A zero count means the worker's partition had no non-null value for this group, so it adds
      // nothing.
      if (n == 0) continue;
      AggState x;
      x.n = static_cast<uint64_t>(n);
      switch (it.kind) {
        case AggKind::Sum:
        case AggKind::Mean: x.sum = at(it.sum, r, 0.0); break;
        case AggKind::Min: x.min = at(it.min, r, kInf); break;
        case AggKind::Max: x.max = at(it.max, r, -kInf); break;
        case AggKind::Std:
          // A partition's count, sum, extremes and std are turned into one state, which fold then
          // combines with the flag set for std.
          x = AggState::of_summary(x.n, at(it.sum, r, 0.0), at(it.min, r, kInf), at(it.max, r, -kInf),
                                   at(it.std, r, 0.0));
          break;
        default: break;
      }
      st[group_of[r]].fold(x, it.kind == AggKind::Std);
    }
    names.push_back(it.column);
    columns.push_back(aggregate_state_column(std::span<const AggState>(st), it.kind));
  }
  // The frame's columns are the group outputs followed by each item's column name, the names
  // finish_sql refers to.
  SV_ASSIGN(Frame merged_groups, frame_from_block(make_block(names, std::move(columns))));
  auto r = execute_sql(merged_groups, q.finish_sql);
  if (!r) return make_error(r.error_value().kind, fmt::format("Merge SQL failed: {} (sql: {})", r.error(), q.finish_sql));
  return r;
}

// One partial result per worker asked (in parallel); a worker's failure is
// kept in its slot.
struct Answers {
  // Both vectors have one slot per entry of `which`, in the same order.
  std::vector<std::optional<Frame>> frames;
  std::vector<std::optional<Error>> errors;
};

// `which` holds indexes into addresses; slot i is the answer of addresses[which[i]].
Answers ask_workers(const std::vector<std::string>& addresses, const std::vector<std::size_t>& which,
                    const std::string& name, const std::string& worker_sql) {
  Answers a;
  a.frames.resize(which.size());
  a.errors.resize(which.size());
  for_each_worker(which.size(), [&](std::size_t i) {
    auto frame = query_worker_frame(addresses[which[i]], name, worker_sql);
    if (!frame) {
      a.errors[i] = frame.error_value();
      return;
    }
    a.frames[i] = std::move(frame).value();
  });
  return a;
}

Result<Frame> merge_answers(std::vector<std::optional<Frame>>& frames, const DistributedQuery& q) {
  std::vector<Frame> partials;
  // Missing answers and answers without rows are left out; when none remain, the result is an
  // empty frame without columns and the merge is not run.
  for (auto& f : frames)
    if (f && f->total_rows > 0) partials.push_back(std::move(*f));
  frames.clear();
  if (partials.empty()) return empty_frame();
  return merge_partials(std::move(partials), q);
}

}  // namespace

Result<Frame> run_distributed_sql(const ClusterConnection& c, const std::string& name, std::string_view sql) {
  if (c.addresses.empty()) return make_error("No workers in cluster");
  SV_ASSIGN(DistributedQuery q, plan_distributed(sql));
  std::vector<std::size_t> all(c.addresses.size());
  for (std::size_t k = 0; k < all.size(); ++k) all[k] = k;
  Answers a = ask_workers(c.addresses, all, name, q.worker_sql);
  // The first error in worker order is returned, and nothing is merged.
  for (auto& e : a.errors)
    if (e) return *e;
  return merge_answers(a.frames, q);
}

Result<Frame> run_distributed_sql_resilient(ClusterConnection& c, const std::string& name, std::string_view sql,
                                            const SqlNotes& notes) {
  // With no workers this variant returns an empty frame, not an error.
  if (c.addresses.empty()) return empty_frame();
  SV_ASSIGN(DistributedQuery q, plan_distributed(sql));
  std::vector<std::size_t> live;
  for (std::size_t k = 0; k < c.addresses.size(); ++k) {
    if (c.down[k]) {
      if (notes.skipped) notes.skipped(c.addresses[k]);
    } else {
      live.push_back(k);
    }
  }
  Answers a = ask_workers(c.addresses, live, name, q.worker_sql);
  // Each failing worker is reported and marked down; the merge then uses only the answers
  // received, so a failed worker's rows are absent from the result.
  for (std::size_t i = 0; i < live.size(); ++i) {
    if (!a.errors[i]) continue;
    if (notes.failed) notes.failed(*a.errors[i], c.addresses[live[i]]);
    c.down[live[i]] = 1;
  }
  return merge_answers(a.frames, q);
}

}  // namespace sorvan::cluster
