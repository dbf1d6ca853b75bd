// Exported MySQL / MariaDB functions: a query read into a frame, SQL text run
// for its effect, a frame written into a table.
#include <string>

#include "engine/connectors/mysql/execute.h"
#include "engine/connectors/mysql/scan.h"
#include "engine/connectors/mysql/writer.h"
#include "engine/connectors/sql_names.h"
#include "capi/helper.h"
#include "sorvan.h"

using namespace sorvan;

// Runs query on url and returns its rows as a new frame handle. A url or query that cannot be
// converted counts as a null argument.
SORVAN_EXPORT sorvan_frame* sorvan_read_mysql(const char* url, const char* query) noexcept {
  auto u = c_str_to_string(url);
  if (!u) return fail<Stage::NullArgument>(u.error_value());
  auto q = c_str_to_string(query);
  if (!q) return fail<Stage::NullArgument>(q.error_value());
  auto frame = mysql::mysql_query_to_frame(*u, *q);
  if (!frame) return fail<Stage::MysqlRead>(frame.error_value());
  return into_handle(std::move(frame).value());
}

SORVAN_EXPORT int64_t sorvan_execute_mysql(const char* url, const char* sql) noexcept {
  auto u = c_str_to_string(url);
  if (!u) return fail<Stage::MysqlExecuteUrl>(u.error_value());
  auto s = c_str_to_string(sql);
  if (!s) return fail<Stage::MysqlExecuteSql>(s.error_value());
  auto n = mysql::mysql_execute(*u, *s);
  if (!n) return fail<Stage::MysqlExecute>(n.error_value());
  // The count from mysql_execute is passed back unchanged on success.
  return *n;
}

SORVAN_EXPORT int64_t sorvan_write_mysql(const sorvan_frame* h, const char* url, const char* table, const char* mode,
                                         const char* key_columns) noexcept {
  if (!h) return fail<Stage::MysqlWriteFrame>();
  auto u = c_str_to_string(url);
  if (!u) return fail<Stage::MysqlWriteUrl>(u.error_value());
  auto t = c_str_to_string(table);
  if (!t) return fail<Stage::MysqlWriteTable>(t.error_value());
  auto m = c_str_to_string(mode);
  if (!m) return fail<Stage::MysqlWriteMode>(m.error_value());
  auto k = c_str_to_string(key_columns);
  if (!k) return fail<Stage::MysqlWriteKeys>(k.error_value());
  // key_columns arrives as one text, and parse_sql_name_list splits it into the key names handed
  // to the writer.
  const std::vector<std::string> keys = parse_sql_name_list(*k);
  // The callback only records each reason the writer gives it, under MysqlBulkFallback. The call's
  // outcome still comes from the writer's own result.
  auto n = mysql::write_frame_to_mysql(*u, *t, *h, *m, keys,
                                       [](const std::string& why) { note_failure<Stage::MysqlBulkFallback>(why); });
  if (!n) return fail<Stage::MysqlWrite>(n.error_value());
  return static_cast<int64_t>(*n);
}
