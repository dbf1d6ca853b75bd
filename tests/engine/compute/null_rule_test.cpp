// The NULL rule across the compute kernels: aggregates and the group-by skip
// NULL rows, NULL keys group together and join nothing, comparisons with a
// NULL operand give 0, element-wise results are NULL where an input is, and
// failed conversions give NULL.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "engine/compute/arith.h"
#include "engine/compute/compare.h"
#include "engine/compute/groupby.h"
#include "engine/compute/join.h"
#include "engine/compute/math.h"
#include "engine/frame/column_view.h"
#include "engine/frame/frame_edit.h"
#include "capi/helper.h"
#include "sorvan.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::test;

namespace {


// NULL where the optional is empty (the slot holds `filler`); make(values)
// builds the column.
template <class T, class Make>
Column nullable(const std::vector<std::optional<T>>& v, const T& filler, Make make) {
  std::vector<T> values;
  ByteBuffer valid(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    values.push_back(v[i].value_or(filler));
    valid[i] = v[i].has_value();
  }
  Column c = make(values);
  c.validity.emplace(std::move(valid));
  return c;
}

Column nullable_i64(const std::vector<std::optional<int64_t>>& v, int64_t filler = 0) {
  return nullable(v, filler, [](const std::vector<int64_t>& x) { return make_i64_column(x); });
}

Column nullable_f64(const std::vector<std::optional<double>>& v, double filler = 0) {
  return nullable(v, filler, [](const std::vector<double>& x) { return make_f64_column(x); });
}

Column nullable_text(const std::vector<std::optional<std::string>>& v) {
  return nullable(v, std::string(), [](const std::vector<std::string>& x) { return make_text_column(x); });
}

// A frame of one column cut into blocks of the given sizes.
Frame blocks_of(const std::string& name, const std::vector<std::optional<int64_t>>& v,
                const std::vector<std::size_t>& sizes) {
  Frame f;
  std::size_t at = 0;
  for (std::size_t n : sizes) {
    std::vector<std::optional<int64_t>> part(v.begin() + at, v.begin() + at + n);
    at += n;
    std::vector<Column> cols;
    cols.push_back(nullable_i64(part, 1000));
    EXPECT_TRUE(add_block(f, make_block({name}, std::move(cols))).ok());
  }
  return f;
}

std::vector<uint8_t> flags_of(const Column& c) {
  if (!c.validity) return std::vector<uint8_t>(c.len, 1);
  return std::vector<uint8_t>(c.validity->begin(), c.validity->end());
}

std::vector<uint8_t> take_mask(sorvan_frame* m) {
  EXPECT_NE(m, nullptr);
  if (!m) return {};
  const Column& c = m->blocks.at(0).columns.at(0);
  std::vector<uint8_t> out(c.data.begin(), c.data.end());
  sorvan_free_manager(m);
  return out;
}

}  // namespace

// ---- C scalar aggregates ------------------------------------------------------

