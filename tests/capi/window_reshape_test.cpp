// The window, fill and reshaping exports: their return values and stderr
// lines for every refused argument, and the argument order of the checks.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "capi/helper.h"
#include "sorvan.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::test;

namespace {

struct FrameLineCase {
  const char* what;
  std::function<sorvan_frame*()> call;
  std::string line;  // without the newline; empty: nothing printed
};

Frame window_sample() {
  VastaBlock b = make_block({"id", "name", "x"}, {make_i64_column(std::vector<int64_t>{1, 2}),
                                                  make_text_column({"a", "b"}),
                                                  make_f64_column(std::vector<double>{0.5, 1.5})});
  return frame_from_block(std::move(b)).value();
}

}  // namespace

TEST(WindowExports, FailuresPrintTheirLineAndReturnNull) {
  Frame f = window_sample();
  const sorvan_frame* h = &f;
  const std::string bad_utf8 = c_str_to_string("\xC3").error();
  const FrameLineCase cases[] = {
      {"rank, null frame", [] { return sorvan_rank(nullptr, "x", 1); }, ""},
      {"rank, null name", [&] { return sorvan_rank(h, nullptr, 1); }, ""},
      {"row_number, unusable name", [&] { return sorvan_row_number(h, "\xC3", 1); }, ""},
      {"rank on text", [&] { return sorvan_rank(h, "name", 1); },
       "[SorvaN rank] window: column 'name' is Utf8; numeric or temporal type required"},
      {"row_number, missing", [&] { return sorvan_row_number(h, "zz", 0); },
       "[SorvaN row_number] window: column 'zz' not found"},
      {"lag, negative offset", [&] { return sorvan_lag(h, "x", -1, 0.0); }, "[SorvaN lag] offset must be >= 0, got -1"},
      {"lead, lowest offset", [&] { return sorvan_lead(h, "x", std::numeric_limits<int64_t>::min(), 0.0); },
       "[SorvaN lead] offset must be >= 0, got -9223372036854775808"},
      // The offset is checked before the column.
      {"lag, negative offset and missing column", [&] { return sorvan_lag(h, "zz", -2, 0.0); },
       "[SorvaN lag] offset must be >= 0, got -2"},
      {"lead on text", [&] { return sorvan_lead(h, "name", 1, 0.0); },
       "[SorvaN lead] window: column 'name' is Utf8; numeric or temporal type required"},
      {"rolling_mean, window 0", [&] { return sorvan_rolling_mean(h, "x", 0); },
       "[SorvaN rolling_mean] window_size must be >= 1, got 0"},
      {"rolling_mean, missing", [&] { return sorvan_rolling_mean(h, "zz", 2); },
       "[SorvaN rolling_mean] window: column 'zz' not found"},
      {"ffill, null frame", [] { return sorvan_ffill(nullptr, "x"); }, ""},
      {"ffill, null name", [&] { return sorvan_ffill(h, nullptr); }, "[SorvaN ffill] Null pointer"},
      {"bfill, unusable name", [&] { return sorvan_bfill(h, "\xC3"); }, "[SorvaN bfill] " + bad_utf8},
      {"interpolate, null name", [&] { return sorvan_interpolate(h, nullptr); }, "[SorvaN interpolate] Null pointer"},
      {"bfill, missing", [&] { return sorvan_bfill(h, "zz"); }, "[SorvaN bfill] timeseries: column 'zz' not found"},
      {"interpolate on Int64", [&] { return sorvan_interpolate(h, "id"); },
       "[SorvaN interpolate] interpolate: column 'id' is Int64; only Float64 is supported"},
      {"interpolate, missing", [&] { return sorvan_interpolate(h, "zz"); },
       "[SorvaN interpolate] timeseries: column 'zz' not found"},
  };
  for (const FrameLineCase& c : cases) {
    testing::internal::CaptureStderr();
    sorvan_frame* r = c.call();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line.empty() ? "" : c.line + "\n") << c.what;
    EXPECT_EQ(r, nullptr) << c.what;
    if (r) sorvan_free_manager(r);
  }
}

TEST(ReshapeExports, FailuresPrintTheirLineAndReturnNull) {
  Frame f = window_sample();
  const sorvan_frame* h = &f;
  const std::string bad_utf8 = c_str_to_string("\xC3").error();
  const FrameLineCase cases[] = {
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
  for (const FrameLineCase& c : cases) {
    testing::internal::CaptureStderr();
    sorvan_frame* r = c.call();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line.empty() ? "" : c.line + "\n") << c.what;
    EXPECT_EQ(r, nullptr) << c.what;
    if (r) sorvan_free_manager(r);
  }
}

TEST(ReshapeExports, AggregationNamesInAnyCaseAndTheAcceptanceShapes) {
  VastaBlock b = make_block({"index", "col", "val"}, {make_text_column({"a", "a", "b"}), make_text_column({"x", "x", "y"}),
                                                      make_f64_column(std::vector<double>{1, 3, 5})});
  Frame f = frame_from_block(std::move(b)).value();
  for (const char* agg : {"SUM", "Avg", "STDDEV", "average", "count", "Min", "max", "mean", "std"}) {
    sorvan_frame* r = sorvan_pivot_table(&f, "index", "col", "val", agg);
    ASSERT_NE(r, nullptr) << agg;
    EXPECT_EQ(r->schema->column_names, (std::vector<std::string>{"index", "x", "y"})) << agg;
    sorvan_free_manager(r);
  }
  // A key named like the index column: refused rather than two columns "x".
  VastaBlock named = make_block({"x", "col", "val"}, {make_text_column({"a", "b"}), make_text_column({"x", "y"}),
                                                       make_f64_column(std::vector<double>{1, 3})});
  Frame g = frame_from_block(std::move(named)).value();
  testing::internal::CaptureStderr();
  EXPECT_EQ(sorvan_pivot_table(&g, "x", "col", "val", "sum"), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[SorvaN pivot_table] Error: pivot_table: Failed to add column 'x': Column 'x' already exists.\n");

  sorvan_frame* m = sorvan_melt(&f, " [\"index\"] ", "[\"col\",\"val\"]", "variable", "value");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->total_rows, 6u);
  EXPECT_EQ(m->schema->column_names, (std::vector<std::string>{"index", "variable", "value"}));
  EXPECT_EQ(m->schema->column_types[2], ColumnType::utf8());
  sorvan_free_manager(m);
}
