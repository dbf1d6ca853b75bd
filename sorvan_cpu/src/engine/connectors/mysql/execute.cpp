/*
 * Sends the SQL text as one query on a new connection, then walks each result with
 * mysql_next_result: result-set rows are fetched and dropped, a failure at any statement returns
 * InvalidInput with the client's error text, and the last affected-row count a statement reports
 * is returned.
 */
#include "engine/connectors/mysql/execute.h"

#include "engine/connectors/mysql/connection.h"

namespace sorvan::mysql {

Result<int64_t> mysql_execute(const std::string& url, const std::string& sql) {
  SV_ASSIGN(Connection conn, open_mysql_connection(url));
  MYSQL* m = conn.get();
  auto failed = [&] { return make_error(ErrorKind::InvalidInput, "MySQL Execute Failed: " + conn.error_text()); };
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) return failed();
  int64_t count = 0;
  for (;;) {
    if (MYSQL_RES* r = mysql_use_result(m)) {
      count = 0;  // the reply that ends a result set reports no rows
      while (mysql_fetch_row(r)) {}
      const bool read_failed = mysql_errno(m) != 0;
      mysql_free_result(r);
      if (read_failed) return failed();
    } else if (mysql_field_count(m) != 0) {
      // No result set where columns were expected means reading it failed.
      return failed();
    } else {
      const my_ulonglong n = mysql_affected_rows(m);
      if (n != static_cast<my_ulonglong>(-1)) count = static_cast<int64_t>(n);
    }
    const int next = mysql_next_result(m);
    if (next < 0) break;   // no more results
    if (next > 0) return failed();  // a later statement failed
  }
  return count;
}

}  // namespace sorvan::mysql
