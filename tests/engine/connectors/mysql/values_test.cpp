// Decoding MySQL text-protocol cells: the type table, calendar texts, NULL
// cells, values outside their column's type, text repair and the budget the
// columns grow against. (Numbers: connectors/number_cells_test.cpp.)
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
  EXPECT_EQ(ints.misfits(), 1u);  // counts run on across blocks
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

  // The builder starts over after finish; its row numbers run on.
  EXPECT_TRUE(texts.append("x", 1).ok());
  EXPECT_EQ(texts.rows(), 4u);
  Column again = texts.finish();
  EXPECT_EQ(again.len, 1u);
  EXPECT_FALSE(again.validity.has_value());
}

TEST(MysqlValues, ValuesOutsideTheirColumnsType) {
  // Each cell alone in a column: read as a value (its validity), read as a
  // NULL misfit, or failing the read. A BIGINT UNSIGNED column fails above
  // the Int64 range (its real values the column cannot hold); any UNSIGNED
  // number column takes a value below zero as a misfit; a JSON column takes
  // only one JSON value.
  enum Outcome { Value, Misfit, Fails };
  struct Case {
    ColumnType type;
    Sign sign;
    std::string text;
    Outcome want;
  };
  const ColumnType i64 = ColumnType::int64(), f64 = ColumnType::float64(), json = ColumnType::json();
  const std::vector<Case> cases = {
      {i64, Sign::UnsignedBigint, "9223372036854775807", Value},
      {i64, Sign::UnsignedBigint, "0", Value},
      {i64, Sign::UnsignedBigint, "9223372036854775808", Fails},
      {i64, Sign::UnsignedBigint, "18446744073709551615", Fails},
      {i64, Sign::UnsignedBigint, "18446744073709551616", Fails},
      {i64, Sign::UnsignedBigint, "-1", Misfit},
      {i64, Sign::UnsignedBigint, "-9223372036854775808", Misfit},
      {i64, Sign::UnsignedBigint, "1e3", Misfit},
      {i64, Sign::Unsigned, "-1", Misfit},
      {i64, Sign::Unsigned, "-0", Value},
      {i64, Sign::Unsigned, "4294967295", Value},
      // Only BIGINT UNSIGNED values may pass Int64: elsewhere a misfit.
      {i64, Sign::Unsigned, "9223372036854775808", Misfit},
      {i64, Sign::Signed, "9223372036854775808", Misfit},
      {i64, Sign::Signed, "-1", Value},
      {f64, Sign::Unsigned, "-0.5", Misfit},
      {f64, Sign::Unsigned, "-inf", Misfit},
      {f64, Sign::Unsigned, "-0.0", Value},
      {f64, Sign::Unsigned, "12.50", Value},
      {f64, Sign::Signed, "-0.5", Value},
      {json, Sign::Signed, R"({"a": [1, 2.5, "x", null]})", Value},
      {json, Sign::Signed, "42", Value},
      {json, Sign::Signed, R"("text")", Value},
      {json, Sign::Signed, "null", Value},
      {json, Sign::Signed, R"({"a": 1)", Misfit},
      {json, Sign::Signed, "{'a': 1}", Misfit},
      {json, Sign::Signed, "not json", Misfit},
      {json, Sign::Signed, "", Misfit},
      {json, Sign::Signed, "1 2", Misfit},
      {json, Sign::Signed, "\"\xff\"", Misfit},
      {json, Sign::Signed, std::string(200, '[') + std::string(200, ']'), Misfit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(type_name(c.type) + " " + std::to_string(static_cast<int>(c.sign)) + " " + c.text);
    CellColumn one(c.type, c.sign, "u");
    const auto st = one.append(c.text.data(), c.text.size());
    if (c.want == Fails) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error(), "row 0: column 'u': BIGINT UNSIGNED value " + c.text + " does not fit Int64");
      EXPECT_EQ(one.rows(), 0u);
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_EQ(one.misfits(), c.want == Misfit ? 1u : 0u);
    const Column out = one.finish();
    ASSERT_EQ(out.len, 1u);
    EXPECT_EQ(out.is_valid(0), c.want == Value);
    if (c.want == Value && c.type.tag == TypeTag::Json) {
      EXPECT_EQ(out.text(0), c.text);
    }
  }
}

TEST(MysqlValues, RepairedTextIsCountedApartFromMisfits) {
  // Binary and text columns alike: bytes that are not UTF-8 are replaced
  // (one U+FFFD per invalid sequence) and the value counted as repaired.
  struct Case {
    std::string bytes;
    std::string want;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {std::string("\x00\xFF\x10\xC3", 4), std::string("\x00", 1) + fffd + "\x10" + fffd},
      // DE AD is U+07AD; BE and a lone EF are not.
      {"\xDE\xAD\xBE\xEF", "\xDE\xAD" + fffd + fffd},
      {"\xBE\xEF", fffd + fffd},
      {"\x89PNG\r\n\x1A\n", fffd + "PNG\r\n\x1A\n"},
      {"\xFF", fffd},
      {"a\xED\xA0\x80z", "a" + fffd + fffd + fffd + "z"},
  };
  CellColumn col(ColumnType::utf8());
  for (const Case& c : cases) ASSERT_TRUE(col.append(c.bytes.data(), c.bytes.size()).ok());
  ASSERT_TRUE(col.append("caf\xC3\xA9", 5).ok());  // valid: not counted
  ASSERT_TRUE(col.append(nullptr, 0).ok());
  EXPECT_EQ(col.repaired(), cases.size());
  EXPECT_EQ(col.misfits(), 0u);
  const Column out = col.finish();
  ASSERT_TRUE(out.check().ok()) << out.check().error();
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(out.text(i), cases[i].want) << i;
  EXPECT_EQ(out.text(cases.size()), "caf\xC3\xA9");
  EXPECT_FALSE(out.is_valid(cases.size() + 1));
  EXPECT_EQ(col.repaired(), cases.size());  // counts run on across blocks
}

TEST(MysqlValues, ColumnsGrowWithinTheirBudget) {
  // Two columns against one budget: every growth is charged before it
  // happens (the buffers replaced stay charged), so what the columns
  // allocated never passes the cap; the refused cell appends nothing and
  // names the rows read so far.
  constexpr uint64_t kCap = 64 << 10;
  ResultMemory memory{ResultBudget(kCap)};
  CellColumn text(ColumnType::utf8(), Sign::Signed, "t", &memory);
  CellColumn num(ColumnType::int64(), Sign::Signed, "n", &memory);
  const std::string value(100, 'x');
  uint64_t rows = 0;
  Status st = ok_status();
  for (; rows < 10000; ++rows) {
    memory.at_row(rows);
    st = text.append(value.data(), value.size());
    if (st.ok()) st = rows % 3 ? num.append("7", 1) : num.append_null();
    if (!st.ok()) break;
    ASSERT_GE(memory.held(), text.reserved() + num.reserved());
    ASSERT_LE(memory.held(), kCap);
  }
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "the result outgrew the memory budget of 65536 bytes after " + std::to_string(rows) + " rows");
  // A growth at most doubles what is held: a third of the cap or more was in
  // use when it refused.
  EXPECT_GE(memory.held(), kCap / 3);
  EXPECT_EQ(num.rows(), rows);
  EXPECT_LE(text.rows(), rows + 1);
}
