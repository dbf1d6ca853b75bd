// What the writers ask the server's catalogue (information_schema) about
// their target before sending a row: whether the table can roll back (a view
// answered by the tables under it), and the SQL type of each column, which
// decides which values it would store changed (see value_fit.h).
//
// Lookups never fail the write: a catalogue that does not answer (missing
// privileges, an old server) leaves the table "not known to roll back" and
// its columns unchecked; the server's own errors and warnings still apply.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorvan::mysql {

class Connection;

// A text literal that needs no escaping whatever the session's mode.
std::string catalogue_literal(std::string_view s);

// What the server's catalogue says of a table.
struct TableEngine {
  bool rolls_back = false;  // every table the name stands for has an engine with transactions
  std::string engine;       // its engine ("MyISAM"; the first without transactions where they differ);
                            // empty when the server does not say (a temporary table, no such table,
                            // no catalogue, a view whose tables cannot be found)
};
// Looks the table (the writer's table argument, database.table or table of
// the session's database) up in information_schema. A view stands for the
// tables its definition names, views under it followed a few levels down: it
// rolls back when every one of them does.
TableEngine table_engine(const Connection& conn, const std::string& table);

// The (database, table) pairs a stored view definition names: every chain of
// two or more backtick-quoted identifiers joined by dots gives its first two
// (`db`.`t`.`c` and `db`.`t` both give db, t); quoted strings are skipped.
// Pairs that are not tables (an alias and a column) are looked up and not
// found, which is harmless. At most `limit` distinct pairs.
std::vector<std::pair<std::string, std::string>> view_table_names(std::string_view definition, std::size_t limit);

// One column as information_schema.COLUMNS describes it.
struct CatalogueColumn {
  std::string name;
  std::string data_type;    // "int", "decimal", "datetime" ...
  std::string column_type;  // "int(11)", "decimal(5,1)", "datetime(3)" ...
  unsigned scale = 0;       // NUMERIC_SCALE (0 when NULL)
  unsigned fsp = 0;         // DATETIME_PRECISION (0 when NULL)
};
// The columns of the table (or view); empty when the catalogue does not say
// or the name matches tables that differ only in letter case.
std::vector<CatalogueColumn> table_columns(const Connection& conn, const std::string& table);

}  // namespace sorvan::mysql
