// Exported SQL Server functions: connection-string check, a query read into a
// frame, a statement run for its effect, a frame written into a table.
#include <string>

#include "engine/connectors/sqlserver/config.h"
#include "engine/connectors/sqlserver/execute.h"
#include "engine/connectors/sqlserver/scan.h"
#include "engine/connectors/sqlserver/writer.h"
#include "engine/connectors/sql_names.h"
#include "capi/helper.h"
#include "sorvan.h"

using namespace sorvan;

// Returns 1 when the connection string parses. Otherwise returns -1 in both cases: an unusable
// argument prints nothing, and a parse failure prints "[SorvaN MSSQL] config parse error:
// <message>". The cast narrows the table's 64-bit code.
SORVAN_EXPORT int32_t sorvan_sqlserver_config_ok(const char* connection_string) noexcept {
  auto c = c_str_to_string(connection_string);
  if (!c) return static_cast<int32_t>(fail<Stage::SqlServerConfigArgument>(c.error_value()));
  auto cfg = mssql::parse_sqlserver_connection_string(*c);
  if (!cfg) return static_cast<int32_t>(fail<Stage::SqlServerConfig>(cfg.error_value()));
  return 1;
}

// Both unusable texts return NULL silently through NullArgument. Only a failed query prints
// "[SorvaN Error] SQL Server Scan Failed: <message>".
SORVAN_EXPORT sorvan_frame* sorvan_read_sqlserver(const char* connection_string, const char* query) noexcept {
  auto c = c_str_to_string(connection_string);
  if (!c) return fail<Stage::NullArgument>(c.error_value());
  auto q = c_str_to_string(query);
  if (!q) return fail<Stage::NullArgument>(q.error_value());
  auto frame = mssql::sqlserver_query_to_frame(*c, *q);
  if (!frame) return fail<Stage::SqlServerRead>(frame.error_value());
  return into_handle(std::move(frame).value());
}

// On success returns the count from sqlserver_execute. Returns -1 or -2 for an unusable connection
// string or statement (no line), and -100 with a printed line when execution fails.
SORVAN_EXPORT int64_t sorvan_execute_sqlserver(const char* connection_string, const char* statement) noexcept {
  auto c = c_str_to_string(connection_string);
  if (!c) return fail<Stage::SqlServerExecuteConn>(c.error_value());
  auto s = c_str_to_string(statement);
  if (!s) return fail<Stage::SqlServerExecuteStatement>(s.error_value());
  auto n = mssql::sqlserver_execute(*c, *s);
  if (!n) return fail<Stage::SqlServerExecute>(n.error_value());
  return static_cast<int64_t>(*n);
}

// The codes follow the argument order: -1 for a null frame, then -2 to -5 for the connection
// string, table, mode and key columns. A failed write returns -100 and prints its line.
SORVAN_EXPORT int64_t sorvan_write_sqlserver(const sorvan_frame* h, const char* connection_string, const char* table,
                                             const char* mode, const char* key_columns) noexcept {
  if (!h) return fail<Stage::SqlServerWriteFrame>();
  auto c = c_str_to_string(connection_string);
  if (!c) return fail<Stage::SqlServerWriteConn>(c.error_value());
  auto t = c_str_to_string(table);
  if (!t) return fail<Stage::SqlServerWriteTable>(t.error_value());
  auto m = c_str_to_string(mode);
  if (!m) return fail<Stage::SqlServerWriteMode>(m.error_value());
  auto k = c_str_to_string(key_columns);
  if (!k) return fail<Stage::SqlServerWriteKeys>(k.error_value());
  // The key text is split into names by parse_sql_name_list, which reports no failure here. The
  // mode text goes to the writer unchanged.
  const std::vector<std::string> keys = parse_sql_name_list(*k);
  auto n = mssql::sqlserver_write_frame(*h, *c, *t, *m, keys);
  if (!n) return fail<Stage::SqlServerWrite>(n.error_value());
  return static_cast<int64_t>(*n);
}
