// What the MySQL writers check before sending a row (which values a column
// would store changed), and how they read a view's tables out of its stored
// definition. No server needed.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "engine/connectors/mysql/catalogue.h"
#include "engine/connectors/mysql/value_fit.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::mysql;

namespace {

// Builds the fit of a catalogue column named "c" from its data type, full column type, decimal
// scale and fractional-second precision. Scale and fsp default to 0, so DECIMAL and temporal
// columns must pass them, as dec (scale 1) and dt3 (fsp 3) do below.
ColumnFit fit_of(const char* data_type, const char* column_type, unsigned scale = 0, unsigned fsp = 0) {
  return column_fit_of({"c", data_type, column_type, scale, fsp});
}

// One day in microseconds, 86,400,000,000. The int64_t keeps the product out of int, which it
// would overflow. Timestamp cells below count microseconds from 1970, so 19000 * kDay is midnight
// of day 19000, and adding 3723000000 (1 h 2 min 3 s) moves it off midnight.
constexpr int64_t kDay = int64_t{86400} * 1000000;

}  // namespace

// The count is the fraction digits left once the exponent is applied and trailing zeros dropped.
// "25e-1" is 2.5, giving 1. "1.5e3" is 1500, giving 0. "0.001e2" is 0.1, giving 1. "-12.340" gives
// 2. Surrounding spaces are accepted, a huge negative exponent reports 1000000, and anything not a
// plain decimal number (hex, a bare exponent, an empty text, two points) gives nullopt.
TEST(MysqlValueFit, FractionDigitsOfNumberTexts) {
  const std::vector<std::pair<const char*, std::optional<uint64_t>>> cases = {
      {"2.5", 1},         {"2.50", 1},        {"25e-1", 1},     {"7", 0},        {"1.5e3", 0},
      {"-0.000", 0},      {" 7 ", 0},         {"1.25E1", 1},    {"0.001e2", 1},  {"+.5", 1},
      {"5.", 0},          {"100e-2", 0},      {"-12.340", 2},   {"1e-1000000000000", 1000000},
      {"abc", std::nullopt}, {"1e", std::nullopt}, {"", std::nullopt}, {".", std::nullopt},
      {"1.2.3", std::nullopt}, {"7x", std::nullopt}, {"0x10", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(needed_fraction_digits(text), want) << "'" << text << "'";
}

// Each case is a one-cell column checked against one column's fit. True also covers values the
// server itself rejects with an error, such as 1e300 or a word into INT. Only a silent change
// counts as not fitting.
TEST(MysqlValueFit, CellsAColumnWouldStoreChanged) {
  const ColumnFit integer = fit_of("int", "int(11)"), dec = fit_of("decimal", "decimal(5,1)", 1),
                  small_dec = fit_of("decimal", "decimal(10,8)", 8), year = fit_of("year", "year(4)"),
                  date = fit_of("date", "date"), dt0 = fit_of("datetime", "datetime"),
                  dt3 = fit_of("timestamp", "timestamp(3)", 0, 3), time2 = fit_of("time", "time(2)", 0, 2),
                  text = fit_of("varchar", "varchar(10)"), dbl = fit_of("double", "double"),
                  big = fit_of("bigint", "bigint(20)"), ubig = fit_of("bigint", "bigint(20) unsigned"),
                  intc = fit_of("int", "int(11)");
  const double nan = std::nan("");
  struct Case {
    const char* what;
    ColumnFit fit;
    Column column;  // one cell
    bool fits;
  };
  auto f64 = [](double v) { return make_f64_column(std::vector<double>{v}); };
  // The optional type says how the same int64 is read. Under decimal(2), 125 is 1.25. Under date
  // it is a day count. Under timestamp it is microseconds.
  auto i64 = [](int64_t v, ColumnType t = ColumnType::int64()) { return make_i64_column(std::vector<int64_t>{v}, t); };
  auto txt = [](const char* v) { return make_text_column({v}); };
  const ColumnType ts = ColumnType::timestamp();
  // 0.1 + 0.2 is not exactly 0.3 as a double, so it needs more than one fraction digit while 0.1
  // fits. 2^63 is one past INT64_MAX and fails BIGINT. -2^63 is exactly INT64_MIN and fits. The
  // double just below 2^63 is 2^63 - 1024. A timestamp of -1 is one microsecond before midnight,
  // so it is not a date.
  const std::vector<Case> cases = {
      {"2.5 into INT", integer, f64(2.5), false},
      {"2.0 into INT", integer, f64(2.0), true},
      {"-0.0 into INT", integer, f64(-0.0), true},
      {"NaN into INT", integer, f64(nan), false},
      {"inf into DECIMAL", dec, f64(INFINITY), false},
      {"1e300 into INT (the server's range error)", integer, f64(1e300), true},
      {"Decimal 1.25 into INT", integer, i64(125, ColumnType::decimal(2)), false},
      {"Decimal 3.00 into INT", integer, i64(300, ColumnType::decimal(2)), true},
      {"text 2.5 into INT", integer, txt("2.5"), false},
      {"text 25e-1 into INT", integer, txt("25e-1"), false},
      {"text 2.0 into INT", integer, txt("2.0"), true},
      {"a word into INT (the server's error)", integer, txt("two"), true},
      {"1.25 into DECIMAL(5,1)", dec, f64(1.25), false},
      {"1.2 into DECIMAL(5,1)", dec, f64(1.2), true},
      {"0.1 into DECIMAL(5,1)", dec, f64(0.1), true},
      {"0.1 + 0.2 into DECIMAL(5,1)", dec, f64(0.1 + 0.2), false},
      {"1e-7 into DECIMAL(10,8)", small_dec, f64(1e-7), true},
      {"1.5e-8 into DECIMAL(10,8)", small_dec, f64(1.5e-8), false},
      {"Decimal 1.250 into DECIMAL(5,1)", dec, i64(1250, ColumnType::decimal(3)), false},
      {"Decimal 1.200 into DECIMAL(5,1)", dec, i64(1200, ColumnType::decimal(3)), true},
      {"text 1.25 into DECIMAL(5,1)", dec, txt("1.25"), false},
      {"text 1.20 into DECIMAL(5,1)", dec, txt("1.20"), true},
      {"Int64 5 into YEAR", year, i64(5), false},
      {"Int64 2005 into YEAR", year, i64(2005), true},
      {"Int64 0 into YEAR", year, i64(0), true},
      {"Boolean true into YEAR", year, make_bool_column(std::vector<uint8_t>{1}), false},
      {"Float64 99 into YEAR", year, f64(99), false},
      {"a time of day into DATE", date, i64(19000 * kDay + 3723000000, ts), false},
      {"midnight into DATE", date, i64(19000 * kDay, ts), true},
      {"midnight before 1970 into DATE", date, i64(-3 * kDay, ts), true},
      {"a microsecond before midnight into DATE", date, i64(-1, ts), false},
      {"a Date into DATE", date, i64(19000, ColumnType::date()), true},
      {"text with a time into DATE", date, txt("2024-01-02 03:04:05"), false},
      {"text at midnight into DATE", date, txt("2024-01-02 00:00:00.000"), true},
      {"a date text into DATE", date, txt("2024-01-02"), true},
      {".7 s into DATETIME", dt0, i64(1700000000700000, ts), false},
      {"whole seconds into DATETIME", dt0, i64(1700000000000000, ts), true},
      {".7 s before 1970 into DATETIME", dt0, i64(-300000, ts), false},
      {".7 s into TIMESTAMP(3)", dt3, i64(1700000000700000, ts), true},
      {".7001 s into TIMESTAMP(3)", dt3, i64(1700000000700100, ts), false},
      {"text .7 into DATETIME", dt0, txt("2024-01-02 03:04:05.7"), false},
      {"text .000 into DATETIME", dt0, txt("2024-01-02 03:04:05.000 "), true},
      {"time text .50 into TIME(2)", time2, txt("10:00:00.50"), true},
      {"time text .505 into TIME(2)", time2, txt("10:00:00.505"), false},
      {"2.5 into VARCHAR", text, f64(2.5), true},
      {"2.5 into DOUBLE", dbl, f64(2.5), true},
      // The server stores a double past BIGINT as its edge without a word.
      {"2^63 into BIGINT", big, f64(9223372036854775808.0), false},
      {"9.3e18 into BIGINT", big, f64(9.3e18), false},
      {"the double below 2^63 into BIGINT", big, f64(9223372036854774784.0), true},
      {"-2^63 into BIGINT", big, f64(-9223372036854775808.0), true},
      {"the double below -2^63 into BIGINT", big, f64(-9223372036854777856.0), false},
      {"2^63 into BIGINT UNSIGNED", ubig, f64(9223372036854775808.0), true},
      {"2^64 into BIGINT UNSIGNED", ubig, f64(18446744073709551616.0), false},
      {"2^63 into INT (the server's range error)", intc, f64(9223372036854775808.0), true},
  };
  // Row 0 is each one-cell column's only cell.
  for (const Case& c : cases) EXPECT_EQ(cell_fits(c.fit, c.column, 0), c.fits) << c.what;
}

TEST(MysqlValueFit, FirstUnwritableCellInRowOrderThenColumnOrder) {
  // The frame's columns in another letter case than the table's, which
  // also has a column the frame lacks.
  const std::vector<CatalogueColumn> table = {{"ID", "int", "int(11)", 0, 0},
                                              {"other", "int", "int(11)", 0, 0},
                                              {"Amount", "decimal", "decimal(5,1)", 1, 0},
                                              {"day", "date", "date", 0, 0}};
  const std::vector<std::string> names = {"id", "amount", "day", "note"};
  // Frame names are matched to catalogue columns without regard to letter case, so "id" finds "ID"
  // and "amount" finds "Amount". The result has one fit per frame name in frame order, and "note",
  // which the catalogue lacks, gets FitKind::Any.
  const std::vector<ColumnFit> fits = frame_column_fits(table, names);
  ASSERT_EQ(fits.size(), 4u);
  EXPECT_EQ(fits[0].kind, FitKind::Integer);
  EXPECT_EQ(fits[1].kind, FitKind::Decimal);
  EXPECT_EQ(fits[3].kind, FitKind::Any);
  const int64_t far = int64_t{253402300800000000};  // year 10000
  // Columns come out in the order of names. The note column is sized from ids, so the three
  // vectors passed in must have equal lengths.
  auto block_of = [&](std::vector<double> ids, std::vector<double> amounts, std::vector<int64_t> days) {
    return make_block(names, {make_f64_column(ids), make_f64_column(amounts),
                              make_i64_column(days, ColumnType::timestamp()),
                              make_text_column(std::vector<std::string>(ids.size(), "x"))});
  };
  struct Case {
    const char* what;
    Block block;
    std::optional<uint64_t> row;
    std::string error;
  };
  // Rows are scanned before columns. The earliest bad row is reported even when a later row fails
  // in an earlier column, and within one row the leftmost bad column wins. A date column's message
  // shows the timestamp with six fraction digits, while an out-of-range year gets its own wording.
  const std::vector<Case> cases = {
      {"every cell fits", block_of({1, 2, 3}, {1.5, 2, 0.1}, {0, kDay, 2 * kDay}), std::nullopt, ""},
      {"a later column in an earlier row wins", block_of({1, 2.5, 3}, {1.5, 2, 0.25}, {0, kDay, 2 * kDay}), 1,
       "column 'id': int(11) cannot hold the value 2.5 unchanged"},
      {"the first column wins in the same row", block_of({1, 2.5, 3}, {1.5, 2.25, 0.1}, {0, kDay, 2 * kDay}), 1,
       "column 'id': int(11) cannot hold the value 2.5 unchanged"},
      {"a decimal", block_of({1, 2, 3}, {1.5, 2, 1.25}, {0, kDay, 2 * kDay}), 2,
       "column 'amount': decimal(5,1) cannot hold the value 1.25 unchanged"},
      {"a time of day", block_of({1, 2, 3}, {1.5, 2, 1.2}, {0, kDay + 700000, 2 * kDay}), 1,
       "column 'day': date cannot hold the value 1970-01-02 00:00:00.700000 unchanged"},
      {"a year MySQL cannot hold", block_of({1, 2, 3}, {1.5, 2, 1.2}, {0, 0, far}), 2,
       "column 'day': year 10000 is outside MySQL's years 0 to 9999"},
  };
  for (const Case& c : cases) {
    // The last two arguments act as a half-open row range here: (0, 3) covers rows 0 to 2.
    auto bad = first_unwritable(c.block, names, fits, 0, 3);
    ASSERT_EQ(bad.has_value(), c.row.has_value()) << c.what;
    if (!bad) continue;
    EXPECT_EQ(bad->row, *c.row) << c.what;
    EXPECT_EQ(bad->error.message, c.error) << c.what;
  }
  // Only the rows asked about; without fits, only the years.
  const Block b = block_of({2.5, 1, 1}, {1, 1, 1}, {0, 0, far});
  // Only row 1 is checked, so the 2.5 in row 0 and year 10000 in row 2 both go unseen.
  EXPECT_FALSE(first_unwritable(b, names, fits, 1, 2).has_value());
  // With no fits, only the year check runs: row 0's 2.5 passes and row 2's year 10000 is still
  // caught.
  auto years = first_unwritable(b, names, {}, 0, 3);
  ASSERT_TRUE(years.has_value());
  EXPECT_EQ(years->row, 2u);
}

// binds_as_text says whether a prepared INSERT sends the cell as text. load_carries says whether a
// LOAD DATA file's text for a cell of that type gives the same value in that column.
TEST(MysqlValueFit, HowACellTravelsIntoEachColumn) {
  // Whether a prepared INSERT binds every cell as its text, and whether a
  // LOAD DATA file's text gives the same value, by column and cell type.
  const ColumnType i64 = ColumnType::int64(), f64 = ColumnType::float64(), b = ColumnType::boolean(),
                   dec = ColumnType::decimal(2), date = ColumnType::date(), ts = ColumnType::timestamp(),
                   txt = ColumnType::utf8();
  struct Case {
    const char* data_type;
    const char* column_type;
    bool as_text;
    std::vector<ColumnType> loads, not_loads;
  };
  const std::vector<Case> cases = {
      {"varchar", "varchar(40)", true, {i64, f64, b, dec, date, ts, txt}, {}},
      {"longblob", "longblob", true, {f64, ts, txt}, {}},
      {"bigint", "bigint(20)", false, {i64, f64, b, dec, txt}, {date, ts}},
      {"double", "double", false, {i64, f64, dec, txt}, {date}},
      {"decimal", "decimal(10,2)", false, {i64, f64, dec, txt}, {ts}},
      {"datetime", "datetime(6)", false, {date, ts, txt}, {i64, f64}},
      {"bit", "bit(16)", false, {txt}, {i64, f64, b, dec}},
      {"year", "year(4)", false, {txt}, {i64, f64, b, dec, date}},
      {"enum", "enum('a','b')", false, {txt}, {i64}},
      {"time", "time", false, {txt}, {ts}},
      {"json", "json", false, {txt}, {f64}},
  };
  for (const Case& c : cases) {
    // Scale and fsp are 0, so only the two type strings decide these answers.
    const ColumnFit fit = column_fit_of({"c", c.data_type, c.column_type, 0, 0});
    EXPECT_EQ(binds_as_text(fit), c.as_text) << c.data_type;
    for (ColumnType t : c.loads) EXPECT_TRUE(load_carries(fit, t)) << c.data_type << " " << type_name(t);
    for (ColumnType t : c.not_loads) EXPECT_FALSE(load_carries(fit, t)) << c.data_type << " " << type_name(t);
  }
  // A frame column the catalogue does not name never goes in a file.
  EXPECT_FALSE(load_carries(ColumnFit{}, txt));
  EXPECT_FALSE(binds_as_text(ColumnFit{}));
}

// Names are read as backquoted `schema`.`name` pairs. A doubled backquote is one backquote ("d``b"
// gives d`b), a dot inside quotes stays in the name, and single-quoted strings, including their
// doubled '' quotes, are skipped. A three-part `db`.`t`.`id` counts as db.t, and repeats appear
// once, in order of first appearance.
TEST(MysqlCatalogue, TablesOfAStoredViewDefinition) {
  using Names = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* definition;
    Names want;
  };
  const std::vector<Case> cases = {
      {"select `db`.`t`.`id` AS `id`,`db`.`t`.`c` AS `c` from `db`.`t` where `db`.`t`.`id` > 0", {{"db", "t"}}},
      // An alias names its columns as pairs, which are looked up in vain.
      {"select `x`.`id` AS `id` from `db`.`v` `x`", {{"x", "id"}, {"db", "v"}}},
      {"select 1 AS `a` from `d``b`.`t.x` join `db`.`u` on(1)", {{"d`b", "t.x"}, {"db", "u"}}},
      // Quoted strings are not names.
      {"select `db`.`t`.`a` AS `a` from `db`.`t` where `db`.`t`.`a` = '`no`.`such`' or `db`.`t`.`a` = 'it''s `x`.`y`'",
       {{"db", "t"}}},
      {"select 1 AS `1`", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(view_table_names(c.definition, 64), c.want) << c.definition;
  // The second argument caps the count: with 2, only the first two of three pairs in text order
  // are kept.
  EXPECT_EQ(view_table_names("`a`.`b`, `c`.`d`, `e`.`f`", 2), (Names{{"a", "b"}, {"c", "d"}}));
}
