// A SQL Server statement text run for its effect.
#pragma once

#include <cstdint>
#include <string>

#include "engine/base/result.h"

namespace sorvan::mssql {

// Connects and runs `statement` through sp_executesql; returns the sum of the
// row counts of every DONE, DONEINPROC and DONEPROC (non-zero status) token of
// the answer. Rows of a SELECT are read and dropped without being held; the
// command ends by Command Timeout. Errors: the connection's texts, "MSSQL
// execute failed: {}" (a server error of any statement included).
Result<uint64_t> sqlserver_execute(const std::string& connection_string, const std::string& statement);

}  // namespace sorvan::mssql
