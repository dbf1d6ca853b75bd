// The reshaping exports: pivot and melt, their aggregation names, text values
// read as numbers, and the return values and stderr lines of every refused
// argument.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "capi/helper.h"
#include "line_cases.h"
#include "sorvan.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::test;

namespace {

// A one-block frame with an integer id, a text name and a float x, two rows each, shared by the
// refusal cases.
Frame reshape_sample() {
  Block b = make_block({"id", "name", "x"}, {make_i64_column(std::vector<int64_t>{1, 2}),
                                                  make_text_column({"a", "b"}),
                                                  make_f64_column(std::vector<double>{0.5, 1.5})});
  return frame_from_block(std::move(b)).value();
}

}  // namespace

TEST(ReshapeExports, FailuresPrintTheirLineAndReturnNull) {
  Frame f = reshape_sample();
  const sorvan_frame* h = &f;
  // This is the exact error text that c_str_to_string gives for a lone UTF-8 lead byte, so the
  // expected lines can be compared whole.
  const std::string bad_utf8 = c_str_to_string("\xC3").error();
  // Each case pairs a call with its expected stderr line, and an empty line means NULL comes back
  // with nothing printed. A NULL argument stays silent even when another argument is not UTF-8.
  // Text arguments are decoded in parameter order, so the first bad one is named: the index is
  // reported before the columns, and a bad values name before an unknown aggregation. With both
  // "zz" and "q" missing, only "zz" is reported.
  const std::vector<FrameLineCase> cases = {
      {"pivot, null frame", [] { return sorvan_pivot_table(nullptr, "id", "name", "x", "sum"); }, ""},
      {"pivot, null aggregation", [&] { return sorvan_pivot_table(h, "id", "name", "x", nullptr); }, ""},
      {"pivot, null index", [&] { return sorvan_pivot_table(h, nullptr, "\xC3", "x", "sum"); }, ""},
      {"pivot, unusable columns name", [&] { return sorvan_pivot_table(h, "\xC3", "\xC3", "x", "sum"); },
       "[SorvaN pivot_table] index_col: " + bad_utf8},
      {"pivot, unusable values name", [&] { return sorvan_pivot_table(h, "id", "name", "\xC3", "median"); },
       "[SorvaN pivot_table] values_col: " + bad_utf8},
      {"pivot, unusable aggregation", [&] { return sorvan_pivot_table(h, "id", "name", "x", "\xC3"); },
       "[SorvaN pivot_table] agg_func: " + bad_utf8},
      {"pivot, median", [&] { return sorvan_pivot_table(h, "id", "name", "x", "median"); },
       "[SorvaN pivot_table] Unknown aggregation function 'median'"},
      {"pivot, leading space", [&] { return sorvan_pivot_table(h, "id", "name", "x", " sum"); },
       "[SorvaN pivot_table] Unknown aggregation function ' sum'"},
      {"pivot, empty aggregation", [&] { return sorvan_pivot_table(h, "id", "name", "x", ""); },
       "[SorvaN pivot_table] Unknown aggregation function ''"},
      // The aggregation is checked before the columns.
      {"pivot, missing column", [&] { return sorvan_pivot_table(h, "id", "zz", "q", "sum"); },
       "[SorvaN pivot_table] Error: pivot_table: column 'zz' not found"},
      {"melt, null value name", [&] { return sorvan_melt(h, "[]", "[\"x\"]", "v", nullptr); }, ""},
      {"melt, unusable id list", [&] { return sorvan_melt(h, "\xC3", "[\"x\"]", "v", "w"); },
       "[SorvaN melt] id_vars_json: " + bad_utf8},
      {"melt, unusable value name", [&] { return sorvan_melt(h, "[]", "[\"x\"]", "v", "\xC3"); },
       "[SorvaN melt] value_name: " + bad_utf8},
      {"melt, id list not an array", [&] { return sorvan_melt(h, "{\"a\":1}", "[\"x\"]", "v", "w"); },
       "[SorvaN melt] Failed to parse id_vars_json: invalid type: map, expected a sequence at line 1 column 7"},
      {"melt, value list of numbers", [&] { return sorvan_melt(h, "[]", "[1]", "v", "w"); },
       "[SorvaN melt] Failed to parse value_vars_json: invalid type: integer `1`, expected a string at line 1 "
       "column 2"},
      {"melt, trailing text", [&] { return sorvan_melt(h, " [\"id\"] x", "[\"x\"]", "v", "w"); },
       "[SorvaN melt] Failed to parse id_vars_json: trailing characters at line 1 column 9"},
      {"melt, missing value column", [&] { return sorvan_melt(h, "[\"id\"]", "[\"x\", \"zz\"]", "v", "w"); },
       "[SorvaN melt] Error: melt: column 'zz' not found"},
      {"melt, names of the id column", [&] { return sorvan_melt(h, "[\"id\"]", "[\"x\"]", "id", "id"); },
       "[SorvaN melt] Error: melt: Failed to add column 'id': Column 'id' already exists."},
  };
  expect_null_lines(cases);
}