TEST(NullRuleAggregates, SkipNullRowsAndCountValidValues) {
  const double nan = kNaN;
  struct Case {
    const char* what;
    Frame frame;
    double count, sum, mean, min, max, std;
  };
  // The NULL slots hold 1000, which must never show.
  Case cases[] = {
      {"Int64 [NULL, 2, 4]", frame_of_column("x", nullable_i64({std::nullopt, 2, 4}, 1000)), 2, 6, 3, 2, 4, std::sqrt(2.0)},
      {"Int64 over blocks", blocks_of("x", {std::nullopt, 2, std::nullopt, 4, std::nullopt}, {2, 1, 2}), 2, 6, 3, 2, 4,
       std::sqrt(2.0)},
      {"Float64 [1.5, NULL, -0.5]", frame_of_column("x", nullable_f64({1.5, std::nullopt, -0.5}, 1000)), 2, 1, 0.5, -0.5, 1.5,
       std::sqrt(2.0)},
      // No valid value: count 0, the failure values (0.0; NaN for Float64 min/max).
      {"Int64 all NULL", frame_of_column("x", nullable_i64({std::nullopt, std::nullopt}, 1000)), 0, 0, 0, 0, 0, 0},
      {"Float64 all NULL", frame_of_column("x", nullable_f64({std::nullopt}, 1000)), 0, 0, 0, nan, nan, 0},
      {"Int64 one valid", frame_of_column("x", nullable_i64({std::nullopt, 7}, 1000)), 1, 7, 7, 7, 7, 0},
  };
  auto same = [](double a, double b) { return (std::isnan(a) && std::isnan(b)) || std::fabs(a - b) < 1e-12; };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sorvan_agg_count(&c.frame, "x"), c.count);
    EXPECT_TRUE(same(sorvan_agg_sum(&c.frame, "x"), c.sum)) << sorvan_agg_sum(&c.frame, "x");
    EXPECT_TRUE(same(sorvan_agg_mean(&c.frame, "x"), c.mean)) << sorvan_agg_mean(&c.frame, "x");
    EXPECT_TRUE(same(sorvan_agg_min(&c.frame, "x"), c.min)) << sorvan_agg_min(&c.frame, "x");
    EXPECT_TRUE(same(sorvan_agg_max(&c.frame, "x"), c.max)) << sorvan_agg_max(&c.frame, "x");
    EXPECT_TRUE(same(sorvan_agg_std(&c.frame, "x"), c.std)) << sorvan_agg_std(&c.frame, "x");
    EXPECT_TRUE(same(sorvan_math_stddev(&c.frame, "x"), c.std)) << sorvan_math_stddev(&c.frame, "x");
  }
}

TEST(NullRuleAggregates, CountOfTextColumnCountsValidCells) {
  Frame f = frame_of_column("s", nullable_text({"a", std::nullopt, "", std::nullopt}));
  EXPECT_EQ(sorvan_agg_count(&f, "s"), 2.0);
}

// ---- group-by -------------------------------------------------------------------

TEST(NullRuleGroupBy, NullKeysFormOneGroupByFirstAppearance) {
  // Text keys NULL, "", "a", NULL: three groups (NULL first), the NULL group
  // a NULL key cell.
  std::vector<Column> cols;
  cols.push_back(nullable_text({std::nullopt, "", "a", std::nullopt}));
  cols.push_back(make_i64_column(std::vector<int64_t>{1, 2, 3, 4}));
  Frame f = frame_of({"k", "v"}, std::move(cols));
  auto out = group_by_aggregate(f, {"k"}, {{"v", AggKind::Sum}, {"v", AggKind::Count}});
  ASSERT_TRUE(out.ok()) << out.error();
  ASSERT_EQ(out->total_rows, 3u);
  const VastaBlock& b = out->blocks[0];
  EXPECT_EQ(flags_of(b.columns[0]), (std::vector<uint8_t>{0, 1, 1}));
  EXPECT_EQ(text_values(b.columns[0])[1], "");
  EXPECT_EQ(text_values(b.columns[0])[2], "a");
  EXPECT_EQ(f64_values(b.columns[1]), (std::vector<double>{5, 2, 3}));
  EXPECT_EQ(i64_values(b.columns[2]), (std::vector<int64_t>{2, 1, 1}));
}

