// The MySQL writers' two roads into an InnoDB table (prepared inserts for a
// few rows, the local load for a large append) store the same value for
// every cell, or fail on the same row: numbers into BIT and YEAR, a Float64
// into a text column, a Float64 at the edge of BIGINT, and a warning the
// server counts but does not list.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "connectors/mysql/mysql_test_util.h"
#include "engine/connectors/mysql/execute.h"
#include "engine/connectors/mysql/writer.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::test;

namespace {

void wp_run(const std::string& sql) {
  auto n = mysql::mysql_execute(mysql_test_url(), sql);
  ASSERT_TRUE(n.ok()) << sql << ": " << n.error();
}


// Whether the server's log since a point holds a local load into `table`.
bool loaded_into(const std::string& log, const std::string& table) {
  const std::string name = table.substr(table.rfind('.') + 1);
  for (std::size_t at = log.find("LOAD DATA LOCAL INFILE"); at != std::string::npos;
       at = log.find("LOAD DATA LOCAL INFILE", at + 1)) {
    const std::size_t end = log.find('\n', at);
    if (log.substr(at, end == std::string::npos ? std::string::npos : end - at).find(name) != std::string::npos)
      return true;
  }
  return false;
}

}  // namespace

TEST(MysqlWriterPaths, EveryRoadStoresTheSameValue) {
  SV_REQUIRE_MYSQL();
  const std::string t = mysql_table("wp_same");
  struct Case {
    const char* what;
    const char* column;         // the type of v
    std::function<Frame()> frame;
    bool loads;                 // the large append goes as one local load
    std::string error;          // "": the write succeeds
    std::string check;          // a query whose one row is `want`, on success
    std::vector<std::string> want;
  };
  const double two63 = 9223372036854775808.0;
  const std::string bigint_edge =
      "column 'v': bigint(20) cannot hold the value 9.223372036854776e+18 unchanged";
  const std::vector<Case> cases = {
      // A number's text in a load file would be stored as its bytes (65 as
      // 0x3635): these rows go as inserts.
      {"Int64 65 into BIT(16), 12000 rows", "BIT(16)", [] { return id_and_values<int64_t>("v", 12000, 65); }, false, "",
       "SELECT COUNT(*), SUM(v + 0 = 65) FROM {t}", {"12000", "12000"}},
      {"Int64 65 into BIT(16), 5 rows", "BIT(16)", [] { return id_and_values<int64_t>("v", 5, 65); }, false, "",
       "SELECT COUNT(*), SUM(v + 0 = 65) FROM {t}", {"5", "5"}},
      {"Int64 1234567 into BIT(64), 10001 rows", "BIT(64)", [] { return id_and_values<int64_t>("v", 10001, 1234567); }, false,
       "", "SELECT COUNT(*), SUM(v + 0 = 1234567) FROM {t}", {"10001", "10001"}},
      {"Boolean true into BIT(8), 10001 rows", "BIT(8)", [] { return id_and_values<bool>("v", 10001, true); }, false, "",
       "SELECT COUNT(*), SUM(v + 0 = 1) FROM {t}", {"10001", "10001"}},
      {"Float64 65 into BIT(8), 10001 rows", "BIT(8)", [] { return id_and_values<double>("v", 10001, 65.0); }, false, "",
       "SELECT COUNT(*), SUM(v + 0 = 65) FROM {t}", {"10001", "10001"}},
      // The text 0 is the year 2000, the number 0 the year 0000.
      {"Int64 0 into YEAR, 10001 rows", "YEAR", [] { return id_and_values<int64_t>("v", 10001, 0); }, false, "",
       "SELECT COUNT(*), SUM(v + 0 = 0) FROM {t}", {"10001", "10001"}},
      {"Int64 0 into YEAR, 5 rows", "YEAR", [] { return id_and_values<int64_t>("v", 5, 0); }, false, "",
       "SELECT COUNT(*), SUM(v + 0 = 0) FROM {t}", {"5", "5"}},
      // A text column stores the Float64's one text on both roads.
      {"Float64 1e15 into VARCHAR, 10001 rows", "VARCHAR(40)", [] { return id_and_values<double>("v", 10001, 1e15); }, true,
       "", "SELECT COUNT(*), COUNT(DISTINCT v), MIN(v) FROM {t}", {"10001", "1", "1000000000000000"}},
      {"Float64 1e15 into VARCHAR, 3 rows", "VARCHAR(40)", [] { return id_and_values<double>("v", 3, 1e15); }, false, "",
       "SELECT COUNT(*), COUNT(DISTINCT v), MIN(v) FROM {t}", {"3", "1", "1000000000000000"}},
      {"Float64 0.1 into TEXT, 10001 rows", "TEXT", [] { return id_and_values<double>("v", 10001, 0.1); }, true, "",
       "SELECT COUNT(*), MIN(v) FROM {t}", {"10001", "0.1"}},
      {"Float64 0.1 into TEXT, 3 rows", "TEXT", [] { return id_and_values<double>("v", 3, 0.1); }, false, "",
       "SELECT COUNT(*), MIN(v) FROM {t}", {"3", "0.1"}},
      // Numbers into number columns travel as themselves or as their text.
      {"Float64 0.1 into DOUBLE, 10001 rows", "DOUBLE", [] { return id_and_values<double>("v", 10001, 0.1); }, true, "",
       "SELECT COUNT(*), SUM(v = 0.1e0) FROM {t}", {"10001", "10001"}},
      {"Float64 123.25 into DECIMAL(10,2), 10001 rows", "DECIMAL(10,2)",
       [] { return id_and_values<double>("v", 10001, 123.25); }, true, "", "SELECT COUNT(*), MIN(v), MAX(v) FROM {t}",
       {"10001", "123.25", "123.25"}},
      // 2^63 is the first double past BIGINT, which the server would store
      // as 9223372036854775807 without a word; -2^63 itself fits.
      {"Float64 2^63 into BIGINT, 3 rows", "BIGINT", [=] { return id_and_values<double>("v", 3, 1.0, 1, two63); }, false,
       "MySQL batch insert failed: row 2 of 3: " + bigint_edge, "SELECT COUNT(*) FROM {t}", {"0"}},
      {"Float64 2^63 into BIGINT, 12000 rows", "BIGINT", [=] { return id_and_values<double>("v", 12000, 1.0, 7000, two63); },
       false, "MySQL batch insert failed: row 7001 of 12000: " + bigint_edge, "SELECT COUNT(*) FROM {t}", {"0"}},
      {"Float64 -2^63 into BIGINT, 3 rows", "BIGINT", [=] { return id_and_values<double>("v", 3, -two63); }, false, "",
       "SELECT COUNT(*), MIN(v), MAX(v) FROM {t}", {"3", "-9223372036854775808", "-9223372036854775808"}},
      {"Float64 2^64 into BIGINT UNSIGNED, 3 rows", "BIGINT UNSIGNED",
       [=] { return id_and_values<double>("v", 3, 2.0, 2, 2 * two63); }, false,
       "MySQL batch insert failed: row 3 of 3: column 'v': bigint(20) unsigned cannot hold the value "
       "1.8446744073709552e+19 unchanged",
       "SELECT COUNT(*) FROM {t}", {"0"}},
      {"Float64 2^63 into BIGINT UNSIGNED, 3 rows", "BIGINT UNSIGNED", [=] { return id_and_values<double>("v", 3, two63); },
       false, "", "SELECT COUNT(*), MIN(v) FROM {t}", {"3", "9223372036854775808"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    wp_run("DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (id BIGINT PRIMARY KEY, v " + c.column +
           ") ENGINE=InnoDB");
    const Frame f = c.frame();
    const std::size_t log_from = mysql_log_size();
    int notes = 0;
    auto n = mysql::write_frame_to_mysql(mysql_test_url(), t, f, "append", {}, [&](const std::string&) { ++notes; });
    EXPECT_EQ(n.ok() ? "" : n.error(), c.error);
    EXPECT_EQ(notes, 0);
    // Other tests load into their own tables at the same time: only a load
    // into this table counts.
    EXPECT_EQ(loaded_into(mysql_log_since(log_from), t), c.loads);
    std::string check = c.check;
    check.replace(check.find("{t}"), 3, t);
    const auto rows = mysql_rows(check);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], c.want);
  }
  wp_run("DROP TABLE IF EXISTS " + t);
}

