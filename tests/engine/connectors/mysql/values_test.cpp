// Decoding MySQL text-protocol cells: the type table, numbers, calendar
// texts, NULL cells and text repair.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "engine/connectors/mysql/values.h"

using namespace sorvan;
using namespace sorvan::mysql;

TEST(MysqlValues, TypeTable) {
  const std::pair<unsigned, TypeTag> cases[] = {
      {0, TypeTag::Float64},    {1, TypeTag::Int64},      {2, TypeTag::Int64},      {3, TypeTag::Int64},
      {4, TypeTag::Float64},    {5, TypeTag::Float64},    {6, TypeTag::Utf8},       {7, TypeTag::Timestamp},
      {8, TypeTag::Int64},      {9, TypeTag::Int64},      {10, TypeTag::Date},      {11, TypeTag::Utf8},
      {12, TypeTag::Timestamp}, {13, TypeTag::Int64},     {14, TypeTag::Date},      {15, TypeTag::Utf8},
      {16, TypeTag::Utf8},      {17, TypeTag::Timestamp}, {18, TypeTag::Timestamp}, {19, TypeTag::Utf8},
      {244, TypeTag::Utf8},     {245, TypeTag::Json},     {246, TypeTag::Float64},  {247, TypeTag::Utf8},
      {252, TypeTag::Utf8},     {253, TypeTag::Utf8},     {255, TypeTag::Utf8},     {9999, TypeTag::Utf8},
  };
  for (auto [code, tag] : cases) EXPECT_EQ(column_type_for_mysql(code).tag, tag) << code;
}

