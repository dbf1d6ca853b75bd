// The texts sent to the server: identifiers, the INSERT statement, CSV lines
// of COPY and the value texts.
#include "engine/connectors/postgres/sql_text.h"

#include <gtest/gtest.h>

#include <cmath>

#include "engine/base/calendar.h"
#include "engine/connectors/postgres/writer.h"
#include "engine/connectors/sql_names.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::pg;
using namespace sorvan::test;

// quote_identifier wraps the name in double quotes and doubles each quote inside it, so the second
// case, which carries a quote and a whole statement, stays one identifier. An empty name still
// quotes to two quote marks, while a NUL byte or bytes that are not UTF-8 are refused.
TEST(PgSqlText, Identifiers) {
  EXPECT_EQ(quote_identifier("id").value(), "\"id\"");
  EXPECT_EQ(quote_identifier("x\"); DROP TABLE t; --").value(), "\"x\"\"); DROP TABLE t; --\"");
  EXPECT_EQ(quote_identifier("").value(), "\"\"");
  EXPECT_FALSE(quote_identifier(std::string("a\0b", 3)).ok());
  EXPECT_FALSE(quote_identifier("\xC3").ok());

  struct Case { const char* table; const char* want; };
  // quote_table_name splits on dots outside quotes into at most three parts and quotes each one. A
  // part already quoted keeps its dots and doubled quotes as written, so s."Mixed.Case" gives two
  // parts, not three, and a space or semicolon just stays inside the quotes.
  for (const Case& c : std::vector<Case>{{"t", "\"t\""},
                                         {"public.t", "\"public\".\"t\""},
                                         {"db.s.t", "\"db\".\"s\".\"t\""},
                                         {"s.\"Mixed.Case\"", "\"s\".\"Mixed.Case\""},
                                         {"\"a\"\"b\"", "\"a\"\"b\""},
                                         {"My Table", "\"My Table\""},
                                         {"t; DROP TABLE x", "\"t; DROP TABLE x\""}})
    EXPECT_EQ(quote_table_name(c.table).value(), c.want) << c.table;
  // Each of these is refused with InvalidInput: an empty name or an empty part around a dot, a
  // quote never closed, text after a closing quote, and four parts where three is the most.
  for (const char* bad : {"", ".", "a.", ".a", "a..b", "\"open", "\"a\"b", "a.b.c.d"}) {
    auto r = quote_table_name(bad);
    EXPECT_FALSE(r.ok()) << bad;
    if (!r.ok()) {
      EXPECT_EQ(r.error_kind(), ErrorKind::InvalidInput);
    }
  }
}

// insert_statement numbers one placeholder per column. Only the exact mode "upsert" with keys adds
// ON CONFLICT, which updates from EXCLUDED every column not among the keys. When the keys cover
// all columns nothing is left to set, so the conflict does nothing. With no keys, a differently
// cased mode or "append", the statement is a plain INSERT.
TEST(PgSqlText, InsertStatements) {
  const std::vector<std::string> cols = {"id", "name", "score"};
  struct Case { const char* mode; std::vector<std::string> keys; const char* want; };
  for (const Case& c : std::vector<Case>{
           {"upsert", {"id"},
            "INSERT INTO \"t\" (\"id\", \"name\", \"score\") VALUES ($1, $2, $3) ON CONFLICT (\"id\") DO UPDATE SET "
            "\"name\" = EXCLUDED.\"name\", \"score\" = EXCLUDED.\"score\""},
           {"upsert", {"id", "name", "score"},
            "INSERT INTO \"t\" (\"id\", \"name\", \"score\") VALUES ($1, $2, $3) ON CONFLICT (\"id\", \"name\", "
            "\"score\") DO NOTHING"},
           // Names match byte for byte: ID is not id, so id is updated too.
           {"upsert", {"ID"},
            "INSERT INTO \"t\" (\"id\", \"name\", \"score\") VALUES ($1, $2, $3) ON CONFLICT (\"ID\") DO UPDATE SET "
            "\"id\" = EXCLUDED.\"id\", \"name\" = EXCLUDED.\"name\", \"score\" = EXCLUDED.\"score\""},
           {"upsert", {}, "INSERT INTO \"t\" (\"id\", \"name\", \"score\") VALUES ($1, $2, $3)"},
           {"Upsert", {"id"}, "INSERT INTO \"t\" (\"id\", \"name\", \"score\") VALUES ($1, $2, $3)"},
           {"append", {"id"}, "INSERT INTO \"t\" (\"id\", \"name\", \"score\") VALUES ($1, $2, $3)"}})
    EXPECT_EQ(insert_statement("t", cols, c.mode, c.keys).value(), c.want) << c.mode;

  // parse_sql_name_list reads only a JSON array of strings; any other text, including a bare
  // string or an array holding a number, gives an empty list rather than an error.
  EXPECT_EQ(parse_sql_name_list("[\"a\", \"b\"]"), (std::vector<std::string>{"a", "b"}));
  for (const char* other : {"", "x", "{}", "[1]", "[\"a\", 2]", "\"a\""})
    EXPECT_TRUE(parse_sql_name_list(other).empty()) << other;
}