TEST(NullRuleGroupBy, KeyTable) {
  struct Case {
    const char* what;
    Column key;
    std::vector<uint8_t> key_valid;  // per group
    std::vector<double> sums;        // per group, of v = 1, 2, 3, ...
  };
  Case cases[] = {
      {"Int64 NULL slot 0 next to 0", nullable_i64({0, std::nullopt, 0, std::nullopt}, 0), {1, 0}, {4, 6}},
      {"Float64 -0.0 and 0.0 one group", make_f64_column(std::vector<double>{-0.0, 0.0, 1.0}), {1, 1}, {3, 3}},
      {"Float64 NULL, -0.0, 0.0", nullable_f64({std::nullopt, -0.0, 0.0}, 0.0), {0, 1}, {1, 5}},
      {"Float64 NaN apart from NULL", nullable_f64({kNaN, std::nullopt, -kNaN}, kNaN), {1, 0}, {4, 2}},
      {"no NULL flags present", make_i64_column(std::vector<int64_t>{5, 5, 6}), {1, 1}, {3, 3}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t n = c.key.len;
    std::vector<int64_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<int64_t>(i + 1);
    std::vector<Column> cols;
    cols.push_back(std::move(c.key));
    cols.push_back(make_i64_column(v));
    Frame f = frame_of({"k", "v"}, std::move(cols));
    auto out = group_by_aggregate(f, {"k"}, {{"v", AggKind::Sum}});
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(flags_of(out->blocks[0].columns[0]), c.key_valid);
    EXPECT_EQ(f64_values(out->blocks[0].columns[1]), c.sums);
  }
}

TEST(NullRuleGroupBy, NullKeyInATupleAndNullValues) {
  // Keys (a, NULL), (a, NULL), (a, 0), (NULL, 0); values NULL, 2, 3, NULL.
  std::vector<Column> cols;
  cols.push_back(nullable_text({"a", "a", "a", std::nullopt}));
  cols.push_back(nullable_i64({std::nullopt, std::nullopt, 0, 0}));
  cols.push_back(nullable_f64({std::nullopt, 2.0, 3.0, std::nullopt}, 100.0));
  Frame f = frame_of({"a", "b", "v"}, std::move(cols));
  auto out = group_by_aggregate(f, {"a", "b"},
                                {{"v", AggKind::Mean}, {"v", AggKind::Count}, {"v", AggKind::Min}});
  ASSERT_TRUE(out.ok()) << out.error();
  ASSERT_EQ(out->total_rows, 3u);
  const VastaBlock& b = out->blocks[0];
  EXPECT_EQ(flags_of(b.columns[0]), (std::vector<uint8_t>{1, 1, 0}));
  EXPECT_EQ(flags_of(b.columns[1]), (std::vector<uint8_t>{0, 1, 1}));
  EXPECT_EQ(i64_values(b.columns[3]), (std::vector<int64_t>{1, 1, 0}));
  // The last group has no valid value: a NULL mean and min, a count of 0.
  EXPECT_EQ(flags_of(b.columns[2]), (std::vector<uint8_t>{1, 1, 0}));
  EXPECT_EQ(flags_of(b.columns[4]), (std::vector<uint8_t>{1, 1, 0}));
  EXPECT_EQ(f64_values(b.columns[2])[0], 2.0);
  EXPECT_EQ(f64_values(b.columns[4])[1], 3.0);
}

TEST(NullRuleGroupBy, ManyRangesKeepOneNullGroup) {
  // Enough rows for several ranges: the NULLs of every range merge into one
  // group placed where the first NULL appears.
  const std::size_t n = 600000;
  std::vector<std::optional<int64_t>> keys(n);
  for (std::size_t i = 0; i < n; ++i) keys[i] = i % 7 == 3 ? std::nullopt : std::optional<int64_t>(i % 5);
  std::vector<Column> cols;
  cols.push_back(nullable_i64(keys, 0));
  cols.push_back(make_i64_column(std::vector<int64_t>(n, 1)));
  Frame f = frame_of({"k", "v"}, std::move(cols));
  auto out = group_by_aggregate(f, {"k"}, {{"v", AggKind::Count}});
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out->total_rows, 6u);  // 0, 1, 2, NULL, 4, 3
  EXPECT_EQ(flags_of(out->blocks[0].columns[0]), (std::vector<uint8_t>{1, 1, 1, 0, 1, 1}));
  int64_t total = 0, nulls = 0;
  for (int64_t c : i64_values(out->blocks[0].columns[1])) total += c;
  nulls = i64_values(out->blocks[0].columns[1])[3];
  EXPECT_EQ(total, static_cast<int64_t>(n));
  EXPECT_EQ(nulls, static_cast<int64_t>((n + 3) / 7));
}

// ---- join -------------------------------------------------------------------------

