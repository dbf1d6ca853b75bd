// The statements and LOAD DATA text of the MySQL writer: backtick quoting of
// hostile names, the three INSERT forms, and field rendering with NULLs.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/base/calendar.h"
#include "engine/connectors/mysql/sql_text.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::mysql;

TEST(MysqlSqlText, TableNames) {
  const std::pair<const char*, const char*> ok[] = {
      {"t", "`t`"},
      {"db.t", "`db`.`t`"},
      {"a`b", "`a``b`"},
      {"`a.b`", "`a.b`"},
      {"db.`x``y.z`", "`db`.`x``y.z`"},
      {"t; DROP TABLE x", "`t; DROP TABLE x`"},
  };
  for (const auto& [in, want] : ok) {
    auto q = quote_table_name(in);
    ASSERT_TRUE(q.ok()) << in << ": " << q.error();
    EXPECT_EQ(*q, want) << in;
  }
  for (const char* bad : {"", ".", "db.", ".t", "a.b.c", "`open", "`a`b"})
    EXPECT_FALSE(quote_table_name(bad).ok()) << bad;
  EXPECT_FALSE(quote_table_name(std::string_view("a\0b", 3)).ok());
  EXPECT_FALSE(quote_identifier("\xC3").ok());
  EXPECT_FALSE(quote_identifier("").ok());
}

TEST(MysqlSqlText, InsertForms) {
  const std::vector<std::string> cols = {"id", "name", "score"};
  struct Case {
    const char* mode;
    std::vector<std::string> keys;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"append", {}, "INSERT INTO `t` (`id`, `name`, `score`) VALUES (?, ?, ?)"},
      {"upsert", {}, "INSERT INTO `t` (`id`, `name`, `score`) VALUES (?, ?, ?)"},
      {"UPSERT", {"id"}, "INSERT INTO `t` (`id`, `name`, `score`) VALUES (?, ?, ?)"},
      {"upsert",
       {"id"},
       "INSERT INTO `t` (`id`, `name`, `score`) VALUES (?, ?, ?) ON DUPLICATE KEY UPDATE `name` = VALUES(`name`), "
       "`score` = VALUES(`score`)"},
      // Every column a key: an existing row is left as it is (the first key
      // set to itself), not skipped by INSERT IGNORE, which would also store
      // a value too long for its column cut short.
      {"upsert",
       {"score", "id", "name"},
       "INSERT INTO `t` (`id`, `name`, `score`) VALUES (?, ?, ?) ON DUPLICATE KEY UPDATE `score` = `score`"},
      // A key the frame does not have fails (the plain form names no key).
      {"upsert", {"id", "nope"}, nullptr},
      {"append", {"nope"}, "INSERT INTO `t` (`id`, `name`, `score`) VALUES (?, ?, ?)"},
  };
  for (const Case& c : cases) {
    auto s = insert_statement("t", cols, c.mode, c.keys);
    if (!c.want) {
      ASSERT_FALSE(s.ok()) << c.mode;
      EXPECT_EQ(s.error(), "the upsert key 'nope' is not a column of the frame");
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(*s, c.want) << c.mode;
  }
  auto load = load_data_statement("db.t", {"a`b", "c"}, "sorvan_infile");
  ASSERT_TRUE(load.ok());
  EXPECT_EQ(*load,
            "LOAD DATA LOCAL INFILE 'sorvan_infile' INTO TABLE `db`.`t` CHARACTER SET utf8mb4 FIELDS TERMINATED BY ',' "
            "OPTIONALLY ENCLOSED BY '\"' ESCAPED BY '' LINES TERMINATED BY '\\n' (`a``b`, `c`)");
}

TEST(MysqlSqlText, LoadRowsRenderEveryTypeAndNull) {
  auto valid = [](Column c, std::vector<uint8_t> marks) {
    ByteBuffer v;
    v.append(marks.data(), marks.size());
    c.validity.emplace(std::move(v));
    return c;
  };
  const std::vector<std::string> names = {"i", "f", "b", "d", "ts", "dec", "dec0", "txt"};
  std::vector<Column> cols = {
      make_i64_column(std::vector<int64_t>{-5, 0}),
      valid(make_f64_column(std::vector<double>{1e20, 0.1}), {1, 0}),
      make_bool_column(std::vector<uint8_t>{1, 0}),
      make_i64_column(std::vector<int64_t>{19782, -1}, ColumnType::date()),
      make_i64_column(std::vector<int64_t>{0, -1}, ColumnType::timestamp()),
      make_i64_column(std::vector<int64_t>{12345, -5}, ColumnType::decimal(2)),
      make_i64_column(std::vector<int64_t>{7, 9223372036854775807}, ColumnType::decimal(0)),
      valid(make_text_column({"NULL", "a,\"b\"\nc"}), {1, 1}),
  };
  std::string out;
  ASSERT_TRUE(append_load_rows(out, cols, names, 0, 2).ok());
  EXPECT_EQ(out,
            "-5,100000000000000000000,1,2024-02-29,1970-01-01 00:00:00,123.45,7,\"NULL\"\n"
            "0,NULL,0,1969-12-31,1969-12-31 23:59:59.999999,-0.05,9223372036854775807,\"a,\"\"b\"\"\nc\"\n");
  // A NULL text is the bare word; an empty text stays an (empty) text.
  std::vector<Column> t = {valid(make_text_column({"", "x"}), {1, 0})};
  out.clear();
  ASSERT_TRUE(append_load_rows(out, t, std::vector<std::string>{"t"}, 0, 2).ok());
  EXPECT_EQ(out, "\"\"\nNULL\n");
  // MySQL's year 0 has four digits (no era); 1e15 is all its digits.
  std::vector<Column> zero = {make_i64_column(std::vector<int64_t>{days_from_civil(0, 1, 1)}, ColumnType::date()),
                              make_f64_column(std::vector<double>{1e15})};
  out.clear();
  ASSERT_TRUE(append_load_rows(out, zero, std::vector<std::string>{"d", "f"}, 0, 1).ok());
  EXPECT_EQ(out, "0000-01-01,1000000000000000\n");
  // A date outside the calendar cannot be written.
  std::vector<Column> far = {make_i64_column(std::vector<int64_t>{INT64_MAX / 2}, ColumnType::date())};
  out.clear();
  auto st = append_load_rows(out, far, std::vector<std::string>{"when"}, 0, 1);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("column 'when'"), std::string::npos) << st.error();
}