TEST(PgSqlText, ValueTexts) {
  struct D { double v; const char* want; };
  // Whole values print with no decimal point, and large or small ones print in plain digits with
  // no exponent: 1e23 gives 24 digits and 1e-7 seven places. The smallest denormal has no fixed
  // expectation and is checked only by reading its text back with strtod.
  for (const D& d : std::vector<D>{{3.0, "3"}, {0.1, "0.1"}, {-0.0, "-0"}, {1e23, "100000000000000000000000"},
                                   {1e-7, "0.0000001"}, {-2.5, "-2.5"}, {std::nan(""), "NaN"}, {HUGE_VAL, "inf"},
                                   {-HUGE_VAL, "-inf"}, {5e-324, nullptr}}) {
    std::string s;
    append_float_text(s, d.v);
    if (d.want) EXPECT_EQ(s, d.want);
    else EXPECT_EQ(std::strtod(s.c_str(), nullptr), d.v) << s;  // the shortest text reads back
  }
  struct T { int64_t v; bool ts; const char* want; };
  // days_from_civil counts year 0 as 1 BC, so (0,1,1) prints "0001-01-01 BC" and (-43,3,15) prints
  // 44 BC; years past four digits print in full.
  for (const T& t : std::vector<T>{{-1, false, "1969-12-31"},
                                   {0, false, "1970-01-01"},
                                   {days_from_civil(0, 1, 1), false, "0001-01-01 BC"},
                                   {days_from_civil(-43, 3, 15), false, "0044-03-15 BC"},
                                   {days_from_civil(12345, 6, 7), false, "12345-06-07"},
                                   {-1, true, "1969-12-31 23:59:59.999999"},
                                   {1500000, true, "1970-01-01 00:00:01.500000"},
                                   {0, true, "1970-01-01 00:00:00.000000"},
                                   {days_from_civil(0, 12, 31) * 86400000000 + 1, true, "0001-12-31 00:00:00.000001 BC"}}) {
    std::string s;
    // Timestamps are microseconds since 1970 and always print six fraction digits: -1 is one
    // microsecond before midnight, and 1500000 is 1.5 seconds after it.
    EXPECT_TRUE(t.ts ? append_pg_timestamp(s, t.v) : append_pg_date(s, t.v));
    EXPECT_EQ(s, t.want);
  }
  std::string s;
  // Values whose calendar date cannot be printed make the appenders return false instead of
  // writing text.
  EXPECT_FALSE(append_pg_date(s, INT64_MAX));
  EXPECT_FALSE(append_pg_timestamp(s, INT64_MIN));
}

