// The SQL Server frame writer: cell literals, INSERT and MERGE texts with
// bracketed names, batches of 500 inside one transaction, and the rollback
// of a failed write (against the TDS peer).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "capi/helper.h"
#include "connectors/sqlserver/tds_peer.h"
#include "engine/connectors/sqlserver/writer.h"
#include "sorvan.h"

using namespace sorvan;
using namespace sorvan::mssql;
using namespace sorvan::test;

namespace {

std::string literal(const Column& c, uint64_t row = 0) {
  std::string out;
  auto st = append_sqlserver_literal(out, c, row);
  return st.ok() ? out : "<error: " + st.error() + ">";
}

Column with_type(Column c, ColumnType t) {
  c.dtype = t;
  return c;
}

Column with_null(Column c, uint64_t row) {
  c.validity.emplace(c.len, static_cast<uint8_t>(1));
  (*c.validity)[row] = 0;
  return c;
}

}  // namespace

TEST(SqlServerWriter, CellLiterals) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<Column, std::string>> cases = {
      {make_i64_column(std::vector<int64_t>{-42}), "-42"},
      {make_i64_column(std::vector<int64_t>{INT64_MIN}), "-9223372036854775808"},
      {make_f64_column(std::vector<double>{1.0}), "1"},
      {make_f64_column(std::vector<double>{0.1}), "0.1"},
      {make_f64_column(std::vector<double>{2.5}), "2.5"},
      {make_f64_column(std::vector<double>{0.0001}), "0.0001"},
      {make_f64_column(std::vector<double>{1e20}), "100000000000000000000"},
      {make_f64_column(std::vector<double>{-0.0}), "-0"},
      {make_f64_column(std::vector<double>{std::nan("")}), "<error: nan has no SQL Server float value>"},
      {make_f64_column(std::vector<double>{-inf}), "<error: -inf has no SQL Server float value>"},
      {make_bool_column(std::vector<uint8_t>{2}), "1"},
      {make_bool_column(std::vector<uint8_t>{0}), "0"},
      {make_i64_column(std::vector<int64_t>{0}, ColumnType::date()), "'1970-01-01'"},
      {make_i64_column(std::vector<int64_t>{-1}, ColumnType::date()), "'1969-12-31'"},
      // Typed: every date/time column type takes a datetime2.
      {make_i64_column(std::vector<int64_t>{-1}, ColumnType::timestamp()),
       "CAST('1969-12-31T23:59:59.999999' AS datetime2(6))"},
      {make_i64_column(std::vector<int64_t>{1500000}, ColumnType::timestamp()),
       "CAST('1970-01-01T00:00:01.500000' AS datetime2(6))"},
      {make_i64_column(std::vector<int64_t>{12345}, ColumnType::decimal(2)), "123.45"},
      {make_i64_column(std::vector<int64_t>{7}, ColumnType::decimal(0)), "7"},
      {make_i64_column(std::vector<int64_t>{-5}, ColumnType::decimal(2)), "-0.05"},
      // Exact where a double would not be: 2^53 + 1 at scale 2.
      {make_i64_column(std::vector<int64_t>{9007199254740993LL}, ColumnType::decimal(2)), "90071992547409.93"},
      {make_text_column({"O'Brien"}), "N'O''Brien'"},
      {make_text_column({""}), "N''"},
      {make_text_column({"\xC3"}), "N''"},
      {make_text_column({"\xF0\x9F\x98\x80"}), "N'\xF0\x9F\x98\x80'"},
      {make_text_column({"{\"a\":'x'}"}, ColumnType::json()), "N'{\"a\":''x''}'"},
      {with_null(make_i64_column(std::vector<int64_t>{5}), 0), "NULL"},
      {with_null(make_text_column({"x"}), 0), "NULL"},
      {with_type(make_i64_column(std::vector<int64_t>{INT64_MAX}), ColumnType::date()),
       "<error: day 9223372036854775807 is outside the calendar's years>"},
  };
  for (const auto& [col, want] : cases) EXPECT_EQ(literal(col), want) << want;
}