TEST(NullRuleJoin, NullKeysMatchNothing) {
  struct Case {
    const char* what;
    Column key;
    uint64_t rows;
  };
  Case cases[] = {
      {"Int64 self-join NULL, 0, 5", nullable_i64({std::nullopt, 0, 5}, 0), 2},
      {"Float64 self-join NULL, -0.0, 0.0", nullable_f64({std::nullopt, -0.0, 0.0}, 0.0), 4},
      {"Utf8 self-join NULL, \"\", \"a\"", nullable_text({std::nullopt, "", "a"}), 2},
      {"Utf8 all NULL", nullable_text({std::nullopt, std::nullopt}), 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Frame f = frame_of_column("k", std::move(c.key));
    auto out = hash_join_frames(f, f, "k", "k");
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out->total_rows, c.rows);
  }
}

TEST(NullRuleJoin, NullOnOneSideOnly) {
  Frame left = frame_of_column("k", nullable_i64({std::nullopt, 1, std::nullopt}, 1));
  Frame right = frame_of_column("k", make_i64_column(std::vector<int64_t>{1, 1}));
  auto a = hash_join_frames(left, right, "k", "k");
  auto b = hash_join_frames(right, left, "k", "k");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->total_rows, 2u);
  EXPECT_EQ(b->total_rows, 2u);
}

// ---- comparisons and filters -----------------------------------------------------------

TEST(NullRuleCompare, NullOperandGivesZero) {
  Frame f = frame_of_column("k", nullable_i64({std::nullopt, 0, 5, std::nullopt}, 0));
  struct Case {
    uint32_t op;
    std::vector<uint8_t> mask;
  } cases[] = {
      {0, {0, 1, 0, 0}},  // k == 0 keeps only the 0 row
      {1, {0, 0, 1, 0}},  // k != 0
      {3, {0, 1, 1, 0}},  // k >= 0
      {5, {0, 1, 0, 0}},  // k <= 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    EXPECT_EQ(take_mask(sorvan_filter_compare_scalar(&f, "k", 0, 0, c.op, 0.0)), c.mask);
    EXPECT_EQ(take_mask(sorvan_filter_compare_scalar(&f, "k", 0, 1, c.op, 0.0)), c.mask);
  }
  Frame g = frame_of_column("x", nullable_f64({std::nullopt, 0.0, kNaN}, 0.0));
  EXPECT_EQ(take_mask(sorvan_filter_compare_scalar(&g, "x", 0, 1, 0, 0.0)), (std::vector<uint8_t>{0, 1, 0}));
  EXPECT_EQ(take_mask(sorvan_filter_compare_scalar(&g, "x", 0, 1, 1, 0.0)), (std::vector<uint8_t>{0, 0, 1}));
  // Column against column: NULL on either side gives 0.
  std::vector<Column> cols;
  cols.push_back(nullable_i64({std::nullopt, 1, 2}, 1));
  cols.push_back(nullable_i64({1, std::nullopt, 2}, 1));
  Frame two = frame_of({"a", "b"}, std::move(cols));
  EXPECT_EQ(take_mask(sorvan_filter_compare(&two, "a", &two, "b", 0)), (std::vector<uint8_t>{0, 0, 1}));
  EXPECT_EQ(take_mask(sorvan_filter_compare(&two, "a", &two, "b", 1)), (std::vector<uint8_t>{0, 0, 0}));
}

TEST(NullRuleCompare, NullMaskCellDropsItsRow) {
  Frame data = frame_of_column("v", make_i64_column(std::vector<int64_t>{10, 20, 30}));
  Column m = make_bool_column(std::vector<uint8_t>{1, 1, 0});
  m.validity.emplace(ByteBuffer{1, 0, 1});
  Frame mask = frame_of_column("m", std::move(m));
  auto* out = sorvan_apply_filter(&data, &mask, "m");
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(out->total_rows, 1u);
  EXPECT_EQ(i64_values(out->blocks[0].columns[0]), (std::vector<int64_t>{10}));
  sorvan_free_manager(out);
}

