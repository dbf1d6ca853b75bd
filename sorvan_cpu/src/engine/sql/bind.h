// Name resolution and planning: reads the first statement of an SQL text into
// a plan (select items, WHERE, GROUP BY, HAVING, one ORDER BY key, LIMIT).
// Every check that does not need the frame happens here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/result.h"
#include "engine/compute/aggkind.h"
#include "engine/frame/frame.h"
#include "engine/sql/parser/ast.h"

namespace sorvan {

// One select-list item.
struct SelectColumn {
  enum class Kind : uint8_t { Plain, Aggregate, CountStar };
  Kind kind = Kind::Plain;
  std::string name;                  // Plain: the column ("*" for every column); else the output name
  std::optional<std::string> alias;  // Plain only
  std::string column;                // Aggregate: the aggregated column
  AggKind agg = AggKind::Count;
};

struct OrderKey {
  std::string column;
  bool descending = false;
};

struct SqlPlan {
  std::vector<sql::Statement> statements;  // owns the syntax tree the pointers below refer to
  std::vector<SelectColumn> items;
  std::vector<std::string> group_by;
  const sql::Expr* where = nullptr;
  const sql::Expr* having = nullptr;
  std::optional<OrderKey> order;
  std::optional<uint64_t> limit;
  bool has_star = false;
  bool has_aggregate = false;
};

// Parses the text and reads its first statement into a plan.
Result<SqlPlan> plan_sql(std::string_view sql);

namespace sql {

// Schema index of a column: the exact name first, else the first ASCII
// case-insensitive match.
std::optional<std::size_t> find_column_ci(const Schema& schema, std::string_view name);

// The expression inside any number of parentheses.
const Expr& strip_nested(const Expr& e);

// The column a reference names: a plain identifier, or the last part of a
// dotted one (inside any parentheses); nullopt for anything else.
std::optional<std::string> column_ref(const Expr& e);

}  // namespace sql
}  // namespace sorvan
