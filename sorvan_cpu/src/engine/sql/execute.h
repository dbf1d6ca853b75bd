// SQL SELECT over one in-memory frame.
//
// execute_sql parses the text (engine/sql/parser), reads the single SELECT into
// a plan (select items, WHERE, GROUP BY, HAVING, one ORDER BY key, LIMIT),
// and runs it: WHERE and HAVING become row masks, aggregates run over the
// column buffers (globally) or through the hash group-by (grouped), then the
// result is ordered, cut to the limit and projected under its aliases.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/compute/aggkind.h"
#include "engine/base/result.h"
#include "engine/frame/vastablock.h"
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

// Parses the text and reads its first statement into a plan; every check that
// does not need the frame happens here.
Result<SqlPlan> plan_sql(std::string_view sql);

// Runs one SELECT over the frame (only read) and returns a new frame.
Result<Frame> execute_sql(const Frame& frame, std::string_view sql);
// Runs an already read plan.
Result<Frame> execute_plan(const Frame& frame, const SqlPlan& plan);

// --- steps, exposed for the other query paths and for tests -----------------

// Row mask of a condition over the whole frame: one byte per row, 1 where the
// condition holds, 0 where it fails or is unknown (a NULL operand). The
// evaluation itself is three-valued, so NOT of an unknown stays unknown.
// Filter with filter_frame (engine/compute/compare.h).
Result<std::vector<uint8_t>> eval_where_mask(const Frame& frame, const sql::Expr& cond);
// Full copy of every block; shares the schema.
Frame clone_frame(const Frame& frame);
// The first k rows ordered by the column (the typed keys of sort_frame), by a
// bounded heap: once k rows are held only a strictly smaller key enters,
// evicting the largest (among equal largest keys, the lowest row).
Result<std::vector<uint64_t>> top_n_indices(const Frame& frame, std::string_view column, bool descending,
                                            uint64_t k);
// LIKE with '%' as the only wildcard (letter case matters).
bool like_match(std::string_view text, std::string_view pattern);
// Schema index of a column: the exact name first, else the first ASCII
// case-insensitive match.
std::optional<std::size_t> find_column_ci(const VastaSchema& schema, std::string_view name);

}  // namespace sorvan