TEST(SqlServerWriter, InsertAndMergeTexts) {
  Block block = make_block({"id", "name"}, {make_i64_column(std::vector<int64_t>{1, 2}), make_text_column({"a", "b"})});
  const std::vector<std::string> names = {"id", "name"};
  struct Case {
    std::string table, mode;
    std::vector<std::string> keys;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"t", "upsert", {"id"},
       "MERGE INTO [t] AS T USING (VALUES (1, N'a'), (2, N'b')) AS S ([id], [name]) ON (T.[id] = S.[id]) WHEN "
       "MATCHED THEN UPDATE SET T.[name] = S.[name] WHEN NOT MATCHED THEN INSERT ([id], [name]) VALUES (S.[id], "
       "S.[name]);"},
      {"t", "upsert", {"id", "name"},
       "MERGE INTO [t] AS T USING (VALUES (1, N'a'), (2, N'b')) AS S ([id], [name]) ON (T.[id] = S.[id] AND "
       "T.[name] = S.[name]) WHEN NOT MATCHED THEN INSERT ([id], [name]) VALUES (S.[id], S.[name]);"},
      {"dbo.t", "append", {}, "INSERT INTO [dbo].[t] ([id], [name]) VALUES (1, N'a'), (2, N'b');"},
      {"t", "Upsert", {"id"}, "INSERT INTO [t] ([id], [name]) VALUES (1, N'a'), (2, N'b');"},
      {"t", "upsert", {}, "INSERT INTO [t] ([id], [name]) VALUES (1, N'a'), (2, N'b');"},
      {"[odd]]name].x", "replace", {}, "INSERT INTO [odd]]name].[x] ([id], [name]) VALUES (1, N'a'), (2, N'b');"},
  };
  for (const Case& c : cases) {
    auto parts = write_statement_parts(c.table, names, c.mode, c.keys);
    ASSERT_TRUE(parts.ok()) << parts.error();
    std::string sql;
    ASSERT_TRUE(build_write_statement(sql, *parts, block, 0, 2).ok());
    EXPECT_EQ(sql, c.want);
  }
  auto hostile = write_statement_parts("t]; DROP TABLE x; --", {"a]b"}, "append", {});
  ASSERT_TRUE(hostile.ok());
  EXPECT_EQ(hostile->table, "[t]]; DROP TABLE x; --]");
  EXPECT_EQ(hostile->columns[0], "[a]]b]");
  EXPECT_FALSE(write_statement_parts("", names, "append", {}).ok());
}

TEST(SqlServerWriter, KeyTextIsAJsonArrayOfStringsOrNothing) {
  EXPECT_EQ(parse_sqlserver_keys(" [\"id\", \"x\"] "), (std::vector<std::string>{"id", "x"}));
  for (const char* bad : {"", "null", "\"id\"", "[1]", "[\"id\", 2]", "{\"a\":1}", "[", "id"})
    EXPECT_TRUE(parse_sqlserver_keys(bad).empty()) << bad;
}

namespace {

// A frame of one block: id 0..n-1 and a name.
sorvan_frame* id_frame(int64_t n) {
  std::vector<int64_t> ids;
  std::vector<std::string> names;
  for (int64_t i = 0; i < n; ++i) {
    ids.push_back(i);
    names.push_back("n" + std::to_string(i));
  }
  Frame f;
  EXPECT_TRUE(add_block(f, make_block({"id", "name"}, {make_i64_column(ids), make_text_column(names)})).ok());
  return into_handle(std::move(f));
}

// Rows in a statement's VALUES list.
std::size_t rows_in(const std::string& sql) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = sql.find("), (", at)) != std::string::npos; ++at) ++n;
  return n + 1;
}

}  // namespace

TEST(SqlServerWriter, WritesBatchesOf500InsideOneTransaction) {
  TdsPeer peer;
  if (auto why = peer.start("{}")) GTEST_SKIP() << *why;
  sorvan_frame* h = id_frame(1234);
  const std::string conn = peer.conn();
  testing::internal::CaptureStderr();
  EXPECT_EQ(sorvan_write_sqlserver(h, conn.c_str(), "sales.t", "append", "[]"), 1234);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  sorvan_free_manager(h);
  auto batches = peer.events("batch");
  ASSERT_EQ(batches.size(), 5u);
  EXPECT_EQ(TdsPeer::field(batches[0], "text"), "BEGIN TRANSACTION");
  EXPECT_EQ(TdsPeer::field(batches[0], "transaction"), "0000000000000000");
  const std::string tx = TdsPeer::field(batches[1], "transaction");
  EXPECT_NE(tx, "0000000000000000") << "requests inside the transaction carry its descriptor";
  const std::size_t want_rows[] = {500, 500, 234};
  for (int i = 0; i < 3; ++i) {
    const std::string sql = TdsPeer::field(batches[1 + i], "text");
    EXPECT_EQ(sql.rfind("INSERT INTO [sales].[t] ([id], [name]) VALUES (", 0), 0u) << sql.substr(0, 80);
    EXPECT_EQ(rows_in(sql), want_rows[i]);
    EXPECT_EQ(TdsPeer::field(batches[1 + i], "transaction"), tx);
  }
  EXPECT_NE(TdsPeer::field(batches[1], "text").find("(499, N'n499');"), std::string::npos);
  EXPECT_EQ(TdsPeer::field(batches[4], "text"), "COMMIT TRANSACTION");
  EXPECT_TRUE(peer.events("rpc").empty()) << "rows travel as SQL batches";
}

