// A SQL Server query read into a frame.
#pragma once

#include <string>

#include "engine/base/result.h"
#include "engine/connectors/row_columns.h"
#include "engine/frame/frame.h"

namespace sorvan::mssql {

// Connects, runs `query` through sp_executesql and reads its first result set
// into one block (types by column_type_for_sqlserver; a SQL NULL is a NULL
// cell). No result set, or a first result set without rows, gives a frame
// without columns; later result sets are read and dropped. The rows held may
// not outgrow `budget` (the memory profile's by default); the whole command
// ends by Command Timeout. Errors: the connection's texts, "MSSQL query
// failed: {}" (up to the first result's description), "MSSQL fetch results
// failed: {}" (after it: the budget's text, "receive timed out", "out of
// memory" among them).
Result<Frame> sqlserver_query_to_frame(const std::string& connection_string, const std::string& query,
                                       const ResultBudget& budget = ResultBudget());

}  // namespace sorvan::mssql
