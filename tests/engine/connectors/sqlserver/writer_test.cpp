// The SQL Server frame writer: cell literals, INSERT and MERGE texts with
// bracketed names, the key text, and batches handed over in runs. (Writes
// against the TDS peer are tested through the export in
// tests/capi/sqlserver_test.cpp.)
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "engine/base/calendar.h"
#include "engine/connectors/sqlserver/writer.h"
#include "engine/connectors/sql_names.h"

using namespace sorvan;
using namespace sorvan::mssql;
using namespace sorvan::test;

namespace {

// Errors are turned into text so failing and passing literals share one table of expected strings.
std::string literal(const Column& c, uint64_t row = 0) {
  std::string out;
  auto st = append_sqlserver_literal(out, c, row);
  return st.ok() ? out : "<error: " + st.error() + ">";
}

// Only the type changes and the stored integers stay, so an out-of-range value can be given a date
// type.
Column with_type(Column c, ColumnType t) {
  c.dtype = t;
  return c;
}

// Builds one validity byte per row, all set to 1, then clears the given row.
Column with_null(Column c, uint64_t row) {
  c.validity.emplace(c.len, static_cast<uint8_t>(1));
  (*c.validity)[row] = 0;
  return c;
}

}  // namespace

TEST(SqlServerWriter, CellLiterals) {
  const double inf = std::numeric_limits<double>::infinity();
  // Worked values: dates count days from 1970-01-01, so 11016 is 2000-02-29. Timestamps count
  // microseconds, so -1 is one microsecond before midnight. Decimals keep their scale, so 12345 at
  // scale 2 is 123.45 and -5 is -0.05. A boolean byte of 2 is written as 1. Texts take N'…' with
  // each quote doubled, and a byte that is not UTF-8 leaves an empty text.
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
      // Four-digit years written directly, the others as the calendar's texts.
      {make_i64_column(std::vector<int64_t>{11016}, ColumnType::date()), "'2000-02-29'"},
      {make_i64_column(std::vector<int64_t>{-719528}, ColumnType::date()), "'0000-01-01'"},
      {make_i64_column(std::vector<int64_t>{-719529}, ColumnType::date()), "'-0001-12-31'"},
      {make_i64_column(std::vector<int64_t>{2932896}, ColumnType::date()), "'9999-12-31'"},
      {make_i64_column(std::vector<int64_t>{2932897}, ColumnType::date()), "'+10000-01-01'"},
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
      {make_text_column({"'a''b'"}), "N'''a''''b'''"},
      {make_text_column({"'"}), "N''''"},
      {make_text_column({""}), "N''"},
      {make_text_column({"\xC3"}), "N''"},
      {make_text_column({"\xF0\x9F\x98\x80"}), "N'\xF0\x9F\x98\x80'"},
      {make_text_column({"{\"a\":'x'}"}, ColumnType::json()), "N'{\"a\":''x''}'"},
      {with_null(make_i64_column(std::vector<int64_t>{5}), 0), "NULL"},
      {with_null(make_text_column({"x"}), 0), "NULL"},
      {with_type(make_i64_column(std::vector<int64_t>{INT64_MAX}), ColumnType::date()),
       "<error: day 9223372036854775807 is outside the calendar's years>"},
  };
  // Streaming want names the failing case.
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
  // Upsert with every column as a key has nothing to update, so it has no WHEN MATCHED part. Mode
  // names are case-sensitive, so "Upsert" inserts. Upsert without keys and replace also insert.
  // Dotted names are split and each part is bracketed, with ] doubled.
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
    // 0 and 2 cover both rows of the block, so every case shows the two VALUES tuples.
    ASSERT_TRUE(build_write_statement(sql, *parts, block, 0, 2).ok());
    EXPECT_EQ(sql, c.want);
  }
  // Doubling each ] keeps the whole table text inside one bracketed name. It has no dot, so it
  // stays a single part.
  auto hostile = write_statement_parts("t]; DROP TABLE x; --", {"a]b"}, "append", {});
  ASSERT_TRUE(hostile.ok());
  EXPECT_EQ(hostile->table, "[t]]; DROP TABLE x; --]");
  EXPECT_EQ(hostile->columns[0], "[a]]b]");
  // An empty table name yields no statement parts.
  EXPECT_FALSE(write_statement_parts("", names, "append", {}).ok());
}

TEST(SqlServerWriter, KeyTextIsAJsonArrayOfStringsOrNothing) {
  // Space around the array is allowed. Any text that is not an array of strings gives the same
  // empty list as no keys at all.
  EXPECT_EQ(parse_sql_name_list(" [\"id\", \"x\"] "), (std::vector<std::string>{"id", "x"}));
  for (const char* bad : {"", "null", "\"id\"", "[1]", "[\"id\", 2]", "{\"a\":1}", "[", "id"})
    EXPECT_TRUE(parse_sql_name_list(bad).empty()) << bad;
}

TEST(SqlServerWriter, RunsOfBatchesFollowTheRowSize) {
  Frame narrow;
  ASSERT_TRUE(add_block(narrow, make_block({"id"}, {make_i64_column(std::vector<int64_t>{1, 2})})).ok());
  // A row of one integer allows 8 batches per run, while a 3000-byte text cell brings it down to
  // 1.
  EXPECT_EQ(batches_per_run(narrow), 8u);
  Frame wide;
  ASSERT_TRUE(add_block(wide, make_block({"s"}, {make_text_column({std::string(3000, 'x')})})).ok());
  EXPECT_EQ(batches_per_run(wide), 1u);
}