TEST(MysqlWriterPaths, AFloat64PastBigintFailsItsRowOnEveryEngine) {
  SV_REQUIRE_MYSQL();
  const std::string t = mysql_table("wp_edge");
  for (const char* engine : {"MyISAM", "Aria"}) {
    SCOPED_TRACE(engine);
    wp_run("DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (id BIGINT, v BIGINT) ENGINE=" + engine);
    const Frame f = id_and_values<double>("v", 3, 1.0, 2, -9223372036854777856.0);
    auto n = mysql::write_frame_to_mysql(mysql_test_url(), t, f, "append", {}, nullptr);
    EXPECT_EQ(n.ok() ? "" : n.error(),
              "MySQL batch insert failed: row 3 of 3: column 'v': bigint(20) cannot hold the value "
              "-9.223372036854778e+18 unchanged; the table cannot roll back, so the 2 rows before it stay written");
    EXPECT_EQ(mysql_rows("SELECT COUNT(*), MAX(v) FROM " + t), (std::vector<std::vector<std::string>>{{"2", "1"}}));
  }
  wp_run("DROP TABLE IF EXISTS " + t);
}

TEST(MysqlWriterPaths, AWarningTheServerDoesNotListFailsTheCall) {
  SV_REQUIRE_MYSQL();
  // 'abcde ' into VARCHAR(5) loses its space with a note; with
  // max_error_count 0 the server counts it and lists nothing.
  const std::string t = mysql_table("wp_unlisted");
  const std::string url = mysql_test_url() + "?init_command=SET%20SESSION%20max_error_count%3D0";
  struct Case {
    const char* what;
    uint64_t rows;
    mysql::InsertOptions opts;
  };
  mysql::InsertOptions statements, single;
  statements.bulk = false;
  single.bulk = false;
  single.multi_row = false;
  const std::vector<Case> cases = {{"bulk executions", 3, {}}, {"statements", 3, statements}, {"row by row", 3, single}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    wp_run("DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (id BIGINT, v VARCHAR(5)) ENGINE=InnoDB");
    const Frame f = id_and_values<std::string>("v", c.rows, "abc", 1, "abcde ");
    auto n = mysql::write_mysql_frame(url, t, f, "append", {}, c.opts);
    EXPECT_EQ(n.ok() ? "" : n.error(), "MySQL batch insert failed: row 2 of 3: the server reported 1 warnings but listed 0");
    EXPECT_EQ(mysql_rows("SELECT COUNT(*) FROM " + t), (std::vector<std::vector<std::string>>{{"0"}}));
  }
  // A large append: the load is rolled back for its warning and the inserts
  // fail on the row.
  wp_run("DELETE FROM " + t);
  const Frame big = id_and_values<std::string>("v", 10001, "abc", 9000, "abcde ");
  auto n = mysql::write_frame_to_mysql(url, t, big, "append", {}, nullptr);
  EXPECT_EQ(n.ok() ? "" : n.error(),
            "MySQL batch insert failed: row 9001 of 10001: the server reported 1 warnings but listed 0");
  EXPECT_EQ(mysql_rows("SELECT COUNT(*) FROM " + t), (std::vector<std::vector<std::string>>{{"0"}}));
  wp_run("DROP TABLE IF EXISTS " + t);
}