TEST(PgSqlText, CsvRows) {
  struct Q { std::string text; const char* want; };
  // append_csv_quoted leaves plain text and spaces bare but quotes empty text, so it differs from
  // the bare empty field of a NULL. It quotes commas, line ends and quotes (doubled), and also
  // backslash-dot, which on a line alone would end COPY data. Bytes that are not UTF-8 become the
  // replacement character.
  for (const Q& q : std::vector<Q>{{"plain", "plain"},
                                   {"", "\"\""},
                                   {"a,b", "\"a,b\""},
                                   {"say \"hi\"", "\"say \"\"hi\"\"\""},
                                   {"line\nbreak", "\"line\nbreak\""},
                                   {"cr\r", "\"cr\r\""},
                                   {"   ", "   "},
                                   {"\\.", "\"\\.\""},
                                   {"\xC3(", "\xEF\xBF\xBD("}}) {
    std::string out;
    append_csv_quoted(out, q.text);
    EXPECT_EQ(out, q.want) << q.text;
  }

  // Every type, a NULL in each nullable column, Decimal exact at its scale.
  std::vector<Column> cols;
  cols.push_back(make_i64_column(std::vector<int64_t>{-5, 7}));
  cols.push_back(make_f64_column(std::vector<double>{3.0, 0.1}));
  cols.push_back(make_bool_column(std::vector<uint8_t>{1, 0}));
  Column text = make_text_column({"", "x,y"});
  // The validity buffer marks row 0 valid and row 1 NULL; the NULL goes out as an empty unquoted
  // field, while the empty text in row 0 goes out as "".
  text.validity.emplace();
  text.validity->push_back(1);
  text.validity->push_back(0);
  cols.push_back(std::move(text));
  cols.push_back(make_i64_column(std::vector<int64_t>{-1, 0}, ColumnType::date()));
  cols.push_back(make_i64_column(std::vector<int64_t>{1500000, -1}, ColumnType::timestamp()));
  // Decimals are integers scaled by 10^scale: 12345 at scale 2 prints 123.45, and
  // 12345678901234567 prints 123456789012345.67 exactly, more digits than a double holds; scale 0
  // prints the integer.
  cols.push_back(make_i64_column(std::vector<int64_t>{12345, 12345678901234567}, ColumnType::decimal(2)));
  cols.push_back(make_i64_column(std::vector<int64_t>{12345, -5}, ColumnType::decimal(0)));
  // The first JSON text holds quotes, so it is quoted with doubled quotes, while [] goes out bare.
  cols.push_back(make_text_column({"{\"a\":1}", "[]"}, ColumnType::json()));
  const std::vector<std::string> names = {"i", "f", "b", "s", "d", "ts", "dec", "dec0", "j"};
  // check_write_columns runs first; append_csv_rows then writes rows 0 up to 2, one newline-ended
  // line per row, columns in the order given.
  ASSERT_TRUE(check_write_columns(cols, names, 2).ok());
  std::string out;
  ASSERT_TRUE(append_csv_rows(out, cols, names, 0, 2).ok());
  EXPECT_EQ(out,
            "-5,3,t,\"\",1969-12-31,1970-01-01 00:00:01.500000,123.45,12345,\"{\"\"a\"\":1}\"\n"
            "7,0.1,f,,1970-01-01,1969-12-31 23:59:59.999999,123456789012345.67,-5,[]\n");

  // A date the server cannot be sent names its column.
  std::vector<Column> far;
  far.push_back(make_i64_column(std::vector<int64_t>{INT64_MAX}, ColumnType::date()));
  out.clear();
  // The far date is refused while rendering, and the error names the column before describing the
  // value.
  auto st = append_csv_rows(out, far, std::vector<std::string>{"when"}, 0, 1);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().rfind("column 'when': Date value", 0), 0u) << st.error();

  // Columns that cannot be read for the rows asked are refused up front.
  std::vector<Column> broken;
  broken.push_back(make_text_column({"a", "b"}));
  (*broken[0].offsets)[1] = 99;
  EXPECT_FALSE(check_write_columns(broken, std::vector<std::string>{"s"}, 2).ok());
  std::vector<Column> short_col;
  short_col.push_back(make_i64_column(std::vector<int64_t>{1}));
  EXPECT_FALSE(check_write_columns(short_col, std::vector<std::string>{"i"}, 2).ok());
}
