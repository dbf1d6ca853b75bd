// The date exports: shifting, differences, calendar parts, formatting, NULL
// rows and refused units, parts and patterns.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>

#include <fmt/format.h>

#include "engine/base/calendar.h"
#include "engine/compute/functions/date.h"
#include "compute/functions/fixtures.h"

using namespace sorvan;
using namespace sorvan::test;

namespace {

constexpr int64_t d2024_03_01 = 19783, d2024_02_28 = 19781, d2024_01_01 = 19723, d2023_12_31 = 19722;

// Builds a one-column frame named "d" of type t; valid, when given, holds one 1 or 0 per row, as
// the NULL-row tests use it.
Frame date_frame(ColumnType t, std::vector<int64_t> v, std::vector<uint8_t> valid = {}) {
  return one_column_frame("d", fixed_column(t, v, valid));
}

}  // namespace

// Each case checks one shift and that the result keeps the input's column type. A timestamp moves
// by days * kDayUs, so -1 shifted by -2 days lands at -1 - 2 * kDayUs. A date or int64 column
// moves by whole days.
TEST(DateAdd, ShiftsByTypeAndKeepsType) {
  struct Case { ColumnType t; int64_t v, days, want; };
  const Case cases[] = {
      {ColumnType::date(), 19722, 1, 19723},
      {ColumnType::timestamp(), 0, 1, kDayUs},
      {ColumnType::int64(), 5, 1, 6},
      {ColumnType::timestamp(), -1, -2, -1 - 2 * kDayUs},
      {ColumnType::date(), 0, -719468, -719468},
  };
  for (const Case& c : cases) {
    Frame f = date_frame(c.t, {c.v});
    auto col = take_column(sorvan_date_add(&f, "d", c.days));
    ASSERT_TRUE(col);
    EXPECT_EQ(col->dtype, c.t);
    EXPECT_EQ(i64_values(*col), std::vector<int64_t>{c.want});
    // An input without a validity list gives a result without one.
    EXPECT_FALSE(col->validity);
  }
}