TEST(IntCompareWithFloat, ComparesByValue) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  Frame f = frame_of_column("x", make_i64_column(std::vector<int64_t>{2, 3, 4, -3, kMax, kMin, kMax - 1023}));
  struct Case {
    uint32_t op;
    double operand;
    std::vector<uint8_t> mask;
  } cases[] = {
      {0, 3.7, {0, 0, 0, 0, 0, 0, 0}},       // == 3.7: nothing
      {1, 3.7, {1, 1, 1, 1, 1, 1, 1}},       // != 3.7: everything
      {3, 2.5, {0, 1, 1, 0, 1, 0, 1}},       // >= 2.5 keeps 3 and up
      {2, 2.5, {0, 1, 1, 0, 1, 0, 1}},       // > 2.5
      {4, 3.5, {1, 1, 0, 1, 0, 1, 0}},       // < 3.5
      {5, -2.5, {0, 0, 0, 1, 0, 1, 0}},      // <= -2.5
      {2, -3.5, {1, 1, 1, 1, 1, 0, 1}},      // > -3.5
      {0, 3.0, {0, 1, 0, 0, 0, 0, 0}},       // whole numbers as integers
      {0, 9223372036854774784.0, {0, 0, 0, 0, 0, 0, 1}},  // 2^63 - 1024, exact
      {0, 9223372036854775808.0, {0, 0, 0, 0, 0, 0, 0}},  // 2^63 is above every Int64
      {4, 9223372036854775808.0, {1, 1, 1, 1, 1, 1, 1}},
      {0, -9223372036854775808.0, {0, 0, 0, 0, 0, 1, 0}}, // -2^63 is Int64's minimum
      {4, -1e19, {0, 0, 0, 0, 0, 0, 0}},
      {0, kNaN, {0, 0, 0, 0, 0, 0, 0}},
      {1, kNaN, {1, 1, 1, 1, 1, 1, 1}},
      {3, std::numeric_limits<double>::infinity(), {0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "op " << c.op << " operand " << c.operand);
    EXPECT_EQ(take_mask(sorvan_filter_compare_scalar(&f, "x", 0, 1, c.op, c.operand)), c.mask);
  }
}

// ---- element-wise results and conversions ------------------------------------------------

