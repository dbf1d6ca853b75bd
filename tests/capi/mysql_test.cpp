// The MySQL exports against a real MariaDB server: return codes, stderr
// lines, the values read and written, NULLs both ways, all-or-nothing
// writes, quoting of hostile names, LOAD DATA LOCAL only where it is meant.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "capi/helper.h"
#include "connectors/mysql/mysql_test_util.h"
#include "sorvan.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::test;

namespace {

template <class Fn>
std::string stderr_of(Fn&& fn) {
  testing::internal::CaptureStderr();
  fn();
  return testing::internal::GetCapturedStderr();
}

bool starts_with(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

const Column& col(const Frame& f, std::size_t i) { return f.blocks.at(0).columns.at(i); }

// A URL to a port nothing listens on.
const char* kClosedUrl = "mysql://sorvan:hunter2-secret@127.0.0.1:1/sorvan?connect_timeout=5";

// Reads a query into a frame; fails the test (and returns an empty frame)
// when the export returns NULL.
Frame read_frame(const std::string& sql) {
  sorvan_frame* h = nullptr;
  std::string err = stderr_of([&] { h = sorvan_read_mysql(mysql_test_url().c_str(), sql.c_str()); });
  if (!h) {
    ADD_FAILURE() << sql << ": " << err;
    return Frame();
  }
  EXPECT_EQ(err, "") << sql;
  Frame f = *h;
  sorvan_free_manager(h);
  return f;
}

}  // namespace

TEST(MysqlArguments, UnusableArgumentsAreSilentCodes) {
  const char* bad = "\xC3";
  struct Case {
    const char* what;
    std::function<bool()> call;
  };
  const std::vector<Case> cases = {
      {"read, NULL url", [] { return sorvan_read_mysql(nullptr, "SELECT 1") == nullptr; }},
      {"read, NULL query", [] { return sorvan_read_mysql("mysql://h", nullptr) == nullptr; }},
      {"read, non-UTF-8 url", [&] { return sorvan_read_mysql(bad, "SELECT 1") == nullptr; }},
      {"execute, NULL url", [] { return sorvan_execute_mysql(nullptr, "SELECT 1") == -1; }},
      {"execute, non-UTF-8 url", [&] { return sorvan_execute_mysql(bad, "SELECT 1") == -1; }},
      {"execute, NULL sql", [] { return sorvan_execute_mysql("mysql://h", nullptr) == -2; }},
      {"execute, non-UTF-8 sql", [&] { return sorvan_execute_mysql("mysql://h", bad) == -2; }},
  };
  for (const Case& c : cases) {
    bool ok = false;
    EXPECT_EQ(stderr_of([&] { ok = c.call(); }), "") << c.what;
    EXPECT_TRUE(ok) << c.what;
  }
}

TEST(MysqlConnection, FailuresNameTheStepAndHideThePassword) {
  struct Case {
    std::function<void()> call;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {[] { EXPECT_EQ(sorvan_read_mysql(kClosedUrl, "SELECT 1"), nullptr); },
       "[SorvaN Error] MySQL Scan Failed: MySQL Connection Failed: "},
      {[] { EXPECT_EQ(sorvan_execute_mysql(kClosedUrl, "SELECT 1"), -100); },
       "[SorvaN] sorvan_execute_mysql error: MySQL Connection Failed: "},
      {[] { EXPECT_EQ(sorvan_read_mysql("mysql://u:hunter2-secret@h:99999/d", "SELECT 1"), nullptr); },
       "[SorvaN Error] MySQL Scan Failed: MySQL URL Error: invalid port '99999' in 'mysql://u:***@h:99999/d'"},
      {[] { EXPECT_EQ(sorvan_execute_mysql("pg://u:hunter2-secret@h/d", "SELECT 1"), -100); },
       "[SorvaN] sorvan_execute_mysql error: MySQL URL Error: unsupported scheme 'pg'"},
  };
  for (const Case& c : cases) {
    const std::string err = stderr_of(c.call);
    EXPECT_TRUE(starts_with(err, c.prefix)) << err;
    EXPECT_EQ(err.find("hunter2"), std::string::npos) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
  }
}

TEST(MysqlConnection, WrongPasswordFailsWithoutShowingIt) {
  SV_REQUIRE_MYSQL();
  std::string url = mysql_test_url();
  const std::string good = "sorvan-test-pw";
  url.replace(url.find(good), good.size(), "wrong-pw-12345");
  const std::string err = stderr_of([&] { EXPECT_EQ(sorvan_execute_mysql(url.c_str(), "SELECT 1"), -100); });
  EXPECT_TRUE(starts_with(err, "[SorvaN] sorvan_execute_mysql error: MySQL Connection Failed: Access denied")) << err;
  EXPECT_EQ(err.find("wrong-pw-12345"), std::string::npos) << err;
}

TEST(MysqlConnection, UnixSocketAndTimeZone) {
  SV_REQUIRE_MYSQL();
  const char* sock = mysql_env("SORVAN_TEST_MYSQL_SOCKET_URL");
  ASSERT_NE(sock, nullptr);
  sorvan_frame* h = sorvan_read_mysql(sock, "SELECT @@time_zone AS tz, @@character_set_client AS cs");
  ASSERT_NE(h, nullptr);
  Frame f = *h;
  sorvan_free_manager(h);
  EXPECT_EQ(col(f, 0).text(0), "+00:00");
  EXPECT_EQ(col(f, 1).text(0), "utf8mb4");
}

TEST(MysqlExecute, CountsAndFailures) {
  SV_REQUIRE_MYSQL();
  const std::string url = mysql_test_url();
  const std::string t = mysql_table("exec");
  mysql_run("DROP TABLE IF EXISTS " + t);
  struct Case {
    std::string sql;
    int64_t want;
    std::string line_prefix;  // empty: silent
  };
  const std::vector<Case> cases = {
      {"CREATE TABLE " + t + " (a int)", 0, ""},
      {"INSERT INTO " + t + " VALUES (1), (2), (3), (4)", 4, ""},
      {"UPDATE " + t + " SET a = a + 10 WHERE a > 1", 3, ""},
      {"SELECT * FROM " + t, 0, ""},
      // Several statements: the last reply's count.
      {"UPDATE " + t + " SET a = a + 1; DELETE FROM " + t + " WHERE a = 2", 1, ""},
      {"SELEC 1", -100,
       "[SorvaN] sorvan_execute_mysql error: MySQL Execute Failed: You have an error in your SQL syntax"},
      // A failure in a later statement is a failure of the call.
      {"SELECT 1; SELEC 2", -100,
       "[SorvaN] sorvan_execute_mysql error: MySQL Execute Failed: You have an error in your SQL syntax"},
      {"INSERT INTO " + t + " VALUES (100); INSERT INTO no_such_table_x VALUES (1)", -100,
       "[SorvaN] sorvan_execute_mysql error: MySQL Execute Failed: Table 'sorvan.no_such_table_x' doesn't exist"},
      {"DROP TABLE " + t, 0, ""},
  };
  for (const Case& c : cases) {
    int64_t got = 0;
    std::string err = stderr_of([&] { got = sorvan_execute_mysql(url.c_str(), c.sql.c_str()); });
    EXPECT_EQ(got, c.want) << c.sql;
    if (c.line_prefix.empty()) EXPECT_EQ(err, "") << c.sql;
    else EXPECT_TRUE(starts_with(err, c.line_prefix)) << c.sql << ": " << err;
  }
}

TEST(MysqlExecute, LocalInfileIsRefusedOutsideTheBulkLoader) {
  SV_REQUIRE_MYSQL();
  // A server (or statement) asking for a client file gets nothing: the
  // ordinary connection does not allow local files.
  const std::string t = mysql_table("noinfile");
  mysql_run("DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (line TEXT)");
  const std::string sql = "LOAD DATA LOCAL INFILE '/etc/hostname' INTO TABLE " + t;
  const std::string err = stderr_of([&] { EXPECT_EQ(sorvan_execute_mysql(mysql_test_url().c_str(), sql.c_str()), -100); });
  EXPECT_TRUE(starts_with(err, "[SorvaN] sorvan_execute_mysql error: MySQL Execute Failed: ")) << err;
  EXPECT_EQ(mysql_value("SELECT COUNT(*) FROM " + t), "0");
  mysql_run("DROP TABLE " + t);
}

TEST(MysqlRead, ValuesByType) {
  SV_REQUIRE_MYSQL();
  const std::string t = mysql_table("read");
  mysql_run("DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t +
            " (i INT, b BIGINT, d DATE, dt DATETIME(6), ts TIMESTAMP(6) NULL, dec1 DECIMAL(10,2), f FLOAT, "
            "v VARCHAR(20), tm TIME, y YEAR, bl BLOB, j JSON, bit1 BIT(8), zd DATE)");
  mysql_run("SET SESSION sql_mode = ''; INSERT INTO " + t +
            " VALUES (-7, 9223372036854775807, '2024-02-29', '1970-01-01 00:00:01.500000', "
            "'2001-02-03 04:05:06.000007', 12.50, 1.5, 'h\xC3\xA9llo', '12:34:56', 2024, X'61FF62', '{\"a\": 1}', "
            "b'01000001', '0000-00-00'), "
            "(NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)");
  Frame f = read_frame("SELECT * FROM " + t + " ORDER BY i IS NULL");
  ASSERT_EQ(f.total_rows, 2u);
  const std::vector<std::string> names = {"i", "b", "d", "dt", "ts", "dec1", "f", "v", "tm", "y", "bl", "j", "bit1", "zd"};
  ASSERT_EQ(f.schema->column_names, names);
  const std::vector<TypeTag> tags = {TypeTag::Int64,   TypeTag::Int64, TypeTag::Date, TypeTag::Timestamp,
                                     TypeTag::Timestamp, TypeTag::Float64, TypeTag::Float64, TypeTag::Utf8,
                                     TypeTag::Utf8, TypeTag::Int64, TypeTag::Utf8, TypeTag::Utf8,
                                     TypeTag::Utf8, TypeTag::Date};
  for (std::size_t i = 0; i < tags.size(); ++i) EXPECT_EQ(f.schema->column_types[i].tag, tags[i]) << names[i];
  EXPECT_EQ(col(f, 0).value_at<int64_t>(0), -7);
  EXPECT_EQ(col(f, 1).value_at<int64_t>(0), INT64_MAX);
  EXPECT_EQ(col(f, 2).value_at<int64_t>(0), 19782);
  EXPECT_EQ(col(f, 3).value_at<int64_t>(0), 1500000);
  EXPECT_EQ(col(f, 4).value_at<int64_t>(0), 981173106000007);  // UTC session
  EXPECT_EQ(col(f, 5).value_at<double>(0), 12.5);
  EXPECT_EQ(col(f, 6).value_at<double>(0), 1.5);
  EXPECT_EQ(col(f, 7).text(0), "h\xC3\xA9llo");
  EXPECT_EQ(col(f, 8).text(0), "12:34:56");
  EXPECT_EQ(col(f, 9).value_at<int64_t>(0), 2024);
  EXPECT_EQ(col(f, 10).text(0), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(col(f, 11).text(0), "{\"a\": 1}");
  EXPECT_EQ(col(f, 12).text(0), "A");
  // The zero date denotes no day: a NULL cell.
  EXPECT_FALSE(col(f, 13).is_valid(0));
  // Row 1: SQL NULL everywhere reads as NULL cells.
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_FALSE(col(f, i).is_valid(1)) << names[i];
    EXPECT_TRUE(col(f, i).check().ok()) << names[i];
  }
  EXPECT_TRUE(col(f, 0).is_valid(0));
  mysql_run("DROP TABLE " + t);
}

TEST(MysqlRead, ShapesOfResults) {
  SV_REQUIRE_MYSQL();
  // SELECT NULL AS x: one column x with one NULL cell.
  Frame n = read_frame("SELECT NULL AS x");
  ASSERT_EQ(n.total_rows, 1u);
  ASSERT_EQ(n.schema->column_names, std::vector<std::string>{"x"});
  EXPECT_EQ(n.schema->column_types[0].tag, TypeTag::Utf8);
  EXPECT_FALSE(col(n, 0).is_valid(0));
  // No rows, or no result set at all: a frame without columns.
  for (const char* sql : {"SELECT 1 AS a FROM DUAL WHERE 1 = 0", "SET @x = 1", "DO 1"}) {
    Frame e = read_frame(sql);
    EXPECT_EQ(e.total_rows, 0u) << sql;
    EXPECT_TRUE(e.schema->column_names.empty()) << sql;
    EXPECT_TRUE(e.blocks.empty()) << sql;
  }
  // Several statements: the first result set is the frame.
  Frame two = read_frame("SELECT 1 AS a UNION ALL SELECT 2; SELECT 'x' AS b");
  ASSERT_EQ(two.total_rows, 2u);
  EXPECT_EQ(two.schema->column_names, std::vector<std::string>{"a"});
  EXPECT_EQ(col(two, 0).value_at<int64_t>(1), 2);
  // Aliases and non-ASCII names.
  Frame al = read_frame("SELECT 1 AS `h\xC3\xA9 llo`");
  EXPECT_EQ(al.schema->column_names, std::vector<std::string>{"h\xC3\xA9 llo"});
}

TEST(MysqlRead, FailuresAreOneLine) {
  SV_REQUIRE_MYSQL();
  const std::string url = mysql_test_url();
  for (const char* sql : {"SELEC 1", "SELECT 1; SELEC 2", "SELECT * FROM no_such_table_y"}) {
    sorvan_frame* h = reinterpret_cast<sorvan_frame*>(1);
    const std::string err = stderr_of([&] { h = sorvan_read_mysql(url.c_str(), sql); });
    EXPECT_EQ(h, nullptr) << sql;
    EXPECT_TRUE(starts_with(err, "[SorvaN Error] MySQL Scan Failed: MySQL Query Failed: ")) << sql << ": " << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
  }
}