TEST(ReshapeExports, AggregationNamesInAnyCaseAndTheAcceptanceShapes) {
  // Three rows, two of which fall in cell (a, x), so every aggregation meets a cell with more than
  // one value.
  Block b = make_block({"index", "col", "val"}, {make_text_column({"a", "a", "b"}), make_text_column({"x", "x", "y"}),
                                                      make_f64_column(std::vector<double>{1, 3, 5})});
  Frame f = frame_from_block(std::move(b)).value();
  // Aggregation names match regardless of case, and each spelling listed here is accepted.
  for (const char* agg : {"SUM", "Avg", "STDDEV", "average", "count", "Min", "max", "mean", "std"}) {
    sorvan_frame* r = sorvan_pivot_table(&f, "index", "col", "val", agg);
    ASSERT_NE(r, nullptr) << agg;
    // The index column comes first, then one column for each distinct value of col.
    EXPECT_EQ(r->schema->column_names, (std::vector<std::string>{"index", "x", "y"})) << agg;
    // Frames returned by the C API are released with sorvan_free_manager.
    sorvan_free_manager(r);
  }
  // A key named like the index column: refused rather than two columns "x".
  Block named = make_block({"x", "col", "val"}, {make_text_column({"a", "b"}), make_text_column({"x", "y"}),
                                                       make_f64_column(std::vector<double>{1, 3})});
  Frame g = frame_from_block(std::move(named)).value();
  testing::internal::CaptureStderr();
  // The index column "x" would collide with the pivot column made from key "x".
  EXPECT_EQ(sorvan_pivot_table(&g, "x", "col", "val", "sum"), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[SorvaN pivot_table] Error: pivot_table: Failed to add column 'x': Column 'x' already exists.\n");

  // Spaces around the id list are accepted. Each of the 3 rows becomes one row per value column, 3
  // x 2 = 6.
  sorvan_frame* m = sorvan_melt(&f, " [\"index\"] ", "[\"col\",\"val\"]", "variable", "value");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->total_rows, 6u);
  EXPECT_EQ(m->schema->column_names, (std::vector<std::string>{"index", "variable", "value"}));
  // The value column mixes text from col with floats from val, so it comes out as utf8.
  EXPECT_EQ(m->schema->column_types[2], ColumnType::utf8());
  sorvan_free_manager(m);
}

// A text values column is parsed as numbers for every aggregation except count, which tallies
// cells without parsing them.
TEST(ReshapeExports, PivotOfTextValuesReadsNumbersOrFailsWithOneLine) {
  // One cell (a, x) of two rows per values column.
  Block b = make_block({"index", "col", "w", "n", "z"},
                       {make_text_column({"a", "a"}), make_text_column({"x", "x"}), make_text_column({"apple", "kiwi"}),
                        make_text_column({"3.5", "10"}), with_validity(make_text_column({"apple", "10"}), {0, 1})});
  Frame f = frame_from_block(std::move(b)).value();
  // Row 0 of w, 'apple', is the first cell that does not parse, so sum, mean, min, max and std all
  // stop there with this same line.
  const std::string refused =
      "[SorvaN pivot_table] Error: pivot_table: values column 'w' holds text that is not a number at row 0: 'apple'\n";
  // Expected (a, x) cells: for n, sum is 3.5 + 10 = 13.5 and min is 3.5. Row 0 of z is null, so
  // its 'apple' is skipped rather than refused, which leaves sum 10 and count 1. w counts 2 even
  // though none of its cells parses.
  struct Case {
    const char* values;
    const char* agg;
    double cell;       // the (a, x) cell, when no line is expected
    std::string line;  // the one stderr line of a refusal
  } cases[] = {
      {"w", "sum", 0, refused},  {"w", "mean", 0, refused}, {"w", "min", 0, refused},
      {"w", "max", 0, refused},  {"w", "std", 0, refused},  {"w", "count", 2, ""},
      {"n", "sum", 13.5, ""},    {"n", "min", 3.5, ""},     {"z", "sum", 10, ""},
      {"z", "count", 1, ""},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    sorvan_frame* r = sorvan_pivot_table(&f, "index", "col", c.values, c.agg);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line) << c.values << " " << c.agg;
    // A refusal returns NULL, so there is nothing to read or free.
    if (!c.line.empty()) {
      EXPECT_EQ(r, nullptr);
      continue;
    }
    ASSERT_NE(r, nullptr) << c.values << " " << c.agg;
    // Column 0 is the index, so column 1 is the pivot column x, and row 0 is index a.
    EXPECT_EQ(r->blocks.at(0).columns.at(1).value_at<double>(0), c.cell) << c.values << " " << c.agg;
    sorvan_free_manager(r);
  }
}
