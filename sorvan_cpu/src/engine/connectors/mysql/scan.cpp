#include "engine/connectors/mysql/scan.h"

#include <memory>
#include <vector>

#include "engine/base/utf8.h"
#include "engine/connectors/mysql/connection.h"
#include "engine/connectors/mysql/values.h"

namespace sorvan::mysql {

namespace {

struct ResultDeleter {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};
using ResultPtr = std::unique_ptr<MYSQL_RES, ResultDeleter>;

}  // namespace

Result<Frame> mysql_query_to_frame(const std::string& url, const std::string& query) {
  SV_ASSIGN(Connection conn, open_mysql_connection(url));
  MYSQL* m = conn.get();
  auto failed = [&] { return make_error(ErrorKind::InvalidInput, "MySQL Query Failed: " + conn.error_text()); };
  if (mysql_real_query(m, query.data(), query.size()) != 0) return failed();

  std::vector<std::string> names;
  std::vector<CellColumn> cols;
  uint64_t rows = 0;
  {
    // Rows stream from the socket and are decoded as they arrive.
    ResultPtr res(mysql_use_result(m));
    if (!res && mysql_field_count(m) != 0) return failed();
    if (res) {
      const unsigned nf = mysql_num_fields(res.get());
      MYSQL_FIELD* fields = mysql_fetch_fields(res.get());
      for (unsigned i = 0; i < nf; ++i) {
        names.push_back(utf8_lossy(std::string_view(fields[i].name, fields[i].name_length)));
        cols.emplace_back(column_type_for_mysql(static_cast<unsigned>(fields[i].type)));
      }
      while (MYSQL_ROW row = mysql_fetch_row(res.get())) {
        const unsigned long* lens = mysql_fetch_lengths(res.get());
        for (unsigned i = 0; i < nf; ++i) cols[i].append(row[i], row[i] ? lens[i] : 0);
        ++rows;
      }
      if (mysql_errno(m) != 0) return failed();
    }
  }
  // Later statements of the text: results dropped, failures reported.
  for (;;) {
    const int next = mysql_next_result(m);
    if (next < 0) break;
    if (next > 0) return failed();
    if (MYSQL_RES* r = mysql_use_result(m)) {
      while (mysql_fetch_row(r)) {}
      mysql_free_result(r);
      if (mysql_errno(m) != 0) return failed();
    } else if (mysql_field_count(m) != 0) {
      return failed();
    }
  }
  if (rows == 0) return empty_frame();

  std::vector<Column> columns;
  for (CellColumn& c : cols) columns.push_back(c.finish());
  return one_block_frame(std::move(names), std::move(columns), rows);
}

}  // namespace sorvan::mysql
