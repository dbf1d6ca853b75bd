// Writing a frame into an existing SQL Server table as T-SQL text: batches of
// at most 500 rows, each one INSERT ... VALUES statement (or, in mode "upsert" with key columns, one
// MERGE), all of one call inside one transaction that is rolled back when
// any batch fails. Each batch's request is rendered on up to two threads while
// the batches before it travel and run; the renderers hand over runs of
// consecutive batches (batches_per_run). Names are
// bracket-quoted; a NULL cell is NULL; decimals are exact; timestamps are
// typed datetime2(6) values, which every date/time column type takes. A
// frame holding NaN or an infinity (SQL Server's float has neither) is
// refused before anything is sent.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/base/result.h"
#include "engine/frame/frame.h"

namespace sorvan::mssql {

inline constexpr uint64_t kWriteBatchRows = 500;
// About how many bytes of requests the renderers hand over at once.
inline constexpr uint64_t kRenderedRunBytes = 1 << 20;

// How many consecutive batches are rendered and handed over together: about
// kRenderedRunBytes of UTF-16 text by the frame's estimated row size, 1 to 8.
std::size_t batches_per_run(const Frame& frame);

// The literal of one cell, appended to `out`: a timestamp as
// CAST('YYYY-MM-DDThh:mm:ss.ffffff' AS datetime2(6)). InvalidInput for a date
// or timestamp outside the calendar's years and for NaN or an infinity.
Status append_sqlserver_literal(std::string& out, const Column& c, uint64_t row);

// InvalidInput "column '{name}' holds {value} at row {n}; SQL Server float
// columns take no NaN or infinity (nothing was written)" for the first NaN or
// infinity among the valid cells of the frame's Float64 columns.
Status check_sqlserver_floats(const Frame& frame);

// The statement of one batch (rows [start, end) of the block) into `out`,
// which is cleared first. `table` and the names are already quoted.
struct WriteStatementParts {
  std::string table;                     // quoted table
  std::vector<std::string> columns;      // quoted column names
  std::vector<std::string> keys;         // quoted key names (empty: INSERT)
  std::vector<bool> updated;             // per column: not a key (MERGE's update list)
};
Status build_write_statement(std::string& out, const WriteStatementParts& parts, const Block& block,
                             uint64_t start, uint64_t end);

// Quotes the table and names; keys are used only for mode exactly "upsert".
Result<WriteStatementParts> write_statement_parts(const std::string& table, const std::vector<std::string>& names,
                                                  const std::string& mode, const std::vector<std::string>& keys);

// Checks the floats (check_sqlserver_floats), connects, then writes every row
// and returns the row count. Each batch is one command, bounded by Command
// Timeout. Errors: the connection's texts; "MSSQL write failed: {}" (floats,
// names, transaction start or commit, out of memory); "MSSQL write failed
// (rows {}..{}): {}" for a batch (rows counted within the block); "MSSQL
// result drain failed: {}" when a batch's answer cannot be read.
Result<uint64_t> sqlserver_write_frame(const Frame& frame, const std::string& connection_string,
                                       const std::string& table, const std::string& mode,
                                       const std::vector<std::string>& keys);

}  // namespace sorvan::mssql
