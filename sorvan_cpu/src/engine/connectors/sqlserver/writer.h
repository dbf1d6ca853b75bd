// Writing a frame into an existing SQL Server table as T-SQL text: batches of
// at most 500 rows, each one INSERT ... VALUES statement (or, in mode
// "upsert" with key columns, one MERGE), all of one call inside one
// transaction that is rolled back when any batch fails. Names are
// bracket-quoted; a NULL cell is NULL; decimals are exact.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/base/result.h"
#include "engine/connectors/sql_names.h"
#include "engine/frame/vastablock.h"

namespace sorvan::mssql {

inline constexpr uint64_t kWriteBatchRows = 500;

// The literal of one cell, appended to `out`. InvalidInput for a date or
// timestamp outside the calendar's years.
Status append_sqlserver_literal(std::string& out, const Column& c, uint64_t row);

// The statement of one batch (rows [start, end) of the block) into `out`,
// which is cleared first. `table` and the names are already quoted.
struct WriteStatementParts {
  std::string table;                     // quoted table
  std::vector<std::string> columns;      // quoted column names
  std::vector<std::string> keys;         // quoted key names (empty: INSERT)
  std::vector<bool> updated;             // per column: not a key (MERGE's update list)
};
Status build_write_statement(std::string& out, const WriteStatementParts& parts, const VastaBlock& block,
                             uint64_t start, uint64_t end);

// Quotes the table and names; keys are used only for mode exactly "upsert".
Result<WriteStatementParts> write_statement_parts(const std::string& table, const std::vector<std::string>& names,
                                                  const std::string& mode, const std::vector<std::string>& keys);

// Connects, then writes every row and returns the row count. Errors: the
// connection's texts; "MSSQL write failed: {}" (names, transaction start or
// commit); "MSSQL write failed (rows {}..{}): {}" for a batch (rows counted
// within the block); "MSSQL result drain failed: {}" when a batch's answer
// cannot be read.
Result<uint64_t> sqlserver_write_frame(const Frame& frame, const std::string& connection_string,
                                       const std::string& table, const std::string& mode,
                                       const std::vector<std::string>& keys);

// The key-column text (parse_sql_name_list).
inline std::vector<std::string> parse_sqlserver_keys(const std::string& json_text) {
  return parse_sql_name_list(json_text);
}

}  // namespace sorvan::mssql
