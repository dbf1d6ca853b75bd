/*
 * Turns SQL text into a SqlPlan: parses it, checks that the first statement is a single-table
 * SELECT this engine can run, and records its projection, grouping, single ordering key and limit.
 * read_select_item sorts each projection item into a plain column, COUNT(*) or a one-column
 * aggregate, and read_limit validates LIMIT. Unsupported clauses fail with a message instead of
 * being dropped. The plan owns the parsed statements, and its where and having fields point into
 * them.
 */
#include "engine/sql/bind.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "engine/frame/column_view.h"
#include "engine/sql/parser/lexer.h"
#include "engine/sql/parser/parser.h"
#include "engine/sql/parser/printer.h"

namespace sorvan {

using sql::Expr;
using sql::ExprKind;

namespace sql {

std::optional<std::size_t> find_column_ci(const Schema& schema, std::string_view name) {
  return find_column(schema, name, NameMatch::ExactThenAnyCase);
}

const Expr& strip_nested(const Expr& e) {
  const Expr* p = &e;
  while (p->kind == ExprKind::Nested) p = p->args[0].get();
  return *p;
}

std::optional<std::string> column_ref(const Expr& e0) {
  const Expr& e = strip_nested(e0);
  // For a qualified name such as t.a only the last part, a, is returned; the qualifier is dropped.
  if (e.kind == ExprKind::Identifier || e.kind == ExprKind::CompoundIdentifier) return e.idents.back().value;
  return std::nullopt;
}

}  // namespace sql

namespace {

using sql::column_ref;
using sql::strip_nested;

// The SQL aggregate names: those of parse_agg_kind plus STDEV.
std::optional<AggKind> agg_kind_of(std::string_view upper) {
  // STDEV is mapped to Std before parse_agg_kind is consulted.
  if (upper == "STDEV") return AggKind::Std;
  AggKind k = parse_agg_kind(upper);
  if (k == AggKind::Unknown) return std::nullopt;
  return k;
}

Result<SelectColumn> read_select_item(const sql::SelectItem& item) {
  SelectColumn c;
  // Any item that is not an expression (a wildcard form) becomes the plain column "*".
  if (item.kind != sql::SelectItem::Kind::Expr) {
    c.name = "*";
    return c;
  }
  const Expr& e = strip_nested(*item.expr);
  std::optional<std::string> alias;
  if (item.alias) alias = item.alias->value;
  // A bare or qualified column reference becomes a Plain item keeping its alias.
  if (auto name = column_ref(e)) {
    c.name = *name;
    c.alias = alias;
    return c;
  }
  if (e.kind != ExprKind::Function)
    return make_error(fmt::format("Unsupported SELECT expression: {}", sql::print_expr(*item.expr)));
  const std::string fname = sql::upper_ascii(e.idents.back().value);
  auto kind = agg_kind_of(fname);
  if (!kind) return make_error(fmt::format("Unsupported aggregate function: {}", fname));
  if (e.distinct) return make_error(fmt::format("{}(DISTINCT ...) is not supported", fname));
  if (e.filter) return make_error(fmt::format("{} with FILTER is not supported", fname));
  if (e.over_text) return make_error(fmt::format("{} with OVER (window functions) is not supported", fname));
  // COUNT(*) is named by its alias or else "count".
  if (*kind == AggKind::Count && e.args.size() == 1 && e.args[0]->kind == ExprKind::Wildcard) {
    c.kind = SelectColumn::Kind::CountStar;
    c.name = alias.value_or("count");
    c.agg = AggKind::Count;
    return c;
  }
  // The first argument must be a bare identifier after removing parentheses, so SUM() and SUM(1)
  // fail here, and a qualified t.a is refused too; SUM(a, b) fails on the next check.
  if (e.args.empty() || strip_nested(*e.args[0]).kind != ExprKind::Identifier)
    return make_error(fmt::format("{} requires a column argument", fname));
  if (e.args.size() > 1) return make_error(fmt::format("{} takes exactly one column argument", fname));
  c.kind = SelectColumn::Kind::Aggregate;
  // A plain identifier has one part; without an alias the output keeps the column's name, so
  // SUM(x) is named x.
  c.column = strip_nested(*e.args[0]).idents[0].value;
  c.name = alias.value_or(c.column);
  c.agg = *kind;
  return c;
}

// A LIMIT value: a whole number of decimal digits that fits 64 bits.
Result<uint64_t> read_limit(const Expr& e0) {
  const Expr& e = strip_nested(e0);
  if (e.kind == ExprKind::Number) {
    const std::string& t = e.text;
    // Only plain digits pass: "10" gives 10, while "1e3", "-1", "1.0" and anything above 2^64-1
    // fail.
    bool digits = !t.empty() && std::all_of(t.begin(), t.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
    uint64_t v = 0;
    if (digits) {
      auto r = std::from_chars(t.data(), t.data() + t.size(), v);
      if (r.ec == std::errc() && r.ptr == t.data() + t.size()) return v;
    }
  }
  return make_error(fmt::format("LIMIT must be a whole number from 0 to {}, got {}",
                                std::numeric_limits<uint64_t>::max(), sql::print_expr(e0)));
}

}  // namespace

Result<SqlPlan> plan_sql(std::string_view text) {
  SqlPlan plan;
  {
    auto parsed = sql::parse_sql(text);
    if (!parsed.ok()) return make_error(fmt::format("SQL parse error: {}", parsed.error()));
    plan.statements = std::move(parsed).value();
  }
  // Only the first statement is planned; any later ones stay in plan.statements unchecked.
  if (plan.statements.empty()) return make_error("No SQL statement found");
  const sql::Statement& st = plan.statements.front();
  if (st.kind != sql::StatementKind::Query) return make_error("Only SELECT queries are supported");
  const sql::Query& q = *st.query;
  if (q.body->kind != sql::SetKind::Select) return make_error("Only simple SELECT statements are supported");
  const sql::Select& s = *q.body->select;

  // Clauses this engine does not execute are refused rather than ignored.
  if (!q.with.empty()) return make_error("WITH clauses are not supported");
  if (s.distinct) return make_error("SELECT DISTINCT is not supported");
  if (s.from.size() > 1) return make_error("FROM supports a single table; several tables are not supported");
  if (!s.from.empty()) {
    if (!s.from[0].joins.empty()) return make_error(fmt::format("{} is not supported", s.from[0].joins[0].op));
    if (s.from[0].relation.derived) return make_error("Subqueries in FROM are not supported");
  }
  if (q.offset || q.limit_offset_first) return make_error("OFFSET is not supported");
  if (q.has_fetch) return make_error("FETCH is not supported");

  for (const auto& item : s.projection) {
    SV_ASSIGN(SelectColumn c, read_select_item(item));
    // has_star marks a * item; any COUNT(*) or aggregate item sets has_aggregate.
    if (c.kind == SelectColumn::Kind::Plain && c.name == "*") plan.has_star = true;
    if (c.kind != SelectColumn::Kind::Plain) plan.has_aggregate = true;
    plan.items.push_back(std::move(c));
  }

  // GROUP BY ALL groups by every plain named item in SELECT order, using column names, not
  // aliases.
  if (s.group_by_all) {
    for (const auto& c : plan.items)
      if (c.kind == SelectColumn::Kind::Plain && c.name != "*") plan.group_by.push_back(c.name);
  } else {
    for (const auto& g : s.group_by) {
      // Each key must be a column reference, so GROUP BY 1 or an expression is refused.
      auto name = column_ref(*g);
      if (!name)
        return make_error(fmt::format("GROUP BY supports column names only, not positions or expressions: {}",
                                      sql::print_expr(*g)));
      plan.group_by.push_back(*name);
    }
  }

  if (q.order_by.size() > 1) return make_error("ORDER BY supports a single key; further keys are not supported");
  if (!q.order_by.empty()) {
    const auto& o = q.order_by.front();
    auto name = column_ref(*o.expr);
    if (!name)
      return make_error(fmt::format("ORDER BY supports column names only, not positions or expressions: {}",
                                    sql::print_expr(*o.expr)));
    if (o.nulls_first) return make_error("ORDER BY ... NULLS FIRST/LAST is not supported");
    // Descending only when DESC is written; no direction or ASC means ascending.
    plan.order = OrderKey{*name, o.asc.has_value() && !*o.asc};
  }
  if (q.limit) {
    SV_ASSIGN(uint64_t lim, read_limit(*q.limit));
    plan.limit = lim;
  }
  // Raw pointers into the statement owned by plan.statements; null when the clause is absent.
  plan.where = s.where.get();
  plan.having = s.having.get();
  return plan;
}

}  // namespace sorvan