TEST(MysqlValues, Integers) {
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"0", 0},
      {"+7", 7},
      {"-42", -42},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"7.0", std::nullopt},
      {" 7", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {"+-5", std::nullopt},
      {"--5", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(read_mysql_int(text), want) << text;
}

TEST(MysqlValues, Floats) {
  const std::pair<std::string, std::optional<double>> cases[] = {
      {"12.50", 12.5},       {"-0.5", -0.5},        {"+3", 3.0},
      {"1e3", 1000.0},       {".5", 0.5},           {"1e400", HUGE_VAL},
      {"-1e400", -HUGE_VAL}, {"1e-400", 0.0},       {"inf", HUGE_VAL},
      {"-Infinity", -HUGE_VAL}, {"", std::nullopt}, {"-", std::nullopt},
      {"abc", std::nullopt}, {"1,5", std::nullopt}, {" 1", std::nullopt},
      {"1.5x", std::nullopt}, {"--1", std::nullopt},
      // Past the range however the digits are written: 1e390 with a
      // negative exponent, 1e-401 with a positive one.
      {"1" + std::string(400, '0') + "e-10", HUGE_VAL},
      {"0." + std::string(400, '0') + "1e+0", 0.0},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(read_mysql_float(text), want) << text;
  auto nan = read_mysql_float("NaN");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(MysqlValues, CalendarTexts) {
  EXPECT_EQ(read_mysql_date("2024-02-29"), 19782);
  EXPECT_EQ(read_mysql_date("1970-01-01"), 0);
  EXPECT_EQ(read_mysql_date("1969-12-31 23:59:59"), -1);
  EXPECT_EQ(read_mysql_date("0000-00-00"), std::nullopt);
  EXPECT_EQ(read_mysql_date("2023-02-29"), std::nullopt);
  EXPECT_EQ(read_mysql_timestamp("1970-01-01 00:00:01.500000"), 1500000);
  EXPECT_EQ(read_mysql_timestamp("1970-01-02"), 86400000000);
  EXPECT_EQ(read_mysql_timestamp("1969-12-31 23:59:59.999999"), -1);
  EXPECT_EQ(read_mysql_timestamp("0000-00-00 00:00:00"), std::nullopt);
  EXPECT_EQ(read_mysql_timestamp("12:34:56"), std::nullopt);
}

TEST(MysqlValues, CellsBecomeColumnsWithNulls) {
  // Int64: NULL and an unreadable text are NULL cells with a zero slot.
  CellColumn ints(ColumnType::int64());
  EXPECT_TRUE(ints.append("5", 1).ok());
  EXPECT_TRUE(ints.append(nullptr, 0).ok());
  EXPECT_TRUE(ints.append("7.0", 3).ok());
  // The unreadable text is counted; SQL NULL is not.
  EXPECT_EQ(ints.misfits(), 1u);
  Column c = ints.finish();
  EXPECT_EQ(ints.misfits(), 0u);
  ASSERT_EQ(c.len, 3u);
  ASSERT_TRUE(c.validity.has_value());
  EXPECT_EQ(c.value_at<int64_t>(0), 5);
  EXPECT_EQ(c.value_at<int64_t>(1), 0);
  EXPECT_EQ(c.value_at<int64_t>(2), 0);
  EXPECT_TRUE(c.is_valid(0));
  EXPECT_FALSE(c.is_valid(1));
  EXPECT_FALSE(c.is_valid(2));
  EXPECT_TRUE(c.check().ok());

  // No NULLs: no validity buffer at all.
  CellColumn floats(ColumnType::float64());
  EXPECT_TRUE(floats.append("1.5", 3).ok());
  EXPECT_TRUE(floats.append("-2", 2).ok());
  EXPECT_EQ(floats.misfits(), 0u);
  Column f = floats.finish();
  EXPECT_FALSE(f.validity.has_value());
  EXPECT_EQ(f.value_at<double>(1), -2.0);

  // Text: invalid bytes repaired, NULL an empty NULL cell, empty text valid.
  CellColumn texts(ColumnType::utf8());
  EXPECT_TRUE(texts.append("a\xff" "b", 3).ok());
  EXPECT_TRUE(texts.append(nullptr, 0).ok());
  EXPECT_TRUE(texts.append("", 0).ok());
  EXPECT_EQ(texts.misfits(), 0u);  // repaired, not refused
  Column t = texts.finish();
  ASSERT_TRUE(t.check().ok());
  EXPECT_EQ(t.text(0), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(t.text(1), "");
  EXPECT_FALSE(t.is_valid(1));
  EXPECT_TRUE(t.is_valid(2));

  // The builder starts over after finish.
  EXPECT_TRUE(texts.append("x", 1).ok());
  Column again = texts.finish();
  EXPECT_EQ(again.len, 1u);
  EXPECT_FALSE(again.validity.has_value());
}

TEST(MysqlValues, UnsignedBigintAboveInt64Fails) {
  // A BIGINT UNSIGNED column reads values up to INT64_MAX; above that it
  // fails with a line and appends nothing. A signed column (or any other
  // unreadable text) keeps reading such a text as NULL.
  struct Case {
    const char* text;
    bool unsigned_64;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{"9223372036854775807", true, true},
                                         {"9223372036854775808", true, false},
                                         {"18446744073709551615", true, false},
                                         {"18446744073709551616", true, false},
                                         {"9223372036854775808", false, true},
                                         {"1e3", true, true},
                                         {"-1", true, true}}) {
    CellColumn col(ColumnType::int64(), c.unsigned_64, "u");
    auto st = col.append(c.text, std::strlen(c.text));
    EXPECT_EQ(st.ok(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(st.error(), std::string("column 'u': BIGINT UNSIGNED value ") + c.text + " does not fit Int64");
      EXPECT_EQ(col.rows(), 0u) << c.text;
    } else {
      EXPECT_EQ(col.rows(), 1u) << c.text;
    }
  }
}

TEST(MysqlValues, RowPacketsHoldExactlyTheirCells) {
  using Cells = std::vector<std::optional<std::string>>;
  struct Case {
    std::string packet;
    std::size_t columns;
    Cells want;         // when it reads
    const char* error;  // when it does not
  };
  const std::string huge = std::string("\xFE", 1) + std::string("\x00\x00\x00\x00\x00\x00\x00\x40", 8) + "xyz";
  const std::vector<Case> cases = {
      {"\x01" "a\x01" "b", 2, {"a", "b"}, nullptr},
      {std::string("\xFB\x00", 2), 2, {std::nullopt, ""}, nullptr},
      {std::string("\xFC\x03\x00", 3) + "abc", 1, {"abc"}, nullptr},
      // A length the packet cannot hold, 2^62 included (not its low 32 bits).
      {huge, 1, {}, "value 0 announces 4611686018427387904 bytes, 3 are left in its packet"},
      {"\x64xyz", 1, {}, "value 0 announces 100 bytes, 3 are left in its packet"},
      {"\x01" "a\x01" "b", 1, {}, "it has 2 more bytes after the value of its last column"},
      {"\x01" "a", 2, {}, "it ends after 1 of 2 values"},
      {"", 1, {}, "it ends after 0 of 1 values"},
      {"\xFC\x01", 1, {}, "it ends inside the length of value 0"},
      {"\xFF", 1, {}, "value 0 has the length prefix 0xFF"},
  };
  for (const Case& c : cases) {
    std::vector<std::optional<std::string_view>> cells;
    auto st = split_text_row(c.packet, c.columns, cells);
    if (c.error) {
      ASSERT_FALSE(st.ok()) << c.error;
      EXPECT_EQ(st.error(), c.error);
      EXPECT_EQ(st.error_kind(), ErrorKind::Corrupt);
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.error();
    Cells got;
    for (const auto& v : cells) got.push_back(v ? std::optional<std::string>(std::string(*v)) : std::nullopt);
    EXPECT_EQ(got, c.want);
  }
}
