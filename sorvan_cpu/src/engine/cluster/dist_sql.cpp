#include "engine/cluster/dist_sql.h"

#include <cmath>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "engine/base/ascii.h"
#include "engine/cluster/coordinator.h"
#include "engine/compute/groupby.h"
#include "engine/sql/bind.h"
#include "engine/sql/execute.h"
#include "engine/sql/parser/parser.h"
#include "engine/sql/parser/printer.h"

namespace sorvan::cluster {

namespace {

std::string quoted(const std::string& name) { return sql::print_ident(sql::Ident{name, '"'}); }

Result<sql::ExprPtr> expr_of(const std::string& text) {
  auto e = sql::parse_expression(text);
  if (!e) return make_error(ErrorKind::Internal, fmt::format("worker query: {}", e.error()));
  return std::move(e).value();
}

sql::SelectItem item_of(sql::ExprPtr e, std::optional<std::string> alias) {
  sql::SelectItem it;
  it.kind = sql::SelectItem::Kind::Expr;
  it.expr = std::move(e);
  if (alias) it.alias = sql::Ident{*alias, '"'};
  return it;
}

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
  sql::Query& query = *statement.query;
  sql::Select& sel = *query.body->select;
  sel.projection.clear();
  sql::SelectItem star;
  star.kind = sql::SelectItem::Kind::Wildcard;
  sel.projection.push_back(std::move(star));
  if (plan.order && !query.order_by.empty()) {
    for (const auto& it : plan.items)
      if (it.kind == SelectColumn::Kind::Plain && it.alias && *it.alias == plan.order->column) {
        SV_ASSIGN(query.order_by.front().expr, expr_of(quoted(it.name)));
        break;
      }
  }
  q.worker_sql = sql::print_statement(statement);
  return {};
}

// The worker query of an aggregate query: the group columns, then the
// partials of each aggregate, without HAVING, ORDER BY and LIMIT; and how
// each aggregate is rebuilt from the partials.
Status plan_worker_aggregates(DistributedQuery& q, sql::Statement& statement, const SqlPlan& plan) {
  sql::Query& query = *statement.query;
  sql::Select& sel = *query.body->select;
  std::vector<sql::SelectItem> projection;
  for (const auto& g : plan.group_by) {
    SV_ASSIGN(auto e, expr_of(quoted(g)));
    projection.push_back(item_of(std::move(e), std::nullopt));
  }
  q.group_count = plan.group_by.size();
  // One partial per distinct aggregate call: SUM(v) next to AVG(v) asks the
  // workers for COUNT(v) and SUM(v) once.
  std::map<std::string, std::size_t> partial_of;
  auto add_partial = [&](std::size_t item, const char* tag, AggKind fn, const std::string& arg,
                         AggKind merge) -> Result<std::size_t> {
    std::string call = fmt::format("{}({})", agg_sql_name(fn), arg);
    if (auto it = partial_of.find(call); it != partial_of.end()) return it->second;
    std::string name = fmt::format("__sv_{}_{}", item, tag);
    SV_ASSIGN(auto e, expr_of(call));
    projection.push_back(item_of(std::move(e), name));
    q.partials.push_back({std::move(name), merge});
    partial_of.emplace(std::move(call), q.partials.size() - 1);
    return q.partials.size() - 1;
  };
  for (std::size_t i = 0; i < plan.items.size(); ++i) {
    const SelectColumn& it = plan.items[i];
    if (it.kind == SelectColumn::Kind::Plain) continue;
    DistributedQuery::Item m;
    m.output = it.name;
    if (it.kind == SelectColumn::Kind::CountStar) {
      m.kind = AggKind::Count;
      SV_ASSIGN(m.count, add_partial(i, "n", AggKind::Count, "*", AggKind::Sum));
      q.items.push_back(std::move(m));
      continue;
    }
    const std::string arg = quoted(it.column);
    m.kind = it.agg;
    SV_ASSIGN(m.count, add_partial(i, "c", AggKind::Count, arg, AggKind::Sum));
    switch (it.agg) {
      case AggKind::Count: break;
      case AggKind::Sum:
      case AggKind::Mean: {
        SV_ASSIGN(m.sum, add_partial(i, "s", AggKind::Sum, arg, AggKind::Sum));
        break;
      }
      case AggKind::Min:
      case AggKind::Max: {
        SV_ASSIGN(m.extreme, add_partial(i, "m", it.agg, arg, it.agg));
        break;
      }
      case AggKind::Std: {
        SV_ASSIGN(m.sum, add_partial(i, "s", AggKind::Sum, arg, AggKind::Sum));
        SV_ASSIGN(m.std, add_partial(i, "d", AggKind::Std, arg, AggKind::Sum));
        break;
      }
      case AggKind::Unknown:
        return make_error(fmt::format("Aggregate of '{}' has no exact merge", it.column));
    }
    q.items.push_back(std::move(m));
  }
  sel.projection = std::move(projection);
  sel.having.reset();
  if (sel.group_by_all) {
    sel.group_by_all = false;
    sel.group_by.clear();
    for (const auto& g : plan.group_by) {
      SV_ASSIGN(auto e, expr_of(quoted(g)));
      sel.group_by.push_back(std::move(e));
    }
  }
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
    std::size_t next_item = 0;
    for (const auto& it : plan.items) {
      if (!select.empty()) select += ", ";
      if (it.kind != SelectColumn::Kind::Plain) {
        const auto& m = q.items[next_item++];
        select += m.column == m.output ? quoted(m.output) : quoted(m.column) + " AS " + quoted(m.output);
        continue;
      }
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
  if (plan.having) out += " WHERE " + sql::print_expr(*plan.having);
  if (plan.order) out += fmt::format(" ORDER BY {}{}", quoted(plan.order->column), plan.order->descending ? " DESC" : "");
  if (plan.limit) out += fmt::format(" LIMIT {}", *plan.limit);
  return out;
}

}  // namespace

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
  q.aggregate = !plan.group_by.empty() || (plan.has_aggregate && !plan.has_star);
  if (!q.aggregate) {
    SV_TRY(plan_rows_query(q, statements.front(), plan));
    return q;
  }
  if (plan.group_by.empty())
    for (const auto& it : plan.items)
      if (it.kind == SelectColumn::Kind::Plain)
        return make_error("Cannot mix plain columns with aggregate functions without GROUP BY");
  SV_TRY(plan_worker_aggregates(q, statements.front(), plan));
  name_merged_columns(q, plan);
  q.finish_sql = finish_sql_of(q, plan);
  return q;
}

