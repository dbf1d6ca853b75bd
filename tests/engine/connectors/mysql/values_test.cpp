// Decoding MySQL text-protocol cells: the type table, numbers, calendar
// texts, NULL cells and text repair.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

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
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"12.50", 12.5},       {"-0.5", -0.5},        {"+3", 3.0},
      {"1e3", 1000.0},       {".5", 0.5},           {"1e400", HUGE_VAL},
      {"-1e400", -HUGE_VAL}, {"1e-400", 0.0},       {"inf", HUGE_VAL},
      {"-Infinity", -HUGE_VAL}, {"", std::nullopt}, {"-", std::nullopt},
      {"abc", std::nullopt}, {"1,5", std::nullopt}, {" 1", std::nullopt},
      {"1.5x", std::nullopt}, {"--1", std::nullopt},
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
  ints.append("5", 1);
  ints.append(nullptr, 0);
  ints.append("7.0", 3);
  Column c = ints.finish();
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
  floats.append("1.5", 3);
  floats.append("-2", 2);
  Column f = floats.finish();
  EXPECT_FALSE(f.validity.has_value());
  EXPECT_EQ(f.value_at<double>(1), -2.0);

  // Text: invalid bytes repaired, NULL an empty NULL cell, empty text valid.
  CellColumn texts(ColumnType::utf8());
  texts.append("a\xff" "b", 3);
  texts.append(nullptr, 0);
  texts.append("", 0);
  Column t = texts.finish();
  ASSERT_TRUE(t.check().ok());
  EXPECT_EQ(t.text(0), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(t.text(1), "");
  EXPECT_FALSE(t.is_valid(1));
  EXPECT_TRUE(t.is_valid(2));

  // The builder starts over after finish.
  texts.append("x", 1);
  Column again = texts.finish();
  EXPECT_EQ(again.len, 1u);
  EXPECT_FALSE(again.validity.has_value());
}
