// Exported PostgreSQL functions: a query read into a frame, one statement
// run for its effect, a frame written into a table, an SRVN file streamed
// into a table.
#include <sys/stat.h>

#include <string>

#include "engine/connectors/postgres/execute.h"
#include "engine/connectors/postgres/scan.h"
#include "engine/connectors/postgres/srvn_copy.h"
#include "engine/connectors/postgres/writer.h"
#include "engine/connectors/sql_names.h"
#include "capi/helper.h"
#include "sorvan.h"

using namespace sorvan;

// Runs query over the conn connection and returns its result as a new frame. If either text fails
// conversion, it counts as a null argument.
SORVAN_EXPORT sorvan_frame* sorvan_scan_sql(const char* conn, const char* query) noexcept {
  auto c = c_str_to_string(conn);
  if (!c) return fail<Stage::NullArgument>(c.error_value());
  auto q = c_str_to_string(query);
  if (!q) return fail<Stage::NullArgument>(q.error_value());
  auto frame = pg::postgres_query_to_frame(*c, *q);
  if (!frame) return fail<Stage::PgScan>(frame.error_value());
  return into_handle(std::move(frame).value());
}

// Each text has its own stage. On success it returns the count from postgres_execute unchanged.
SORVAN_EXPORT int64_t sorvan_execute_sql(const char* conn, const char* statement) noexcept {
  auto c = c_str_to_string(conn);
  if (!c) return fail<Stage::PgExecuteConn>(c.error_value());
  auto s = c_str_to_string(statement);
  if (!s) return fail<Stage::PgExecuteStatement>(s.error_value());
  auto n = pg::postgres_execute(*c, *s);
  if (!n) return fail<Stage::PgExecute>(n.error_value());
  return *n;
}

SORVAN_EXPORT int64_t sorvan_write_sql(const sorvan_frame* h, const char* conn, const char* table, const char* mode,
                                       const char* conflict_columns) noexcept {
  if (!h) return fail<Stage::PgWriteFrame>();
  auto c = c_str_to_string(conn);
  if (!c) return fail<Stage::PgWriteConn>(c.error_value());
  auto t = c_str_to_string(table);
  if (!t) return fail<Stage::PgWriteTable>(t.error_value());
  auto m = c_str_to_string(mode);
  if (!m) return fail<Stage::PgWriteMode>(m.error_value());
  auto k = c_str_to_string(conflict_columns);
  if (!k) return fail<Stage::PgWriteConflict>(k.error_value());
  // conflict_columns is split by parse_sql_name_list into the column names handed to the writer
  // along with mode.
  auto n = pg::write_frame_to_postgres(*c, *h, *t, *m, parse_sql_name_list(*k));
  if (!n) return fail<Stage::PgWrite>(n.error_value());
  return static_cast<int64_t>(*n);
}

// Streams the SRVN file at path into table. Each text input is converted first and gets its own
// stage on failure.
SORVAN_EXPORT int64_t sorvan_write_sql_srvn(const char* path, const char* conn, const char* table, const char* mode,
                                            const char* key_columns) noexcept {
  auto p = c_str_to_string(path);
  if (!p) return fail<Stage::PgSrvnPath>(p.error_value());
  auto c = c_str_to_string(conn);
  if (!c) return fail<Stage::PgSrvnConn>(c.error_value());
  auto t = c_str_to_string(table);
  if (!t) return fail<Stage::PgSrvnTable>(t.error_value());
  auto m = c_str_to_string(mode);
  if (!m) return fail<Stage::PgSrvnMode>(m.error_value());
  auto k = c_str_to_string(key_columns);
  if (!k) return fail<Stage::PgSrvnKeys>(k.error_value());
  struct stat st;
  // stat only checks that the path exists, before any connection is tried. A missing file fails as
  // PgSrvnMissing.
  if (::stat(p->c_str(), &st) != 0) return fail<Stage::PgSrvnMissing>();
  // An empty connection text is refused here rather than passed on to write_srvn_to_postgres.
  if (c->empty()) return fail<Stage::PgSrvnEmptyConn>();
  auto n = pg::write_srvn_to_postgres(*p, *c, *t, *m);
  if (!n) return fail<Stage::PgSrvn>(n.error_value());
  // The row count from write_srvn_to_postgres is returned as an int64.
  return static_cast<int64_t>(*n);
}