namespace {

std::string schema_text(const Schema& s) {
  std::string out;
  for (std::size_t i = 0; i < s.paired_count(); ++i)
    out += fmt::format("{}{} {}", i ? ", " : "", s.column_names[i], type_name(s.column_types[i]));
  return out;
}

// All partials as one frame, after checking that they agree on their schema.
Result<Frame> concatenate(std::vector<Frame>& partials) {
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

// The sum of squares of a partition: (n - 1) * std^2 + sum^2 / n.
Numbers squares_of(const Numbers& sum, const Numbers& count, const Numbers& std) {
  Numbers q;
  const std::size_t rows = sum.v.size();
  q.v.assign(rows, 0.0);
  q.valid.assign(rows, 1);
  for (std::size_t r = 0; r < rows; ++r) {
    const double n = count.valid[r] ? count.v[r] : 0.0;
    if (n <= 0) continue;
    const double s = sum.valid[r] ? sum.v[r] : 0.0;
    const double d = std.valid[r] && n > 1 && !std::isnan(std.v[r]) ? std.v[r] : 0.0;
    q.v[r] = (n - 1) * d * d + s * s / n;
  }
  return q;
}

Column f64_column(const Numbers& n) {
  Column c = make_f64_column(n.v);
  bool all = true;
  for (uint8_t b : n.valid) all &= b != 0;
  if (!all) {
    c.validity.emplace(n.valid.size());
    for (std::size_t i = 0; i < n.valid.size(); ++i) (*c.validity)[i] = n.valid[i];
  }
  return c;
}

// Partial rows up to which the merge runs on the calling thread alone.
constexpr uint64_t kSerialMergeRows = 65536;

Result<Frame> merge_in_place(std::vector<Frame> partials, const DistributedQuery& q);

}  // namespace

Result<Frame> merge_partials(std::vector<Frame> partials, const DistributedQuery& q) {
  if (partials.empty()) return empty_frame();
  uint64_t rows = 0;
  for (const auto& p : partials) rows += p.total_rows;
  // A few thousand partial rows merge faster on this thread alone than with
  // the pool woken for them.
  if (rows <= kSerialMergeRows) {
    Result<Frame> out = make_error(ErrorKind::Internal, "merge did not run");
    run_serially([&] { out = merge_in_place(std::move(partials), q); });
    return out;
  }
  return merge_in_place(std::move(partials), q);
}

namespace {

Result<Frame> merge_in_place(std::vector<Frame> partials, const DistributedQuery& q) {
  SV_ASSIGN(Frame all, concatenate(partials));
  if (!q.aggregate) {
    auto r = execute_sql(all, q.caller_sql);
    if (!r) return make_error(r.error_value().kind, fmt::format("Final SQL pass failed: {}", r.error()));
    return r;
  }
  const Schema& schema = *all.schema;
  if (schema.paired_count() != q.group_count + q.partials.size())
    return make_error(ErrorKind::Type, fmt::format("Partial results have {} columns, expected {}", schema.paired_count(),
                                                   q.group_count + q.partials.size()));
  SV_ASSIGN(Block block, merge_blocks(all));
  const uint64_t rows = block.rows;

  // Per partial: its merged value for every group (the sum of squares is
  // derived per partition first, then summed).
  std::vector<Numbers> part(q.partials.size());
  for (std::size_t j = 0; j < q.partials.size(); ++j) {
    const Column& c = block.columns[q.group_count + j];
    if (c.dtype.tag != TypeTag::Int64 && c.dtype.tag != TypeTag::Float64)
      return make_error(ErrorKind::Type, fmt::format("Partial column '{}' is {}", q.partials[j].name, type_name(c.dtype)));
    part[j] = numbers_of(c, rows);
  }
  std::vector<std::optional<Numbers>> squares(q.items.size());
  for (std::size_t i = 0; i < q.items.size(); ++i)
    if (q.items[i].kind == AggKind::Std)
      squares[i] = squares_of(part[q.items[i].sum], part[q.items[i].count], part[q.items[i].std]);

  std::vector<Column> group_columns;
  std::vector<Numbers> merged(q.partials.size());
  std::vector<std::optional<Numbers>> merged_squares(q.items.size());
  uint64_t groups = 1;
  if (q.group_count == 0) {
    auto reduce = [&](const Numbers& n, AggKind how) {
      Numbers out;
      out.v.assign(1, 0.0);
      out.valid.assign(1, 0);
      for (std::size_t r = 0; r < n.v.size(); ++r) {
        if (!n.valid[r]) continue;
        const double x = n.v[r];
        if (!out.valid[0]) out.v[0] = x;
        else if (how == AggKind::Sum) out.v[0] += x;
        else if (how == AggKind::Min ? x < out.v[0] : x > out.v[0]) out.v[0] = x;
        out.valid[0] = 1;
      }
      return out;
    };
    for (std::size_t j = 0; j < q.partials.size(); ++j) merged[j] = reduce(part[j], q.partials[j].merge);
    for (std::size_t i = 0; i < q.items.size(); ++i)
      if (squares[i]) merged_squares[i] = reduce(*squares[i], AggKind::Sum);
  } else {
    // The engine's hash group-by over the partial rows.
    Block in;
    in.rows = rows;
    std::vector<std::string> keys;
    std::vector<AggSpec> specs;
    for (std::size_t g = 0; g < q.group_count; ++g) {
      in.columns.push_back(std::move(block.columns[g]));
      in.column_names.push_back(fmt::format("__sv_g{}", g));
      keys.push_back(in.column_names.back());
    }
    auto add = [&](const Numbers& n, AggKind how) {
      in.columns.push_back(f64_column(n));
      in.column_names.push_back(fmt::format("__sv_v{}", specs.size()));
      specs.push_back({in.column_names.back(), how, /*skip_null=*/true});
    };
    for (std::size_t j = 0; j < q.partials.size(); ++j) add(part[j], q.partials[j].merge);
    for (std::size_t i = 0; i < q.items.size(); ++i)
      if (squares[i]) add(*squares[i], AggKind::Sum);
    if (specs.empty()) specs.push_back({keys[0], AggKind::Count, false});
    Frame input;
    std::vector<SchemaField> fields;
    for (std::size_t k = 0; k < in.columns.size(); ++k) fields.push_back({in.column_names[k], in.columns[k].dtype});
    input.schema = std::make_shared<const Schema>(schema_from_fields(std::move(fields)));
    SV_TRY(add_block(input, std::move(in)));
    SV_ASSIGN(Frame grouped, group_by_aggregate(input, keys, specs));
    SV_ASSIGN(Block gb, merge_blocks(grouped));
    groups = gb.rows;
    if (gb.columns.size() != q.group_count + specs.size()) return make_error(ErrorKind::Internal, "merge: unexpected group shape");
    for (std::size_t g = 0; g < q.group_count; ++g) group_columns.push_back(std::move(gb.columns[g]));
    std::size_t s = q.group_count;
    for (std::size_t j = 0; j < q.partials.size(); ++j) merged[j] = numbers_of(gb.columns[s++], groups);
    for (std::size_t i = 0; i < q.items.size(); ++i)
      if (squares[i]) merged_squares[i] = numbers_of(gb.columns[s++], groups);
  }

  // The final value of every aggregate per group.
  std::vector<std::string> names;
  std::vector<Column> columns;
  for (std::size_t g = 0; g < q.group_count; ++g) {
    names.push_back(q.group_outputs[g]);
    columns.push_back(std::move(group_columns[g]));
  }
  for (std::size_t i = 0; i < q.items.size(); ++i) {
    const auto& it = q.items[i];
    const Numbers& count = merged[it.count];
    names.push_back(it.column);
    if (it.kind == AggKind::Count) {
      std::vector<int64_t> v(groups);
      for (uint64_t r = 0; r < groups; ++r) v[r] = count.valid[r] ? static_cast<int64_t>(std::llround(count.v[r])) : 0;
      columns.push_back(make_i64_column(v));
      continue;
    }
    Numbers out;
    out.v.assign(groups, 0.0);
    out.valid.assign(groups, 0);
    for (uint64_t r = 0; r < groups; ++r) {
      const double n = count.valid[r] ? count.v[r] : 0.0;
      if (n <= 0) continue;
      out.valid[r] = 1;
      switch (it.kind) {
        case AggKind::Sum: out.v[r] = merged[it.sum].v[r]; break;
        case AggKind::Mean: out.v[r] = merged[it.sum].v[r] / n; break;
        case AggKind::Min:
        case AggKind::Max: out.v[r] = merged[it.extreme].v[r]; break;
        case AggKind::Std: {
          if (n <= 1) break;
          const double s = merged[it.sum].v[r];
          const double m2 = std::max(0.0, merged_squares[i]->v[r] - s * s / n);
          out.v[r] = std::sqrt(m2 / (n - 1));
          break;
        }
        default: break;
      }
    }
    columns.push_back(f64_column(out));
  }
  SV_ASSIGN(Frame merged_groups, frame_from_block(make_block(names, std::move(columns))));
  auto r = execute_sql(merged_groups, q.finish_sql);
  if (!r) return make_error(r.error_value().kind, fmt::format("Merge SQL failed: {} (sql: {})", r.error(), q.finish_sql));
  return r;
}

// One partial result per worker asked (in parallel); a worker's failure is
// kept in its slot.
struct Answers {
  std::vector<std::optional<Frame>> frames;
  std::vector<std::optional<Error>> errors;
};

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
  for (auto& e : a.errors)
    if (e) return *e;
  return merge_answers(a.frames, q);
}

Result<Frame> run_distributed_sql_resilient(ClusterConnection& c, const std::string& name, std::string_view sql,
                                            const SqlNotes& notes) {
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
  for (std::size_t i = 0; i < live.size(); ++i) {
    if (!a.errors[i]) continue;
    if (notes.failed) notes.failed(*a.errors[i], c.addresses[live[i]]);
    c.down[live[i]] = 1;
  }
  return merge_answers(a.frames, q);
}

}  // namespace sorvan::cluster