// Each frame holds a harmless 0 before the overflowing row, so one bad row must fail the whole
// call rather than yield a partial column. Example: INT64_MAX - kDayUs + 1 plus one day of
// microseconds is INT64_MAX + 1.
TEST(DateAdd, OverflowFailsInsteadOfWrapping) {
  struct Case { ColumnType t; int64_t v, days; };
  const Case cases[] = {
      {ColumnType::date(), INT64_MAX, 1},
      {ColumnType::int64(), INT64_MIN, -1},
      {ColumnType::timestamp(), 0, INT64_MAX / kDayUs + 1},  // the shift itself overflows
      {ColumnType::timestamp(), INT64_MAX - kDayUs + 1, 1},
  };
  for (const Case& c : cases) {
    Frame f = date_frame(c.t, {0, c.v});
    sorvan_frame* h = nullptr;
    // A refusal returns NULL and writes exactly one stderr line that starts with the function's
    // tag.
    std::string err = stderr_of([&] { h = sorvan_date_add(&f, "d", c.days); });
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(err.rfind("[SorvaN date_add] ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  }
}

// The NULL row holds INT64_MAX, which would overflow if shifted, so the call must skip NULL rows
// instead of failing on them.
TEST(DateAdd, NullRowsStayNullAndDoNotOverflow) {
  Frame f = date_frame(ColumnType::date(), {1, INT64_MAX, 3}, {1, 0, 1});
  auto col = take_column(sorvan_date_add(&f, "d", 1));
  ASSERT_TRUE(col);
  EXPECT_EQ(validity_of(*col), (std::vector<uint8_t>{1, 0, 1}));
  EXPECT_EQ(col->values<int64_t>()[0], 2);
  EXPECT_EQ(col->values<int64_t>()[2], 4);
}

// The unit name is matched without regard to case, and an empty unit counts as days. Units count
// calendar boundaries, not elapsed spans. 2024-03-01 minus 2024-02-28 is 2 days because 2024 has a
// Feb 29, and it is 1 month although under a month has passed. One day across New Year's Eve is 1
// year and 1 month.
TEST(DateDiff, UnitsByCalendarDate) {
  struct Case { int64_t a, b; const char* unit; int64_t want; };
  const Case cases[] = {
      {d2024_03_01, d2024_02_28, "days", 2},   {d2024_03_01, d2024_02_28, "DAYS", 2},
      {d2024_03_01, d2024_02_28, "", 2},       {d2024_03_01, d2024_02_28, "months", 1},
      {d2024_03_01, d2024_02_28, "Years", 0},  {d2024_01_01, d2023_12_31, "years", 1},
      {d2024_01_01, d2023_12_31, "months", 1}, {d2023_12_31, d2024_01_01, "days", -1},
      {d2023_12_31, d2024_01_01, "months", -1},
  };
  for (const Case& c : cases) {
    Frame f = pair_frame(ColumnType::date(), {c.a}, ColumnType::date(), {c.b});
    auto col = take_column(sorvan_date_diff(&f, "a", "b", c.unit));
    ASSERT_TRUE(col) << c.unit;
    EXPECT_EQ(col->dtype, ColumnType::int64());
    EXPECT_EQ(i64_values(*col), std::vector<int64_t>{c.want}) << c.unit;
  }
}

// a and b are two seconds apart but fall on different dates, so the result is 1 day. The timestamp
// -1 lies on 1969-12-31 and 0 on 1970-01-01, so that row gives -1. The mixed frame compares a
// timestamp with a date by the timestamp's date alone.
TEST(DateDiff, TimeOfDayPlaysNoPartAndTypesMix) {
  const int64_t a = (d2024_01_01 + 1) * kDayUs + 1'000'000;  // 2024-01-02 00:00:01
  const int64_t b = d2024_01_01 * kDayUs + 86'399'000'000;    // 2024-01-01 23:59:59
  Frame f = pair_frame(ColumnType::timestamp(), {a, -1}, ColumnType::timestamp(), {b, 0});
  auto col = take_column(sorvan_date_diff(&f, "a", "b", "days"));
  ASSERT_TRUE(col);
  EXPECT_EQ(i64_values(*col), (std::vector<int64_t>{1, -1}));
  Frame mixed = pair_frame(ColumnType::timestamp(), {d2024_03_01 * kDayUs + 5}, ColumnType::date(), {d2024_02_28});
  col = take_column(sorvan_date_diff(&mixed, "a", "b", "days"));
  ASSERT_TRUE(col);
  EXPECT_EQ(i64_values(*col), std::vector<int64_t>{2});
}

TEST(DateDiff, UnknownUnitIsAnError) {
  Frame f = pair_frame(ColumnType::date(), {d2024_03_01}, ColumnType::date(), {d2024_02_28});
  // "day" is refused even though "days" and "DAYS" are accepted, so the match is on the whole
  // plural word.
  for (const char* unit : {"weeks", "hours", "day", "quarters"}) {
    sorvan_frame* h = nullptr;
    std::string err = stderr_of([&] { h = sorvan_date_diff(&f, "a", "b", unit); });
    EXPECT_EQ(h, nullptr) << unit;
    EXPECT_EQ(err, fmt::format("[SorvaN date_diff] Unknown unit '{}'; expected days, months or years\n", unit));
  }
}

// Row 2 has INT64_MAX read as days, which falls outside the calendar and gives NULL rather than an
// error. Row 3 is NULL in b. The same holds for every unit.
TEST(DateDiff, OutOfCalendarAndNullRowsAreNull) {
  std::vector<std::vector<Column>> blocks(1);
  blocks[0].push_back(fixed_column(ColumnType::int64(), {10, INT64_MAX, 7}, {}));
  blocks[0].push_back(fixed_column(ColumnType::date(), {3, 0, 5}, {1, 1, 0}));
  Frame f = blocks_frame({"a", "b"}, std::move(blocks));
  for (const char* unit : {"days", "months", "years"}) {
    auto col = take_column(sorvan_date_diff(&f, "a", "b", unit));
    ASSERT_TRUE(col);
    EXPECT_EQ(validity_of(*col), (std::vector<uint8_t>{1, 0, 0})) << unit;
  }
}

// Weekdays run from 1 for Monday to 7 for Sunday: day 0 is a Thursday (4), day 3 a Sunday (7) and
// day 4 a Monday (1). Timestamp -1 falls on 1969-12-31, a Wednesday. The last two cases show that
// years before 1 are numbered 0 and then -1.
TEST(DateExtract, PartsOfKnownDates) {
  struct Case { ColumnType t; int64_t v; const char* part; int64_t want; };
  const Case cases[] = {
      {ColumnType::date(), 0, "year", 1970},      {ColumnType::date(), 0, "month", 1},
      {ColumnType::date(), 0, "day", 1},          {ColumnType::date(), 0, "weekday", 4},
      {ColumnType::date(), 3, "WEEKDAY", 7},      {ColumnType::date(), 4, "weekday", 1},
      {ColumnType::timestamp(), -1, "year", 1969}, {ColumnType::timestamp(), -1, "day", 31},
      {ColumnType::timestamp(), -1, "weekday", 3}, {ColumnType::int64(), d2024_02_28 + 1, "day", 29},
      {ColumnType::date(), -719528, "year", 0},   {ColumnType::date(), -719529, "year", -1},
  };
  for (const Case& c : cases) {
    Frame f = date_frame(c.t, {c.v});
    auto col = take_column(sorvan_date_extract(&f, "d", c.part));
    ASSERT_TRUE(col);
    EXPECT_EQ(i64_values(*col), std::vector<int64_t>{c.want}) << c.part << " of " << c.v;
  }
}

// The unknown part is refused before any rows are read. With a valid part, huge int64 values
// outside the calendar become NULL rows.
TEST(DateExtract, UnknownPartIsAnErrorAndHugeValuesAreNull) {
  Frame f = date_frame(ColumnType::int64(), {0, INT64_MAX, INT64_MIN});
  sorvan_frame* h = nullptr;
  std::string err = stderr_of([&] { h = sorvan_date_extract(&f, "d", "quarter"); });
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(err, "[SorvaN date_extract] Unknown date part 'quarter'; expected year, month, day or weekday\n");
  auto col = take_column(sorvan_date_extract(&f, "d", "year"));
  ASSERT_TRUE(col);
  EXPECT_EQ(validity_of(*col), (std::vector<uint8_t>{1, 0, 0}));
  EXPECT_EQ(col->values<int64_t>()[0], 1970);
}

// A frame with a schema but no blocks counts as an empty column. A float column and a missing name
// are refused too, and each refusal writes one exact line.
TEST(DateFunctions, ColumnErrors) {
  Frame empty;
  empty.schema = std::make_shared<const Schema>(schema_from_fields({{"d", ColumnType::date()}}));
  Frame floats = one_column_frame("d", make_f64_column(std::vector<double>{1.0}));
  Frame dates = date_frame(ColumnType::date(), {0});
  struct Case { const Frame* f; const char* col; std::string line; };
  const Case cases[] = {
      {&empty, "d", "[SorvaN date_extract] Column 'd' is empty\n"},
      {&floats, "d", "[SorvaN date_extract] Column 'd' is Float64, expected Date/Timestamp/Int64\n"},
      {&dates, "x", "[SorvaN date_extract] Column 'x' not found in block\n"},
  };
  for (const Case& c : cases) {
    sorvan_frame* h = nullptr;
    std::string err = stderr_of([&] { h = sorvan_date_extract(c.f, c.col, "year"); });
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(err, c.line);
  }
  // NULL handle and unusable text: NULL without a line.
  std::string err = stderr_of([&] {
    EXPECT_EQ(sorvan_date_add(nullptr, "d", 1), nullptr);
    EXPECT_EQ(sorvan_date_format(&dates, "d", nullptr), nullptr);
    EXPECT_EQ(sorvan_date_diff(&dates, "d", "\xff", "days"), nullptr);
  });
  EXPECT_EQ(err, "");
}

// %U counts weeks from Sunday, %W from Monday, and %V with %G give the ISO week and year. So
// 2021-01-01 still belongs to ISO week 53 of 2020, and 2024-12-30 opens 2025-W01. %e pads with a
// space, giving " 1". %%, %n and %t give a percent sign, a newline and a tab. Text outside
// directives, including multibyte text, is copied unchanged.
TEST(DateFormat, PatternsOfDates) {
  struct Case { int64_t days; const char* pattern; const char* want; };
  const Case cases[] = {
      {0, "%d/%m/%Y", "01/01/1970"},
      {d2024_03_01, "%F", "2024-03-01"},
      {d2024_03_01, "%U %W %V %G %j %a %A %b %B %u %w %D %e %C %y", "08 09 09 2024 061 Fri Friday Mar March 5 5 03/01/24  1 20 24"},
      {18628, "%G-W%V %U %W %g", "2020-W53 00 00 20"},  // 2021-01-01
      {20087, "%G-W%V %U %W %g", "2025-W01 52 53 25"},  // 2024-12-30
      {19358, "%G-W%V %U %W %g", "2022-W52 01 00 22"},  // 2023-01-01
      {0, "100%% on %h%n%t.", "100% on Jan\n\t."},
      {0, "", ""},
      {-719529, "%Y|%F", "-0001|-0001-12-31"},
      {0, "日付 %Y", "日付 1970"},
  };
  for (const Case& c : cases) {
    Frame f = date_frame(ColumnType::date(), {c.days});
    auto col = take_column(sorvan_date_format(&f, "d", c.pattern));
    ASSERT_TRUE(col) << c.pattern;
    EXPECT_EQ(col->dtype, ColumnType::utf8());
    EXPECT_EQ(text_values(*col), std::vector<std::string>{c.want}) << c.pattern;
  }
}

// Each timestamp prints the date of its own day, so -1 is still 1969-12-31 and kDayUs - 1 is still
// 1970-01-01.
TEST(DateFormat, TimestampsPrintTheirUtcDate) {
  Frame f = date_frame(ColumnType::timestamp(), {-1, 0, kDayUs - 1});
  auto col = take_column(sorvan_date_format(&f, "d", "%d/%m/%Y"));
  ASSERT_TRUE(col);
  EXPECT_EQ(text_values(*col), (std::vector<std::string>{"31/12/1969", "01/01/1970", "01/01/1970"}));
}

TEST(DateFormat, PatternsADateCannotRenderFailWithOneLine) {
  Frame f = date_frame(ColumnType::date(), {0});
  // A date has no time of day, so %H, %M, %T, %z and %s are refused. So are the unknown %q, the
  // modified %Ey, a lone trailing % and a % followed by a multibyte character.
  for (const char* p : {"%H", "%Y %M", "%T", "%z", "%s", "%q", "%Ey", "abc%", "%\xc3\xa9"}) {
    sorvan_frame* h = nullptr;
    std::string err = stderr_of([&] { h = sorvan_date_format(&f, "d", p); });
    EXPECT_EQ(h, nullptr) << p;
    EXPECT_EQ(err.rfind("[SorvaN date_format] ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

// A NULL row and an out-of-calendar row both become NULL, and their text is empty.
TEST(DateFormat, NullAndOutOfCalendarRowsAreNull) {
  Frame f = date_frame(ColumnType::int64(), {0, 1, INT64_MAX}, {1, 0, 1});
  auto col = take_column(sorvan_date_format(&f, "d", "%F"));
  ASSERT_TRUE(col);
  EXPECT_EQ(validity_of(*col), (std::vector<uint8_t>{1, 0, 0}));
  EXPECT_EQ(col->text(0), "1970-01-01");
  EXPECT_EQ(col->text(1), "");
}

// The first third of the values goes to block 0 and the rest to block 1, and the values run from
// -50000 to 49999. Every 997th row is checked against format_date and civil_from_days.
TEST(DateFunctions, SeveralBlocksAndManyRows) {
  // Enough rows to cross the parallel ranges and text chunks.
  const int64_t n = 100'000;
  std::vector<int64_t> a, b;
  for (int64_t i = 0; i < n; ++i) (i < n / 3 ? a : b).push_back(i - 50'000);
  std::vector<std::vector<Column>> blocks(2);
  blocks[0].push_back(fixed_column(ColumnType::date(), a));
  blocks[1].push_back(fixed_column(ColumnType::date(), b));
  Frame f = blocks_frame({"d"}, std::move(blocks));
  auto added = take_column(sorvan_date_add(&f, "d", 10));
  auto text = take_column(sorvan_date_format(&f, "d", "%F"));
  auto day = take_column(sorvan_date_extract(&f, "d", "day"));
  ASSERT_TRUE(added && text && day);
  ASSERT_EQ(added->len, static_cast<uint64_t>(n));
  ASSERT_EQ(text->len, static_cast<uint64_t>(n));
  for (int64_t i = 0; i < n; i += 997) {
    EXPECT_EQ(added->values<int64_t>()[i], i - 50'000 + 10);
    EXPECT_EQ(std::string(text->text(i)), *format_date(i - 50'000));
    EXPECT_EQ(day->values<int64_t>()[i], static_cast<int64_t>(civil_from_days(i - 50'000).day));
  }
}

// Rows where i % 11 == 0 hold INT64_MAX and fall outside the calendar. Rows where i % 5 == 0 are
// NULL, and row 0 is both. Every row is checked against the compiled pattern, and any row that is
// NULL for either reason must have empty text.
TEST(DateFormat, ManyRowsWithNullAndOutOfCalendarRows) {
  // Rows over several ranges of the result, with gaps to close between them.
  const int64_t n = 70'000;
  std::vector<int64_t> v(n);
  std::vector<uint8_t> valid(n);
  for (int64_t i = 0; i < n; ++i) {
    v[i] = i % 11 == 0 ? INT64_MAX : i * 37 - 1'000'000;
    valid[i] = i % 5 != 0;
  }
  Frame f = date_frame(ColumnType::int64(), v, valid);
  auto col = take_column(sorvan_date_format(&f, "d", "%e %B %Y"));
  ASSERT_TRUE(col);
  ASSERT_EQ(col->len, static_cast<uint64_t>(n));
  auto pattern = DatePattern::compile("%e %B %Y");
  ASSERT_TRUE(pattern.ok());
  for (int64_t i = 0; i < n; ++i) {
    const bool value = valid[i] && i % 11 != 0;
    ASSERT_EQ((*col->validity)[i], value) << i;
    std::string want;
    if (value) pattern->render(v[i], want);
    ASSERT_EQ(std::string(col->text(i)), want) << i;
  }
}

// A pattern of 1024 bytes with no directives is copied into the result as it is. One byte more is
// refused with one line, before any row is formatted.
TEST(DateFormat, LongPatternsAreRefused) {
  Frame f = date_frame(ColumnType::date(), {0});
  std::string ok(1024, 'x'), too_long(1025, 'x');
  auto col = take_column(sorvan_date_format(&f, "d", ok.c_str()));
  ASSERT_TRUE(col);
  EXPECT_EQ(col->text(0), ok);
  std::string err = stderr_of([&] { EXPECT_EQ(sorvan_date_format(&f, "d", too_long.c_str()), nullptr); });
  EXPECT_EQ(err, "[SorvaN date_format] Pattern is longer than 1024 bytes\n");
}
