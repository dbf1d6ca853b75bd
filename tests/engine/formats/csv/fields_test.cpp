// CSV field conversions: one grammar per type, NULL for what does not read.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "engine/formats/csv/chunk_parser.h"
#include "engine/formats/csv/fields.h"
#include "test_util.h"

namespace sorvan {
namespace {

// The first cell of the record `field,end` (a second column keeps an empty
// field from being an empty line), with its misfit count.
struct Cell {
  // valid holds the first cell's validity. i, f or text holds its value according to the column
  // type, and misfits holds the misfit count of column 0 only.
  bool valid;
  int64_t i = 0;
  double f = 0;
  std::string text;
  uint64_t misfits = 0;
};

// Parses the record with parse_chunk directly, without a header, and reads the first cell back
// from the slot its type uses.
Cell read_cell(ColumnType type, const std::string& line) {
  Schema s;
  s.column_names = {"v", "w"};
  s.column_types = {type, ColumnType::utf8()};
  CsvReaderConfig cfg;
  cfg.has_header = false;
  csv::ChunkResult r = csv::parse_chunk(line + ",end\n", s, cfg, false);
  EXPECT_EQ(r.stop, csv::ChunkStop::End);
  EXPECT_EQ(r.block.rows, 1u);
  Cell out;
  // Returns early when the record did not come out as exactly one row; the EXPECTs above have
  // already recorded the failure.
  if (r.block.rows != 1) return out;
  const Column& c = r.block.columns[0];
  EXPECT_TRUE(c.check().ok());
  out.valid = c.is_valid(0);
  // Booleans are one byte per row in data. Date, timestamp and decimal values are read from int64
  // slots, as Int64 values are.
  if (type.tag == TypeTag::Float64) out.f = c.values<double>()[0];
  else if (type.tag == TypeTag::Boolean) out.i = c.data[0];
  else if (type.is_variable()) out.text = std::string(c.text(0));
  else out.i = c.values<int64_t>()[0];
  // An empty misfits vector counts as zero.
  out.misfits = r.misfits.empty() ? 0 : r.misfits[0];
  return out;
}

constexpr std::optional<int64_t> kNull = std::nullopt;

TEST(CsvFields, IntegerLikeTypes) {
  struct Case {
    ColumnType type;
    std::string field;
    std::optional<int64_t> want;  // nullopt: NULL, counted as a misfit unless empty
  };
  // Timestamps are microseconds since the epoch. The .25 case adds 250000, 1969-12-31 23:59:59 is
  // -1000000, and a date alone sits 37800000000 below ts, which is 10.5 hours.
  const int64_t ts = 1705314600000000;  // 2024-01-15 10:30:00 UTC
  // Int64 accepts a sign, surrounding blanks, quotes and leading zeros, but one past INT64_MAX is
  // NULL. Slash dates put the day first and, in the cases here, take only hours and minutes after
  // them. Decimals are scaled integers rounded half away from zero: 12.345 at scale 2 gives 1235,
  // -12.345 gives -1235, and 2.5 at scale 0 gives 3. Twenty nines at scale 2 overflow to NULL.
  const std::vector<Case> cases = {
      {ColumnType::int64(), "-7", -7},
      {ColumnType::int64(), "+7", 7},
      {ColumnType::int64(), " 1 ", 1},
      {ColumnType::int64(), "\"42\"", 42},
      {ColumnType::int64(), "9223372036854775807", INT64_MAX},
      {ColumnType::int64(), "-9223372036854775808", INT64_MIN},
      {ColumnType::int64(), "000000000000000000000000012", 12},
      {ColumnType::int64(), "9223372036854775808", kNull},
      {ColumnType::int64(), "12abc", kNull},
      {ColumnType::int64(), "2x", kNull},
      {ColumnType::int64(), "3.7", kNull},
      {ColumnType::int64(), "1e3", kNull},
      {ColumnType::int64(), "n/a", kNull},
      {ColumnType::int64(), "-", kNull},
      {ColumnType::int64(), "\x80 5", kNull},  // a stray byte before the blank is no white space
      {ColumnType::int64(), "", kNull},
      {ColumnType::boolean(), "yes", 1},
      {ColumnType::boolean(), "True", 1},
      {ColumnType::boolean(), "1", 1},
      {ColumnType::boolean(), "Y", 1},
      {ColumnType::boolean(), " true ", 1},
      {ColumnType::boolean(), "\"true\"", 1},
      {ColumnType::boolean(), "no", 0},
      {ColumnType::boolean(), "FALSE", 0},
      {ColumnType::boolean(), "0", 0},
      {ColumnType::boolean(), "maybe", kNull},
      {ColumnType::boolean(), "10", kNull},
      {ColumnType::timestamp(), "2024-01-15 10:30:00", ts},
      {ColumnType::timestamp(), "2024-01-15T10:30:00", ts},
      {ColumnType::timestamp(), "2024-01-15 10:30:00.25", ts + 250000},
      {ColumnType::timestamp(), " 2024-01-15 10:30:00 ", ts},
      {ColumnType::timestamp(), "2024-01-15", ts - 37800000000},  // a date alone is midnight
      {ColumnType::timestamp(), "01/02/2024 10:30", 1704191400000000},  // 2 January
      {ColumnType::timestamp(), "13/02/2024 10:30", 1707820200000000},  // 13 February
      {ColumnType::timestamp(), "1969-12-31 23:59:59", -1000000},
      {ColumnType::timestamp(), "2024-02-29 00:00:00", 1709164800000000},
      {ColumnType::timestamp(), "0000-03-01 00:00:00", -62162035200000000},
      {ColumnType::timestamp(), "0000-01-01 00:00:00", -62167219200000000},
      {ColumnType::timestamp(), "1705314600000000", ts},
      {ColumnType::timestamp(), "2024-02-30 10:30:00", kNull},
      {ColumnType::timestamp(), "2023-02-29 00:00:00", kNull},
      {ColumnType::timestamp(), "2024-01-15 24:00:00", kNull},
      {ColumnType::timestamp(), "13/13/2024 10:30", kNull},
      {ColumnType::timestamp(), "01/02/2024 10:30:15", kNull},
      {ColumnType::timestamp(), "x", kNull},
      {ColumnType::date(), "2024-01-15", 19737},
      {ColumnType::date(), "19737", 19737},
      {ColumnType::date(), "-3", -3},
      {ColumnType::date(), "1969-12-31", -1},
      {ColumnType::date(), "2024-13-01", kNull},
      {ColumnType::date(), "soon", kNull},
      {ColumnType::decimal(2), "12.34", 1234},
      {ColumnType::decimal(2), "12.345", 1235},
      {ColumnType::decimal(2), "-12.345", -1235},
      {ColumnType::decimal(2), "12.344", 1234},
      {ColumnType::decimal(2), "+7", 700},
      {ColumnType::decimal(2), "-0.05", -5},
      {ColumnType::decimal(2), ".5", 50},
      {ColumnType::decimal(0), "2.5", 3},
      {ColumnType::decimal(18), "1.5", 1500000000000000000},
      {ColumnType::decimal(2), "99999999999999999999", kNull},
      {ColumnType::decimal(2), "abc", kNull},
      {ColumnType::decimal(2), "1.2.3", kNull},
      {ColumnType::decimal(2), "1e3", kNull},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(type_name(k.type) + " <" + k.field + ">");
    Cell c = read_cell(k.type, k.field);
    if (k.want) {
      EXPECT_TRUE(c.valid);
      // c.i holds the value for every type in this table, with booleans as 0 or 1.
      EXPECT_EQ(c.i, *k.want);
      EXPECT_EQ(c.misfits, 0u);
    } else {
      EXPECT_FALSE(c.valid);
      EXPECT_EQ(c.i, 0);  // the slot under a NULL is zero, never a guess
      // An empty field is a plain NULL; any other field that fails to read counts as one misfit.
      EXPECT_EQ(c.misfits, k.field.empty() ? 0u : 1u);
    }
  }
}

TEST(CsvFields, Float64) {
  struct Case {
    std::string field;
    std::optional<double> want;
  };
  const std::vector<Case> cases = {
      {"1e3", 1000.0},
      {"-2.5", -2.5},
      {"+4", 4.0},
      {" 2.5 ", 2.5},
      {".5", 0.5},
      {"1.", 1.0},
      {"inf", INFINITY},
      {"-Infinity", -INFINITY},
      {"\"2\"", 2.0},
      {"0.1", 0.1},
      {"-1234.5678", -1234.5678},
      {"123456789012345678", 123456789012345678.0},
      {"0.30000000000000004441", 0.30000000000000004441},
      {"1.5x", std::nullopt},
      {"-", std::nullopt},
      {".", std::nullopt},
      {"1,5", std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE("<" + k.field + ">");
    // "1,5" needs another delimiter to stay one field.
    Schema s;
    s.column_names = {"v"};
    s.column_types = {ColumnType::float64()};
    CsvReaderConfig cfg;
    cfg.has_header = false;
    cfg.delimiter = ';';
    csv::ChunkResult r = csv::parse_chunk(k.field + "\n", s, cfg, false);
    ASSERT_EQ(r.block.rows, 1u);
    const Column& c = r.block.columns[0];
    EXPECT_EQ(c.is_valid(0), k.want.has_value());
    // A NULL's slot holds 0.0, so value_or(0.0) covers both outcomes. Exact equality also checks
    // that the long 0.30000000000000004441 rounds to the same double as the C++ literal does.
    EXPECT_EQ(c.values<double>()[0], k.want.value_or(0.0));
  }
  // NaN cannot be checked with EXPECT_EQ, since NaN compares unequal to itself. parse_float64 is
  // therefore called directly and its result tested with isnan.
  double nan = 0;
  EXPECT_TRUE(csv::parse_float64("NaN", nan));
  EXPECT_TRUE(std::isnan(nan));
}

TEST(CsvFields, EmptyQuotedAndBlankFields) {
  // Unquoted empty: NULL everywhere. Quoted empty: the empty text in text
  // columns, NULL elsewhere. Neither counts as a misfit; nor does a field of
  // white space alone in a typed column.
  for (ColumnType t : {ColumnType::utf8(), ColumnType::json()}) {
    Cell empty = read_cell(t, "");
    EXPECT_FALSE(empty.valid);
    Cell quoted = read_cell(t, "\"\"");
    EXPECT_TRUE(quoted.valid);
    EXPECT_EQ(quoted.text, "");
    // A single blank in a text column is kept as it stands, not trimmed to the empty text or to
    // NULL.
    Cell blank = read_cell(t, " ");
    EXPECT_TRUE(blank.valid);
    EXPECT_EQ(blank.text, " ");
  }
  for (ColumnType t : {ColumnType::int64(), ColumnType::float64(), ColumnType::boolean(), ColumnType::date(),
                       ColumnType::timestamp(), ColumnType::decimal(2)}) {
    SCOPED_TRACE(type_name(t));
    // The quoted blank must be treated like the unquoted one: NULL and no misfit.
    for (const char* f : {"\"\"", " ", "\" \""}) {
      Cell c = read_cell(t, f);
      EXPECT_FALSE(c.valid);
      EXPECT_EQ(c.misfits, 0u);
    }
  }
}

}  // namespace
}  // namespace sorvan