TEST(SqlServerWriter, AFailedBatchRollsBackAndNamesItsRows) {
  TdsPeer peer;
  if (auto why = peer.start(R"({"responses":[{"tokens":[{"t":"done","status":16,"count":500}]},
      {"tokens":[{"t":"error","number":2627,"message":"Violation of PRIMARY KEY constraint 'pk'."},{"t":"done","status":2,"count":0}]}]})"))
    GTEST_SKIP() << *why;
  sorvan_frame* h = id_frame(1500);
  const std::string conn = peer.conn();
  testing::internal::CaptureStderr();
  EXPECT_EQ(sorvan_write_sqlserver(h, conn.c_str(), "t", "append", "[]"), -100);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[SorvaN] sorvan_write_sqlserver error: MSSQL write failed (rows 500..1000): server error 2627 (severity "
            "16, state 1, line 1): Violation of PRIMARY KEY constraint 'pk'.\n");
  sorvan_free_manager(h);
  auto batches = peer.events("batch");
  ASSERT_EQ(batches.size(), 4u);
  EXPECT_EQ(TdsPeer::field(batches[3], "text"), "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION");
  EXPECT_EQ(TdsPeer::field(batches[3], "transaction"), TdsPeer::field(batches[1], "transaction"));
}

TEST(SqlServerWriter, UpsertNullsAndEmptyFrames) {
  TdsPeer peer;
  if (auto why = peer.start("{}")) GTEST_SKIP() << *why;
  const std::string conn = peer.conn();
  Column name = make_text_column({"O'Brien", "x"});
  name.validity.emplace(2, static_cast<uint8_t>(1));
  (*name.validity)[1] = 0;
  Frame f;
  ASSERT_TRUE(add_block(f, make_block({"id", "name"}, {make_i64_column(std::vector<int64_t>{1, 2}), name})).ok());
  sorvan_frame* h = into_handle(std::move(f));
  EXPECT_EQ(sorvan_write_sqlserver(h, conn.c_str(), "t", "upsert", "[\"id\"]"), 2);
  sorvan_free_manager(h);
  auto batches = peer.events("batch");
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(TdsPeer::field(batches[1], "text"),
            "MERGE INTO [t] AS T USING (VALUES (1, N'O''Brien'), (2, NULL)) AS S ([id], [name]) ON (T.[id] = S.[id]) "
            "WHEN MATCHED THEN UPDATE SET T.[name] = S.[name] WHEN NOT MATCHED THEN INSERT ([id], [name]) VALUES "
            "(S.[id], S.[name]);");

  // No rows: a login, then nothing; an unreachable server fails even then.
  sorvan_frame* empty = into_handle(empty_frame());
  EXPECT_EQ(sorvan_write_sqlserver(empty, conn.c_str(), "t", "append", "[]"), 0);
  EXPECT_EQ(peer.events("login7").size(), 2u);
  EXPECT_EQ(peer.events("batch").size(), 3u);
  testing::internal::CaptureStderr();
  EXPECT_EQ(sorvan_write_sqlserver(empty, "Server=127.0.0.1,1;Encrypt=false", "t", "append", "[]"), -100);
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind(
                "[SorvaN] sorvan_write_sqlserver error: MSSQL TCP connect failed: ", 0),
            0u);
  sorvan_free_manager(empty);
}

namespace {

// A frame of one column per block.
sorvan_frame* blocks_frame(const std::string& name, std::vector<Column> blocks) {
  Frame f;
  for (Column& c : blocks) EXPECT_TRUE(add_block(f, make_block({name}, {std::move(c)})).ok());
  return into_handle(std::move(f));
}

}  // namespace

