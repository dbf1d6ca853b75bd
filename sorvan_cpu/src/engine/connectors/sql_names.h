// Quoted SQL names shared by the database connectors: one identifier between
// the dialect's quote marks (an inner mark doubled), a dotted table argument
// quoted part by part, and lists of names; and the few other texts the SQL
// connectors share (double-quoted values, client messages on one line).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/quote.h"
#include "engine/base/result.h"

namespace sorvan {

struct SqlQuoting {
  char mark;                      // '"' (PostgreSQL) or '`' (MySQL)
  bool allow_empty;               // whether "" may be quoted as a name
  std::size_t max_parts;          // parts of a table argument: 1 to 3
  std::string_view unterminated;  // the fault text of an open quoted part
  char close = 0;                 // the closing mark when it differs from `mark`
  char closing() const { return close ? close : mark; }
};

inline constexpr SqlQuoting kDoubleQuoted{'"', true, 3, "unterminated quote"};
inline constexpr SqlQuoting kBacktickQuoted{'`', false, 2, "unterminated backtick"};
// SQL Server: [name], an inner ']' doubled; server.database.schema.table at most.
inline constexpr SqlQuoting kBracketQuoted{'[', false, 4, "unterminated bracket", ']'};

// A name between the marks, inner closing marks doubled. A name holding a NUL byte or
// invalid UTF-8 (or empty, where not allowed) is InvalidInput.
Result<std::string> quote_sql_identifier(const SqlQuoting& q, std::string_view name);

// A table argument split at dots into at most q.max_parts parts (one at
// least), unquoted; a part already written between marks keeps its text (a
// doubled mark standing for one) and may contain dots. Each part must be a
// name quote_sql_identifier accepts. Faults are InvalidInput:
// "Invalid table name '{table}': {why}".
Result<std::vector<std::string>> split_sql_table_name(const SqlQuoting& q, std::string_view table);

// The parts of split_sql_table_name, each quoted, joined by dots; the same
// faults.
Result<std::string> quote_sql_table_name(const SqlQuoting& q, std::string_view table);

// Quoted names joined by ", ".
Result<std::string> quote_sql_identifier_list(const SqlQuoting& q, std::span<const std::string> names);

// The column names of a host's key or conflict list: a JSON array of
// strings; any other text (not JSON, not an array, an item not a string) is
// an empty list.
std::vector<std::string> parse_sql_name_list(const std::string& json_text);

// A client library's message on one line: whitespace runs (spaces, tabs,
// line breaks) folded into single spaces, trimmed at both ends.
std::string one_line(std::string_view text);

}  // namespace sorvan