TEST(NullRuleElementwise, NullInGivesNullOut) {
  std::vector<Column> cols;
  cols.push_back(nullable_i64({1, std::nullopt, 3}, 100));
  cols.push_back(nullable_f64({std::nullopt, 1.0, 1.0}, 100.0));
  cols.push_back(make_f64_column(std::vector<double>{4, 9, 16}));
  Frame f = frame_of({"i", "d", "plain"}, std::move(cols));
  struct Case {
    const char* what;
    sorvan_frame* out;
    std::vector<uint8_t> valid;
  } cases[] = {
      {"math_add i + plain", sorvan_math_add(&f, "i", "plain"), {1, 0, 1}},
      {"math_sub i - d", sorvan_math_sub(&f, "i", "d"), {0, 0, 1}},
      {"series_add d + plain", sorvan_series_add(&f, "d", &f, "plain"), {0, 1, 1}},
      {"gpu_sqrt i", sorvan_gpu_sqrt(&f, "i"), {1, 0, 1}},
      {"gpu_mul i * d", sorvan_gpu_mul(&f, "i", "d"), {0, 0, 1}},
      {"minmax i", sorvan_math_minmax(&f, "i"), {1, 0, 1}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NE(c.out, nullptr);
    EXPECT_EQ(flags_of(c.out->blocks.at(0).columns.at(0)), c.valid);
  }
  EXPECT_EQ(f64_values(cases[0].out->blocks[0].columns[0])[2], 19.0);
  // minmax over the valid values only: 1 -> 0, 3 -> 1 (the NULL slot's 100 is not the max).
  EXPECT_EQ(f64_values(cases[5].out->blocks[0].columns[0])[0], 0.0);
  EXPECT_EQ(f64_values(cases[5].out->blocks[0].columns[0])[2], 1.0);
  // Inputs without NULL flags give a result without them.
  auto* plain = sorvan_math_add(&f, "plain", "plain");
  ASSERT_NE(plain, nullptr);
  EXPECT_FALSE(plain->blocks[0].columns[0].validity.has_value());
  sorvan_free_manager(plain);
  for (auto& c : cases) sorvan_free_manager(c.out);
}

TEST(NullRuleElementwise, RoundKeepsNullRows) {
  Frame f = frame_of_column("d", nullable_f64({1.25, std::nullopt}, 7.77));
  EXPECT_EQ(sorvan_round(&f, "d", 1), 1);
  EXPECT_EQ(flags_of(f.blocks[0].columns[0]), (std::vector<uint8_t>{1, 0}));
}

TEST(NullRuleElementwise, TextOperandsAreTypeErrors) {
  std::vector<Column> cols;
  cols.push_back(make_i64_column(std::vector<int64_t>{1, 2}));
  cols.push_back(make_text_column({"7", "8"}));
  Frame f = frame_of({"i", "s"}, std::move(cols));
  const std::string why = "Column 's' is Utf8; a numeric column is required";
  testing::internal::CaptureStderr();
  EXPECT_EQ(sorvan_math_add(&f, "i", "s"), nullptr);
  EXPECT_EQ(sorvan_math_minmax(&f, "s"), nullptr);
  EXPECT_EQ(sorvan_gpu_abs(&f, "s"), nullptr);
  EXPECT_EQ(sorvan_gpu_add(&f, "s", "i"), nullptr);
  // The in-place edits answer a text column with their type-error code.
  EXPECT_EQ(sorvan_fill_na(&f, "s", 1.0), -4);
  EXPECT_EQ(sorvan_round(&f, "s", 1), -4);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[SorvaN Math] sorvan_math_add error: " + why + "\n" +
            "[SorvaN Math] sorvan_math_minmax error: " + why + "\n" +
            "[SorvaN GPU] sorvan_gpu_abs error: " + why + "\n" +
            "[SorvaN GPU] sorvan_gpu_add error: " + why + "\n" +
            "[SorvaN Core] fill_na failed for 's': " + why + "\n" +
            "[SorvaN Core] round failed for 's': " + why + "\n");
  EXPECT_EQ(text_values(f.blocks[0].columns[1]), (std::vector<std::string>{"7", "8"}));
  // A numeric column without NULLs is still filled with success.
  EXPECT_EQ(sorvan_fill_na(&f, "i", 1.0), 1);
}

TEST(NullRuleConversions, FailedConversionGivesNull) {
  struct Case {
    const char* what;
    Column in;
    ColumnType to;
    std::vector<uint8_t> valid;
  };
  Case cases[] = {
      {"Utf8 to Int64", nullable_text({"12", "abc", std::nullopt, " 7 ", "3.5"}), ColumnType::int64(), {1, 0, 0, 1, 0}},
      {"Utf8 to Float64", nullable_text({"1.5", "x", std::nullopt}), ColumnType::float64(), {1, 0, 0}},
      {"Float64 NaN to Int64", make_f64_column(std::vector<double>{1.9, kNaN}), ColumnType::int64(), {1, 0}},
      {"all convert: no flags", make_text_column({"1", "2"}), ColumnType::int64(), {1, 1}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = cast_column_values(c.in, c.to);
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(flags_of(*out), c.valid);
  }
  EXPECT_FALSE(cast_column_values(make_text_column({"1", "2"}), ColumnType::int64())->validity.has_value());
  // Through the export: "abc" cast to Int64 is NULL, not 0.
  Frame f = frame_of_column("s", make_text_column({"5", "abc"}));
  EXPECT_EQ(sorvan_cast_column(&f, "s", "Int64"), 1);
  EXPECT_EQ(flags_of(f.blocks[0].columns[0]), (std::vector<uint8_t>{1, 0}));
  EXPECT_EQ(sorvan_agg_count(&f, "s"), 1.0);
  EXPECT_EQ(sorvan_agg_sum(&f, "s"), 5.0);
}
