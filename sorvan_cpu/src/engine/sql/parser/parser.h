// Recursive-descent SQL parser over the tokens of lexer.h.
//
// SELECT queries are parsed in full (WITH, set operations, VALUES, joins,
// WHERE, GROUP BY, HAVING, ORDER BY, LIMIT, OFFSET, FETCH and a complete
// expression grammar). Other statements are recognised by their leading
// keyword and skipped to the next ';' so that each kind can be reported by
// name. Nesting deeper than kMaxSqlDepth is refused with an error.
#pragma once

#include <string_view>
#include <vector>

#include "engine/base/result.h"
#include "engine/sql/parser/ast.h"

namespace sorvan::sql {

// Every statement of the text, in order. Empty statements (";;") are skipped,
// so an empty list means the text held no statement at all.
Result<std::vector<Statement>> parse_sql(std::string_view sql);

// One expression and nothing after it.
Result<ExprPtr> parse_expression(std::string_view sql);

}  // namespace sorvan::sql
