// Helpers of the tests that talk to the MariaDB servers that
// tests/servers/mariadb.sh starts (scripts/test.sh always starts them).
// Tests that need one skip with a message when SORVAN_TEST_MYSQL_URL is not
// set.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <vector>

#include "connectors/server_test_util.h"
#include "test_util.h"

namespace sorvan::test {

inline const char* mysql_env(const char* name) { return server_env(name); }

#define SV_REQUIRE_MYSQL()                                                                                  \
  do {                                                                                                      \
    if (!::sorvan::test::mysql_env("SORVAN_TEST_MYSQL_URL"))                                                \
      GTEST_SKIP() << "SORVAN_TEST_MYSQL_URL is not set (run under tests/servers/mariadb.sh run ...)";      \
  } while (0)

inline std::string mysql_test_url() { return mysql_env("SORVAN_TEST_MYSQL_URL"); }
inline std::string mysql_noinfile_url() {
  const char* v = mysql_env("SORVAN_TEST_MYSQL_NOINFILE_URL");
  return v ? v : "";
}

// A table name unique to this test and process.
inline std::string mysql_table(const std::string& stem) { return unique_table(stem); }

// Runs SQL on the server of `url` with the mariadb command-line client (no
// engine code; a fixed parse of the test servers' URLs
// mysql://user:pw@host:port/db) and returns the rows of its last result as
// tab-separated texts ("NULL" for NULL); fails the test on error.
inline std::vector<std::vector<std::string>> mysql_rows_at(const std::string& url, const std::string& sql) {
  std::vector<std::vector<std::string>> out;
  const std::size_t s = url.find("://") + 3, colon = url.find(':', s), at = url.find('@', s);
  const std::size_t pcolon = url.find(':', at), slash = url.find('/', at);
  const std::string user = url.substr(s, colon - s), pw = url.substr(colon + 1, at - colon - 1);
  const std::string host = url.substr(at + 1, pcolon - at - 1), db = url.substr(slash + 1);
  const std::string port = url.substr(pcolon + 1, slash - pcolon - 1);
  char path[] = "/tmp/sorvan-mysql-sql.XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) {
    ADD_FAILURE() << "mkstemp";
    return out;
  }
  if (::write(fd, sql.data(), sql.size()) != static_cast<ssize_t>(sql.size())) ADD_FAILURE() << "write";
  ::close(fd);
  const std::string cmd = "MYSQL_PWD='" + pw + "' mariadb --no-defaults --batch --raw --skip-column-names -h " + host +
                          " -P " + port + " -u " + user + " -D " + db + " < " + path + " 2>&1";
  FILE* f = ::popen(cmd.c_str(), "r");
  std::string text;
  char buf[4096];
  std::size_t n;
  while (f && (n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  const int status = f ? ::pclose(f) : -1;
  ::unlink(path);
  if (status != 0) {
    ADD_FAILURE() << sql << ": " << text;
    return out;
  }
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::vector<std::string> row;
    std::size_t f0 = pos;
    for (;;) {
      const std::size_t tab = text.find('\t', f0);
      if (tab == std::string::npos || tab > nl) {
        row.push_back(text.substr(f0, nl - f0));
        break;
      }
      row.push_back(text.substr(f0, tab - f0));
      f0 = tab + 1;
    }
    out.push_back(std::move(row));
    pos = nl + 1;
  }
  return out;
}

inline std::vector<std::vector<std::string>> mysql_rows(const std::string& sql) {
  return mysql_rows_at(mysql_test_url(), sql);
}
inline void mysql_run(const std::string& sql) { (void)mysql_rows(sql); }
inline std::string mysql_value(const std::string& sql) {
  auto rows = mysql_rows(sql);
  return rows.empty() || rows[0].empty() ? "" : rows[0][0];
}

// The general log (every statement) from byte `from` on.
inline std::string mysql_log_since(std::size_t from) { return server_log_since("SORVAN_TEST_MYSQL_LOG", from); }
inline std::size_t mysql_log_size() { return server_log_size("SORVAN_TEST_MYSQL_LOG"); }

// A frame of `rows` rows: "id" 0, 1, ... and `name`, which holds `value` in
// every row but `odd_row` (0-based; -1 none), which holds `odd`. An integer
// column takes `type` (Int64, Date or Timestamp).
template <class T>
Frame id_and_values(const std::string& name, uint64_t rows, T value, int64_t odd_row = -1, T odd = T{},
                    ColumnType type = ColumnType::int64()) {
  std::vector<int64_t> ids(rows);
  std::vector<T> values(rows, value);
  for (uint64_t i = 0; i < rows; ++i) ids[i] = static_cast<int64_t>(i);
  if (odd_row >= 0) values[static_cast<std::size_t>(odd_row)] = odd;
  Column v;
  if constexpr (std::is_same_v<T, double>) v = make_f64_column(values);
  else if constexpr (std::is_same_v<T, std::string>) v = make_text_column(values);
  else if constexpr (std::is_same_v<T, bool>) v = make_bool_column(std::vector<uint8_t>(values.begin(), values.end()));
  else v = make_i64_column(values, type);
  return frame_of({"id", name}, {make_i64_column(ids), std::move(v)});
}

}  // namespace sorvan::test