TEST(SqlServerWriter, WritesWhatEveryDateTimeColumnTakesAndRefusesNonFiniteFloats) {
  // Each case: a frame written into table t whose column types the peer
  // knows -> the code, the line, and what the peer did.
  const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    std::string column_type;
    std::function<sorvan_frame*()> frame;
    int64_t rc;
    std::string line;
    std::string peer;  // "rows" (stored), "refused" (error 241 from the peer), "none" (no login)
  };
  const std::vector<Case> cases = {
      {"microsecond timestamps into datetime", "datetime",
       [] { return blocks_frame("ts", {make_i64_column(std::vector<int64_t>{-1, 1500001}, ColumnType::timestamp())}); },
       2, "", "rows"},
      {"microsecond timestamps into datetime2", "datetime2",
       [] { return blocks_frame("ts", {make_i64_column(std::vector<int64_t>{0}, ColumnType::timestamp())}); }, 1, "",
       "rows"},
      {"text with 3 fraction digits into datetime", "datetime",
       [] { return blocks_frame("ts", {make_text_column({"2024-01-01 10:00:00.123"})}); }, 1, "", "rows"},
      {"text with 6 fraction digits into datetime (refused by a server too)", "datetime",
       [] { return blocks_frame("ts", {make_text_column({"2024-01-01 10:00:00.123456"})}); }, -100,
       "[SorvaN] sorvan_write_sqlserver error: MSSQL write failed (rows 0..1): server error 241 (severity 16, state "
       "1, line 1): Conversion failed when converting date and/or time from character string.\n",
       "refused"},
      {"NaN", "float", [=] { return blocks_frame("x", {make_f64_column(std::vector<double>{1.5, nan})}); }, -100,
       "[SorvaN] sorvan_write_sqlserver error: MSSQL write failed: column 'x' holds nan at row 1; SQL Server float "
       "columns take no NaN or infinity (nothing was written)\n",
       "none"},
      {"an infinity in a later block", "float",
       [=] {
         return blocks_frame("x", {make_f64_column(std::vector<double>{1, 2}), make_f64_column(std::vector<double>{3, -inf})});
       },
       -100,
       "[SorvaN] sorvan_write_sqlserver error: MSSQL write failed: column 'x' holds -inf at row 3; SQL Server float "
       "columns take no NaN or infinity (nothing was written)\n",
       "none"},
      {"NaN under a NULL", "float",
       [=] { return blocks_frame("x", {with_null(make_f64_column(std::vector<double>{nan, 0.25}), 0)}); }, 2, "",
       "rows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TdsPeer peer;
    const std::string column = c.column_type == "float" ? "x" : "ts";
    if (auto why = peer.start(R"({"tables":{"t":{")" + column + R"(":")" + c.column_type + R"("}}})"))
      GTEST_SKIP() << *why;
    sorvan_frame* h = c.frame();
    const std::string conn = peer.conn();
    int64_t rc = 0;
    EXPECT_EQ(stderr_of([&] { rc = sorvan_write_sqlserver(h, conn.c_str(), "t", "append", "[]"); }), c.line);
    sorvan_free_manager(h);
    EXPECT_EQ(rc, c.rc);
    if (c.peer == "none") {
      EXPECT_TRUE(peer.events("login7").empty()) << "refused before connecting";
      continue;
    }
    EXPECT_EQ(peer.events("refused").size(), c.peer == "refused" ? 1u : 0u);
    EXPECT_EQ(peer.events("rows").size(), c.peer == "rows" ? 1u : 0u);
    if (c.peer == "refused") {
      auto batches = peer.events("batch");
      EXPECT_EQ(TdsPeer::field(batches.back(), "text"), "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION");
    }
  }
}

TEST(SqlServerWriter, TimestampsTravelAsTypedValues) {
  TdsPeer peer;
  if (auto why = peer.start(R"({"tables":{"t":{"ts":"datetime"}}})")) GTEST_SKIP() << *why;
  sorvan_frame* h = blocks_frame("ts", {make_i64_column(std::vector<int64_t>{-1, 86399999999}, ColumnType::timestamp())});
  const std::string conn = peer.conn();
  EXPECT_EQ(sorvan_write_sqlserver(h, conn.c_str(), "t", "append", "[]"), 2);
  sorvan_free_manager(h);
  auto rows = peer.events("rows");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(TdsPeer::field(rows[0], "rows"),
            R"j([[{"k":"cast","v":"1969-12-31T23:59:59.999999","type":"datetime2(6)"}],)j"
            R"j([{"k":"cast","v":"1970-01-01T23:59:59.999999","type":"datetime2(6)"}]])j");
}
