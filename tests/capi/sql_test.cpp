// The SQL exports: queries over frames and SRVN files, their handles, texts
// and failure lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>

#include "engine/formats/srvn/writer.h"
#include "capi/helper.h"
#include "sorvan.h"
#include "sql/sql_fixture.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::test;

TEST(SqlExports, SqlQueryHandlesAndErrors) {
  Frame f = sql_sample();
  // A query over an in-memory frame returns a new handle, which the caller frees.
  sorvan_frame* h = sorvan_sql_query(&f, "SELECT id FROM t WHERE id > 3");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(sorvan_get_row_count(h), 2);
  sorvan_free_manager(h);
  // All three failures share one capture, so their lines must appear in call order: null frame,
  // null SQL, then a non-SELECT statement.
  testing::internal::CaptureStderr();
  EXPECT_EQ(sorvan_sql_query(nullptr, "SELECT 1"), nullptr);
  EXPECT_EQ(sorvan_sql_query(&f, nullptr), nullptr);
  EXPECT_EQ(sorvan_sql_query(&f, "UPDATE t SET a = 1"), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[SorvaN SQL] mgr_ptr is null\n"
            "[SorvaN SQL] invalid sql string: Null pointer\n"
            "[SorvaN SQL] query error: Only SELECT queries are supported\n");
}

TEST(SqlExports, QuerySqlOverSrvnFile) {
  TempDir dir;
  const std::string path = dir.file("rows.srvn");
  {
    // A single block of 1500 rows, ids 0..1499.
    std::vector<int64_t> ids(1500);
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<int64_t>(i);
    std::vector<Column> cols;
    cols.push_back(make_i64_column(ids));
    Block b = make_block({"id"}, std::move(cols));
    auto w = create_srvn_writer(path, {"id"}, {ColumnType::int64()});
    ASSERT_TRUE(w.ok()) << w.error();
    ASSERT_TRUE(write_srvn_block(**w, b).ok());
    ASSERT_TRUE(finish_srvn_writer(**w).ok());
  }
  // Counts records by their '{' characters; no value here contains one. A null result counts as 0.
  auto count_rows = [](const char* json) {
    std::string s = json ? json : "";
    return std::count(s.begin(), s.end(), '{');
  };
  // Keywords are case-insensitive, and COUNT(*) comes back as compact one-line JSON.
  EXPECT_STREQ(sorvan_query_sql(path.c_str(), "select count(*) from t"), "[{\"count\": 1500}]");
  EXPECT_EQ(count_rows(sorvan_query_sql(path.c_str(), "SELECT * FROM t LIMIT 5")), 5);
  // A trailing semicolon is accepted.
  EXPECT_EQ(count_rows(sorvan_query_sql(path.c_str(), "SELECT * FROM t LIMIT 5;")), 5);
  // Without LIMIT, only 1000 of the 1500 rows are returned.
  EXPECT_EQ(count_rows(sorvan_query_sql(path.c_str(), "SELECT * FROM t")), 1000);
  EXPECT_STREQ(sorvan_query_sql(path.c_str(), "SELECT * FROM t LIMIT 0"), "[]");
  // The three lines are searched for, not matched whole, since text may follow each message.
  testing::internal::CaptureStderr();
  // Only the shapes shown succeed: a WHERE clause, a named column list and a LIMIT with no number
  // are each refused.
  EXPECT_EQ(sorvan_query_sql(path.c_str(), "SELECT COUNT(*) FROM t WHERE id > 5"), nullptr);
  EXPECT_EQ(sorvan_query_sql(path.c_str(), "SELECT ratelimit FROM t"), nullptr);
  EXPECT_EQ(sorvan_query_sql(path.c_str(), "SELECT * FROM t LIMIT"), nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[SorvaN SQL] query error: WHERE is not supported"), std::string::npos) << err;
  EXPECT_NE(err.find("[SorvaN SQL] query error: Column lists are not supported"), std::string::npos) << err;
  EXPECT_NE(err.find("[SorvaN SQL] query error: SQL parse error"), std::string::npos) << err;
  testing::internal::CaptureStderr();
  // A missing file and a null path both return null and print nothing.
  EXPECT_EQ(sorvan_query_sql(dir.file("missing.srvn").c_str(), "SELECT COUNT(*) FROM t"), nullptr);
  EXPECT_EQ(sorvan_query_sql(nullptr, "SELECT COUNT(*) FROM t"), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Render, QuerySqlPrintsIndentedRecordsOfEveryType) {
  TempDir dir;
  const std::string path = dir.file("q.srvn");
  std::vector<Column> cols;
  // Decimal(2) stores scaled integers: 12345 reads as 123.45 and -5 as -0.05.
  cols.push_back(make_i64_column(std::vector<int64_t>{12345, -5}, ColumnType::decimal(2)));
  // Timestamps are microseconds from the Unix epoch: -1 prints as 1969-12-31 23:59:59.999999 and
  // 1500000 as 1970-01-01 00:00:01.500000.
  cols.push_back(make_i64_column(std::vector<int64_t>{-1, 1500000}, ColumnType::timestamp()));
  // The quote in b"c must come back escaped as \" in the JSON.
  cols.push_back(make_text_column({"a", "b\"c"}));
  Block b = make_block({"dec", "ts", "s"}, std::move(cols));
  {
    auto w = create_srvn_writer(path, b.column_names, {ColumnType::decimal(2), ColumnType::timestamp(), ColumnType::utf8()});
    ASSERT_TRUE(w.ok()) << w.error();
    ASSERT_TRUE(write_srvn_block(**w, b).ok());
    ASSERT_TRUE(finish_srvn_writer(**w).ok());
  }
  // SELECT * records print as JSON indented two spaces per level, with fields in column order.
  EXPECT_STREQ(sorvan_query_sql(path.c_str(), "SELECT * FROM t LIMIT 5"),
               "[\n"
               "  {\n"
               "    \"dec\": 123.45,\n"
               "    \"ts\": \"1969-12-31 23:59:59.999999\",\n"
               "    \"s\": \"a\"\n"
               "  },\n"
               "  {\n"
               "    \"dec\": -0.05,\n"
               "    \"ts\": \"1970-01-01 00:00:01.500000\",\n"
               "    \"s\": \"b\\\"c\"\n"
               "  }\n"
               "]");
  // COUNT(*) keeps the compact form while SELECT * is indented.
  EXPECT_STREQ(sorvan_query_sql(path.c_str(), "SELECT COUNT(*) FROM t"), "[{\"count\": 2}]");
  EXPECT_STREQ(sorvan_query_sql(path.c_str(), "SELECT * FROM t LIMIT 0"), "[]");
}
