// The aggregate, comparison, filter and sort exports: their values, masks,
// orders, failure values and stderr lines; the NULL rule of every sort road
// (the exports, SQL, the external sort, the GPU sort with the stub library).
#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include <fmt/format.h>

#include "engine/compute/compare.h"
#include "engine/compute/external_sort.h"
#include "engine/compute/math.h"
#include "engine/compute/sort.h"
#include "engine/frame/column_view.h"
#include "engine/gpu/loader.h"
#include "engine/sql/execute.h"
#include "capi/helper.h"
#include "sorvan.h"
#include "compute/null_columns.h"
#include "compute/sort_checks.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::test;

namespace {

// One column spread over `parts` blocks of roughly equal size.
template <class T>
Frame column_frame(const std::string& name, const std::vector<T>& v, std::size_t parts = 1,
                   ColumnType t = ColumnType::int64()) {
  // per is the block size rounded up, so 8 values in 3 parts give per = 3 and blocks of 3, 3 and 2
  // rows. With parts 0 the loop below never runs and the frame has no blocks at all.
  Frame f;
  std::size_t per = parts ? (v.size() + parts - 1) / parts : v.size();
  for (std::size_t p = 0; p < parts; ++p) {
    // Clamping both ends to v.size() keeps the slice in range when rounding up leaves the last
    // parts short or empty. For example, 4 values in 3 parts give blocks of 2, 2 and 0 rows, and
    // an empty v with parts 1 still yields one block of 0 rows.
    std::size_t b = std::min(v.size(), p * per), e = std::min(v.size(), b + per);
    std::vector<T> part(v.begin() + b, v.begin() + e);
    std::vector<Column> cols;
    // The element type picks the column maker: double gives Float64, uint8_t gives Boolean, and
    // any other type goes through make_i64_column, the only branch that uses t.
    if constexpr (std::is_same_v<T, double>) cols.push_back(make_f64_column(part));
    else if constexpr (std::is_same_v<T, uint8_t>) cols.push_back(make_bool_column(part));
    else cols.push_back(make_i64_column(part, t));
    // Every part is added under the same single column name, so all blocks share one schema.
    EXPECT_TRUE(add_block(f, make_block({name}, std::move(cols))).ok());
  }
  return f;
}

// Unwraps a compare result. It checks the shape the compare exports give (one Boolean column named
// filter_mask in a single block), copies the bytes and releases the handle, so the caller must not
// touch m afterwards. A null m fails the test and yields an empty vector.
std::vector<uint8_t> mask_of(sorvan_frame* m) {
  EXPECT_NE(m, nullptr);
  if (!m) return {};
  EXPECT_EQ(m->schema->column_names, std::vector<std::string>{"filter_mask"});
  EXPECT_EQ(m->blocks.size(), 1u);
  const Column& c = m->blocks[0].columns[0];
  EXPECT_EQ(c.dtype.tag, TypeTag::Boolean);
  std::vector<uint8_t> out(c.data.begin(), c.data.end());
  sorvan_free_manager(m);
  return out;
}

// Like mask_of but without the shape checks; at() throws if the handle has no block or column. The
// handle is released after the copy.
std::vector<uint8_t> take_mask(sorvan_frame* m) {
  EXPECT_NE(m, nullptr);
  if (!m) return {};
  const Column& c = m->blocks.at(0).columns.at(0);
  std::vector<uint8_t> out(c.data.begin(), c.data.end());
  sorvan_free_manager(m);
  return out;
}

// Ids 3, 1 | 5 | 2, 4 carry names c, a | e | b, d. Sorting by id must therefore also bring the
// names into alphabetical order, which shows whole rows move across block boundaries.
Frame three_blocks() {
  Frame f;
  EXPECT_TRUE(add_block(f, id_name_block({3, 1}, {"c", "a"})).ok());
  EXPECT_TRUE(add_block(f, id_name_block({5}, {"e"})).ok());
  EXPECT_TRUE(add_block(f, id_name_block({2, 4}, {"b", "d"})).ok());
  return f;
}

}  // namespace

TEST(Aggregates, Int64Column) {
  // Three parts of 8 values give blocks of 3, 3 and 2 rows. The values sum to 40 with mean 5.
  // Their squared deviations sum to 9+1+1+1+0+0+4+16 = 32, and the sample deviation divides that
  // by n - 1 = 7.
  Frame f = column_frame<int64_t>("x", {2, 4, 4, 4, 5, 5, 7, 9}, 3);
  EXPECT_EQ(sorvan_agg_count(&f, "x"), 8.0);
  EXPECT_EQ(sorvan_agg_sum(&f, "x"), 40.0);
  EXPECT_EQ(sorvan_agg_mean(&f, "x"), 5.0);
  EXPECT_EQ(sorvan_agg_min(&f, "x"), 2.0);
  EXPECT_EQ(sorvan_agg_max(&f, "x"), 9.0);
  EXPECT_DOUBLE_EQ(sorvan_agg_std(&f, "x"), std::sqrt(32.0 / 7.0));
  // sorvan_math_stddev must agree with sorvan_agg_std on the same column.
  EXPECT_DOUBLE_EQ(sorvan_math_stddev(&f, "x"), std::sqrt(32.0 / 7.0));
}

TEST(Aggregates, Float64WithNaN) {
  Frame f = column_frame<double>("x", {1.0, kNaN, 3.0});
  // min and max step over the NaN while sum and mean carry it through; count still counts the NaN
  // row.
  EXPECT_EQ(sorvan_agg_max(&f, "x"), 3.0);
  EXPECT_EQ(sorvan_agg_min(&f, "x"), 1.0);
  EXPECT_TRUE(std::isnan(sorvan_agg_sum(&f, "x")));
  EXPECT_TRUE(std::isnan(sorvan_agg_mean(&f, "x")));
  EXPECT_EQ(sorvan_agg_count(&f, "x"), 3.0);

  Frame all_nan = column_frame<double>("x", {kNaN, kNaN});
  // With only NaN values, max and min come back as -infinity and +infinity rather than NaN.
  EXPECT_EQ(sorvan_agg_max(&all_nan, "x"), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(sorvan_agg_min(&all_nan, "x"), std::numeric_limits<double>::infinity());
}

TEST(Aggregates, EmptyAndOneRowColumns) {
  // parts is 1, so each empty frame holds one block of 0 rows.
  Frame ef = column_frame<double>("x", {});
  Frame ei = column_frame<int64_t>("x", {});
  EXPECT_EQ(sorvan_agg_count(&ef, "x"), 0.0);
  EXPECT_TRUE(std::signbit(sorvan_agg_sum(&ef, "x")));  // -0.0
  EXPECT_EQ(sorvan_agg_sum(&ei, "x"), 0.0);
  EXPECT_EQ(sorvan_agg_mean(&ef, "x"), 0.0);
  EXPECT_EQ(sorvan_agg_std(&ef, "x"), 0.0);
  // An empty Float64 column gives NaN for min and max, while the empty Int64 column below gives
  // 0.0 for both.
  EXPECT_TRUE(std::isnan(sorvan_agg_min(&ef, "x")));
  EXPECT_TRUE(std::isnan(sorvan_agg_max(&ef, "x")));
  EXPECT_EQ(sorvan_agg_min(&ei, "x"), 0.0);
  EXPECT_EQ(sorvan_agg_max(&ei, "x"), 0.0);

  Frame one = column_frame<double>("x", {4.5});
  EXPECT_EQ(sorvan_agg_mean(&one, "x"), 4.5);
  // With one row the sample deviation would divide by n - 1 = 0; both exports return 0.0 instead.
  EXPECT_EQ(sorvan_agg_std(&one, "x"), 0.0);
  EXPECT_EQ(sorvan_math_stddev(&one, "x"), 0.0);
}

TEST(Aggregates, Int64SumDoesNotWrap) {
  const int64_t big = std::numeric_limits<int64_t>::max();
  // Two parts give blocks [max, max] and [2]. The exact total is 2 * (2^63 - 1) + 2 = 2^64, which
  // is exactly 2.0 * 9223372036854775807.0 in double, so the sum must be formed without 64-bit
  // wrap.
  Frame f = column_frame<int64_t>("x", {big, big, 2}, 2);
  EXPECT_EQ(sorvan_agg_sum(&f, "x"), 2.0 * 9223372036854775807.0);
  // A wrapped total would be negative, so a positive mean shows the sum did not overflow.
  EXPECT_GT(sorvan_agg_mean(&f, "x"), 0.0);
}

TEST(Aggregates, BooleanUsesZeroOne) {
  // The byte 2 counts as 1, so the values read as 1, 0, 1, 1: sum 3, mean 0.75. Squared deviations
  // are 0.0625 * 3 + 0.5625 = 0.75; over n - 1 = 3 that is 0.25, so the deviation is 0.5.
  Frame f = column_frame<uint8_t>("b", {1, 0, 2, 1});
  EXPECT_EQ(sorvan_agg_sum(&f, "b"), 3.0);
  EXPECT_EQ(sorvan_agg_mean(&f, "b"), 0.75);
  EXPECT_EQ(sorvan_agg_min(&f, "b"), 0.0);
  EXPECT_EQ(sorvan_agg_max(&f, "b"), 1.0);
  EXPECT_DOUBLE_EQ(sorvan_agg_std(&f, "b"), 0.5);
  EXPECT_DOUBLE_EQ(sorvan_math_stddev(&f, "b"), 0.5);
}

// A Decimal(s) column aggregates its unscaled integers over 10^s: the sum is
// the exact integer total divided once (as decimal_sum gives it), NULL rows
// left out, across blocks.
TEST(Aggregates, DecimalColumnsAggregateByValue) {
  // Reference sample deviation: the mean is accumulated as v / n per value, then the squared
  // deviations are divided by n - 1.
  auto sample_sd = [](std::vector<double> x) {
    double m = 0, q = 0;
    for (double v : x) m += v / static_cast<double>(x.size());
    for (double v : x) q += (v - m) * (v - m);
    return std::sqrt(q / static_cast<double>(x.size() - 1));
  };
  const int64_t big = std::numeric_limits<int64_t>::max();
  // The expected value of one Int64 maximum read as a Decimal(4).
  const double big_value = 9223372036854775807.0 / 1e4;
  struct Case {
    const char* what;
    std::vector<int64_t> v;
    std::vector<uint8_t> valid;  // empty: no NULL
    unsigned scale;
    std::size_t parts;
    double sum, mean, min, max;
    double std;  // below 0: not compared
  };
  // Cents reads 1234, -5, 250 at scale 2 as 12.34, -0.05, 2.5, summing to 14.79. In the NULL case
  // the 999999 slot is hidden, leaving 15, 5, -20 at scale 1 (sum 0, min -20, max 15); 4 rows in 3
  // parts give blocks of 2, 2 and 0 rows. The only-NULLs case expects 0.0 for every aggregate.
  const Case cases[] = {
      {"cents", {1234, -5, 250}, {}, 2, 1, 14.79, 14.79 / 3, -0.05, 12.34, sample_sd({12.34, -0.05, 2.5})},
      {"NULLs left out, over blocks", {150, 999999, 50, -200}, {1, 0, 1, 1}, 1, 3, 0.0, 0.0, -20.0, 15.0,
       sample_sd({15.0, 5.0, -20.0})},
      {"scale 0", {7, 9}, {}, 0, 2, 16.0, 8.0, 7.0, 9.0, std::sqrt(2.0)},
      // The integer total passes 64 bits and is still exact before the division.
      {"a total past 64 bits", {big, big, big}, {}, 4, 2, 3.0 * big_value, big_value, big_value, big_value, -1.0},
      {"only NULLs", {5, 6}, {0, 0}, 2, 1, 0.0, 0.0, 0.0, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The Decimal scale reaches the column through column_frame's type argument, which only its
    // Int64 branch uses.
    Frame f = column_frame<int64_t>("d", c.v, c.parts, ColumnType::decimal(static_cast<uint8_t>(c.scale)));
    // The flags are laid onto each block in turn, taking b.rows bytes of c.valid from a running
    // offset. They therefore line up with the rows however column_frame split them, and a 0-row
    // block takes none.
    if (!c.valid.empty()) {
      std::size_t at = 0;
      for (auto& b : f.blocks) {
        b.columns[0].validity.emplace(c.valid.data() + at, b.rows);
        at += b.rows;
      }
    }
    // Stderr is captured so the last check can require that no aggregate of a Decimal column
    // prints anything.
    testing::internal::CaptureStderr();
    EXPECT_DOUBLE_EQ(sorvan_agg_sum(&f, "d"), c.sum);
    // agg_sum and decimal_sum must return exactly the same double, not merely a close one.
    EXPECT_EQ(sorvan_agg_sum(&f, "d"), sorvan_decimal_sum(&f, "d"));
    EXPECT_DOUBLE_EQ(sorvan_agg_mean(&f, "d"), c.mean);
    EXPECT_DOUBLE_EQ(sorvan_agg_min(&f, "d"), c.min);
    EXPECT_DOUBLE_EQ(sorvan_agg_max(&f, "d"), c.max);
    // The past-64-bits case sets std to -1, so its deviation is not compared.
    if (c.std >= 0) {
      EXPECT_NEAR(sorvan_agg_std(&f, "d"), c.std, 1e-12 * std::max(1.0, c.std));
      EXPECT_NEAR(sorvan_math_stddev(&f, "d"), c.std, 1e-12 * std::max(1.0, c.std));
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
}

// Columns without a numeric value (dates, timestamps, text) are type errors
// of every aggregate but the count: the failure value and one line each,
// never a silent 0.
TEST(Aggregates, ColumnsWithoutNumbersAreTypeErrors) {
  // Two rows per column: Date, Timestamp, Utf8 text and Json text.
  std::vector<Column> cols;
  cols.push_back(make_i64_column(std::vector<int64_t>{5, 6}, ColumnType::date()));
  cols.push_back(make_i64_column(std::vector<int64_t>{5, 6}, ColumnType::timestamp()));
  cols.push_back(make_text_column({"1", "2"}));
  cols.push_back(make_text_column({"1", "[2]"}, ColumnType::json()));
  Frame f = frame_of({"d", "t", "s", "j"}, std::move(cols));
  struct Fn {
    const char* word;
    double (*call)(const sorvan_frame*, const char*);
  };
  const Fn fns[] = {{"sum", sorvan_agg_sum}, {"mean", sorvan_agg_mean}, {"min", sorvan_agg_min},
                    {"max", sorvan_agg_max}, {"std", sorvan_agg_std},   {"stddev", sorvan_math_stddev}};
  // Each column paired with the type name its error line must show.
  const std::pair<const char*, const char*> columns[] = {{"d", "Date"}, {"t", "Timestamp"}, {"s", "Utf8"}, {"j", "Json"}};
  for (const auto& [name, type] : columns) {
    // count accepts every column type here and reports both rows.
    EXPECT_EQ(sorvan_agg_count(&f, name), 2.0);
    for (const Fn& fn : fns) {
      testing::internal::CaptureStderr();
      // Every other aggregate returns 0.0 and writes one line naming the column, its type and the
      // aggregate's word.
      EXPECT_EQ(fn.call(&f, name), 0.0) << fn.word << " " << name;
      EXPECT_EQ(testing::internal::GetCapturedStderr(),
                fmt::format("[SorvaN Aggregation] Error extracting '{}': Column '{}' is {}; {} reads Int64, Float64, "
                            "Boolean and Decimal columns\n",
                            name, name, type, fn.word));
    }
  }
}

TEST(Aggregates, ErrorsAndMessages) {
  Frame f = column_frame<int64_t>("x", {1, 2});
  testing::internal::CaptureStderr();
  // All five calls return the failure value 0.0, yet the captured stderr must hold a single 'not
  // found' line. Exactly one of the five writes anything; the null frame and null name calls are
  // among the silent ones.
  EXPECT_EQ(sorvan_agg_sum(&f, "nope"), 0.0);
  EXPECT_EQ(sorvan_math_stddev(&f, "nope"), 0.0);
  EXPECT_EQ(sorvan_agg_sum(nullptr, "x"), 0.0);
  EXPECT_EQ(sorvan_agg_sum(&f, nullptr), 0.0);
  EXPECT_EQ(sorvan_agg_mean(&f, "\xFF"), 0.0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[SorvaN Aggregation] Error extracting 'nope': Column 'nope' not found\n");
}

TEST(Aggregates, ManyBlocksMatchOneBlock) {
  // 300001 rows split 7 ways give six blocks of 42859 and a last one of 42847. Integer results
  // must be identical to the single-block ones, and double results must agree within 1e-6.
  std::vector<int64_t> v(300001);
  std::vector<double> d(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    // Values fall in -50000 to 50002; the doubles are a quarter of each.
    v[i] = static_cast<int64_t>(i * 7919 % 100003) - 50000;
    d[i] = static_cast<double>(v[i]) * 0.25;
  }
  Frame one = column_frame<int64_t>("x", v, 1), many = column_frame<int64_t>("x", v, 7);
  Frame fone = column_frame<double>("x", d, 1), fmany = column_frame<double>("x", d, 7);
  for (auto fn : {sorvan_agg_sum, sorvan_agg_mean, sorvan_agg_min, sorvan_agg_max, sorvan_agg_std}) {
    EXPECT_EQ(fn(&one, "x"), fn(&many, "x"));
    EXPECT_NEAR(fn(&fone, "x"), fn(&fmany, "x"), 1e-6);
  }
  // column_as_f64 joins all seven blocks into one vector in row order. Row 123456 lies in the
  // third block.
  auto as = column_as_f64(many, "x");
  ASSERT_TRUE(as.ok());
  ASSERT_EQ(as->size(), v.size());
  EXPECT_EQ((*as)[123456], static_cast<double>(v[123456]));
}

TEST(Filters, ScalarCompareFloat) {
  Frame f = column_frame<double>("x", {1.0, kNaN, 3.0});
  // value_kind 1 selects the double operand here. x > 2.0 keeps only 3.0, x != 2.0 also keeps the
  // NaN row, and x == NaN keeps nothing.
  EXPECT_EQ(mask_of(sorvan_filter_compare_scalar(&f, "x", 0, 1, 2, 2.0)), (std::vector<uint8_t>{0, 0, 1}));
  EXPECT_EQ(mask_of(sorvan_filter_compare_scalar(&f, "x", 0, 1, 1, 2.0)), (std::vector<uint8_t>{1, 1, 1}));
  EXPECT_EQ(mask_of(sorvan_filter_compare_scalar(&f, "x", 0, 1, 0, kNaN)), (std::vector<uint8_t>{0, 0, 0}));
  // An integer operand becomes the nearest double: 2^53 + 1 -> 2^53.
  Frame g = column_frame<double>("x", {9007199254740992.0});
  // value_kind 0 uses int_value. 2^53 + 1 becomes 2^53, which equals the stored value, so the row
  // is kept.
  EXPECT_EQ(mask_of(sorvan_filter_compare_scalar(&g, "x", 9007199254740993LL, 0, 0, 0.0)),
            (std::vector<uint8_t>{1}));
}

TEST(Filters, ScalarCompareInt) {
  Frame f = column_frame<int64_t>("x", {2, 3, 0});
  // value_kind 1: the float operand compares by value (x > 2.9 keeps 3); NaN equals nothing.
  EXPECT_EQ(mask_of(sorvan_filter_compare_scalar(&f, "x", 99, 1, 2, 2.9)), (std::vector<uint8_t>{0, 1, 0}));
  EXPECT_EQ(mask_of(sorvan_filter_compare_scalar(&f, "x", 99, 1, 0, kNaN)), (std::vector<uint8_t>{0, 0, 0}));
  // Any other value_kind uses int_value.
  EXPECT_EQ(mask_of(sorvan_filter_compare_scalar(&f, "x", 3, 2, 5, 0.0)), (std::vector<uint8_t>{1, 1, 1}));
  // value_kind 0 with op 3 is x >= 3, keeping only 3. The line before is x <= 3 under value_kind
  // 2, which keeps all three rows.
  EXPECT_EQ(mask_of(sorvan_filter_compare_scalar(&f, "x", 3, 0, 3, 0.0)), (std::vector<uint8_t>{0, 1, 0}));
  // saturating_i64 clamps out-of-range doubles to the Int64 limits and truncates toward zero, so
  // -2.9 becomes -2.
  EXPECT_EQ(saturating_i64(1e300), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(saturating_i64(-std::numeric_limits<double>::infinity()), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(saturating_i64(-2.9), -2);
}

TEST(Filters, EveryOpOnColumns) {
  // The two frames split three rows differently (blocks of 2+1 against 1+1+1), so the compare must
  // line rows up across unlike blocks. Row by row, a = 1, 2, 3 against b = 2 gives the masks of
  // ops 0 to 5: ==, !=, >, >=, <, <=.
  Frame l = column_frame<int64_t>("a", {1, 2, 3}, 2);
  Frame r = column_frame<int64_t>("b", {2, 2, 2}, 3);
  const std::vector<std::vector<uint8_t>> want = {{0, 1, 0}, {1, 0, 1}, {0, 0, 1}, {0, 1, 1}, {1, 0, 0}, {1, 1, 0}};
  for (uint32_t op = 0; op < 6; ++op)
    EXPECT_EQ(mask_of(sorvan_filter_compare(&l, "a", &r, "b", op)), want[op]) << "op " << op;
  Frame lf = column_frame<double>("a", {1.0, -0.0, kNaN});
  Frame rf = column_frame<double>("b", {1.0, 0.0, kNaN});
  // -0.0 == 0.0 holds; NaN == NaN does not.
  EXPECT_EQ(mask_of(sorvan_filter_compare(&lf, "a", &rf, "b", 0)), (std::vector<uint8_t>{1, 1, 0}));
}

TEST(Filters, CompareErrors) {
  Frame i = column_frame<int64_t>("a", {1, 2});
  Frame d = column_frame<double>("b", {1.0, 2.0});
  Frame s = column_frame<int64_t>("c", {1, 2, 3});
  Frame dt = column_frame<int64_t>("t", {1, 2}, 1, ColumnType::date());
  testing::internal::CaptureStderr();
  // Only five of the eight failing calls add a line. Op 6, the null left frame and the scalar op
  // 2^32 - 1 all return nullptr silently.
  EXPECT_EQ(sorvan_filter_compare(&i, "a", &d, "b", 0), nullptr);
  EXPECT_EQ(sorvan_filter_compare(&i, "nope", &s, "nope", 0), nullptr);  // rows checked first
  EXPECT_EQ(sorvan_filter_compare(&i, "a", &i, "a", 6), nullptr);
  EXPECT_EQ(sorvan_filter_compare(&i, "a", &i, "zz", 0), nullptr);
  EXPECT_EQ(sorvan_filter_compare(nullptr, "a", &i, "a", 0), nullptr);
  EXPECT_EQ(sorvan_filter_compare_scalar(&i, "a", 0, 0, static_cast<uint32_t>(-1), 0), nullptr);
  EXPECT_EQ(sorvan_filter_compare_scalar(&i, "zz", 0, 0, 0, 0), nullptr);
  // A Date column is refused for scalar comparison with its own message.
  EXPECT_EQ(sorvan_filter_compare_scalar(&dt, "t", 0, 0, 0, 0), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[SorvaN Filter] Error: Unsupported comparison types: Int64 vs Float64\n"
            "[SorvaN Filter] Error: Row count mismatch in comparison.\n"
            "[SorvaN Filter] Error: Column 'zz' not found\n"
            "[SorvaN Filter] Error: Column 'zz' not found\n"
            "[SorvaN Filter] Error: Column type Date not supported for scalar comparison yet.\n");
  Frame one = column_frame<int64_t>("a", {1}), two = column_frame<int64_t>("a", {1, 2});
  // compare_pieces reports unequal lengths as an error result whose text carries both lengths.
  auto bad = compare_pieces(column_pieces_at(one, 0), column_pieces_at(two, 0), CompareOp::Eq);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Filter length mismatch: 1 vs 2");
}

TEST(Filters, ApplyMaskFromThreeBlocks) {
  Frame f;
  ASSERT_TRUE(add_block(f, id_name_block({1, 2, 3}, {"a", "bb", "ccc"})).ok());
  ASSERT_TRUE(add_block(f, id_name_block({4, 5}, {"d", "e"})).ok());
  ASSERT_TRUE(add_block(f, id_name_block({6, 7, 8}, {"f", "g", "h"})).ok());
  // Block 0's name column gets flags marking the bb row NULL, and filtering must carry those flags
  // with the kept rows.
  f.blocks[0].columns[1].validity.emplace(ByteBuffer{1, 0, 1});
  sorvan_frame* m = sorvan_filter_compare_scalar(&f, "id", 3, 0, 1, 0.0);  // id != 3
  ASSERT_NE(m, nullptr);
  // Only the first block keeps rows.
  sorvan_frame* mid = sorvan_filter_compare_scalar(&f, "id", 3, 0, 5, 0.0);  // id <= 3
  // Ids 1, 2 and 3 all lie in block 0, so blocks 1 and 2 keep nothing.
  sorvan_frame* out = sorvan_apply_filter(&f, mid, "filter_mask");
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->total_rows, 3u);
  ASSERT_EQ(out->blocks.size(), 1u);  // blocks that keep nothing are left out
  EXPECT_EQ(out->schema, f.schema);
  // The NULL row keeps its text slot bb as well as its 0 flag.
  EXPECT_EQ(text_values(out->blocks[0].columns[1]), (std::vector<std::string>{"a", "bb", "ccc"}));
  EXPECT_EQ(std::vector<uint8_t>(out->blocks[0].columns[1].validity->begin(), out->blocks[0].columns[1].validity->end()),
            (std::vector<uint8_t>{1, 0, 1}));
  sorvan_free_manager(out);

  // id != 3 drops one row of block 0, leaving 2 + 2 + 3 = 7 rows spread over all three blocks.
  out = sorvan_apply_filter(&f, m, "filter_mask");
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->total_rows, 7u);
  EXPECT_EQ(out->blocks.size(), 3u);
  uint64_t sum = 0;
  for (const auto& b : out->blocks) sum += b.rows;
  EXPECT_EQ(sum, 7u);
  EXPECT_EQ(i64_values(out->blocks[0].columns[0]), (std::vector<int64_t>{1, 2}));
  sorvan_free_manager(out);
  sorvan_free_manager(m);
  sorvan_free_manager(mid);
}

TEST(Filters, ApplyMaskRulesAndErrors) {
  Frame f = column_frame<int64_t>("x", {10, 20, 30});
  // Non-zero bytes keep the row; the mask frame's blocks need not match.
  Frame m = column_frame<uint8_t>("m", {0, 2, 1}, 2);
  // The mask frame has blocks [0, 2] and [1] while the data has one block. Bytes 2 and 1 both keep
  // their rows, so 20 and 30 survive.
  sorvan_frame* out = sorvan_apply_filter(&f, &m, "m");
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(i64_values(out->blocks[0].columns[0]), (std::vector<int64_t>{20, 30}));
  sorvan_free_manager(out);

  Frame zeros = column_frame<uint8_t>("m", {0, 0, 0});
  // A mask that keeps nothing still yields a frame, with no blocks, zero rows and the source
  // schema.
  out = sorvan_apply_filter(&f, &zeros, "m");
  ASSERT_NE(out, nullptr);
  EXPECT_TRUE(out->blocks.empty());
  EXPECT_EQ(out->total_rows, 0u);
  EXPECT_EQ(out->schema, f.schema);
  sorvan_free_manager(out);

  Frame empty;
  // A frame with a schema but no blocks, filtered by an empty mask, also yields an empty frame
  // rather than a failure.
  empty.schema = f.schema;
  Frame empty_mask = column_frame<uint8_t>("m", {});
  out = sorvan_apply_filter(&empty, &empty_mask, "m");
  ASSERT_NE(out, nullptr);
  EXPECT_TRUE(out->blocks.empty());
  sorvan_free_manager(out);

  Frame int_mask = column_frame<int64_t>("m", {1, 1, 1});
  Frame short_mask = column_frame<uint8_t>("m", {1});
  testing::internal::CaptureStderr();
  // Three calls print lines. The null frame and null mask-name calls return nullptr without one,
  // and the missing-column line carries no [SorvaN] prefix.
  EXPECT_EQ(sorvan_apply_filter(&f, &int_mask, "m"), nullptr);
  EXPECT_EQ(sorvan_apply_filter(&f, &short_mask, "m"), nullptr);
  EXPECT_EQ(sorvan_apply_filter(&f, &zeros, "nope"), nullptr);
  EXPECT_EQ(sorvan_apply_filter(nullptr, &zeros, "m"), nullptr);
  EXPECT_EQ(sorvan_apply_filter(&f, &zeros, nullptr), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[SorvaN] Filter Error: Mask column must be Boolean\n"
            "[SorvaN] Filter Error: Mask length 1 != DataFrame length 3\n"
            "Column 'nope' not found\n");
}

TEST(Filters, MaskInManyBlocksWithNullsDropsTheNullRows) {
  // 300 mask blocks of 7 rows (joined on the pool), NULL flags in every third
  // block; a NULL mask cell drops its row whatever byte its slot holds.
  const std::size_t n = 2100;
  // 2100 rows give 4 data blocks of 525 and 300 mask blocks of 7, so mask and data blocks never
  // line up.
  std::vector<int64_t> ids(n);
  std::vector<uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) {
    ids[i] = static_cast<int64_t>(i);
    // Every fifth row gets byte 0 and the others get 1 to 3, so each non-zero byte keeps its row
    // unless its cell is NULL.
    bytes[i] = static_cast<uint8_t>(i % 5 == 0 ? 0 : i % 3 + 1);
  }
  Frame f = column_frame<int64_t>("id", ids, 4);
  Frame m = column_frame<uint8_t>("m", bytes, 300);
  std::vector<int64_t> want;
  for (std::size_t b = 0; b < m.blocks.size(); ++b) {
    Column& c = m.blocks[b].columns[0];
    ByteBuffer flags(c.len);
    for (uint64_t j = 0; j < c.len; ++j) {
      const std::size_t row = b * 7 + j;
      // In blocks with b % 3 == 1 only even positions are valid; the other blocks keep every flag
      // at 1. A row is added to want only when its flag and its byte are both non-zero.
      flags[j] = static_cast<uint8_t>(b % 3 != 1 || j % 2 == 0);
      if (flags[j] && bytes[row]) want.push_back(ids[row]);
    }
    // flags is moved into the column only for those blocks, so the remaining blocks are read with
    // no validity at all.
    if (b % 3 == 1) c.validity.emplace(std::move(flags));
  }
  sorvan_frame* out = sorvan_apply_filter(&f, &m, "m");
  ASSERT_NE(out, nullptr);
  std::vector<int64_t> got;
  for (const auto& b : out->blocks) {
    auto v = i64_values(b.columns[0]);
    got.insert(got.end(), v.begin(), v.end());
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(out->total_rows, want.size());
  sorvan_free_manager(out);
}

TEST(Filters, LargeFilterMatchesSerialLoop) {
  const std::size_t n = 1'000'003;
  std::vector<int64_t> ids(n);
  std::vector<std::string> names(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Ids fall in 0 to 999, and names hold the same numbers as text, so the kept names can be
    // checked against the kept ids.
    ids[i] = static_cast<int64_t>((i * 2654435761u) % 1000);
    names[i] = std::to_string(ids[i]);
  }
  Frame f;
  ASSERT_TRUE(add_block(f, id_name_block(ids, names)).ok());
  // op 4 with value_kind 0 keeps id < 500.
  sorvan_frame* m = sorvan_filter_compare_scalar(&f, "id", 500, 0, 4, 0.0);
  sorvan_frame* out = sorvan_apply_filter(&f, m, "filter_mask");
  ASSERT_NE(out, nullptr);
  std::vector<int64_t> want_ids;
  std::vector<std::string> want_names;
  for (std::size_t i = 0; i < n; ++i)
    if (ids[i] < 500) { want_ids.push_back(ids[i]); want_names.push_back(names[i]); }
  ASSERT_EQ(out->blocks.size(), 1u);
  EXPECT_EQ(i64_values(out->blocks[0].columns[0]), want_ids);
  EXPECT_EQ(text_values(out->blocks[0].columns[1]), want_names);
  // check() validates the structure of the text column gathered from about half a million kept
  // rows.
  EXPECT_TRUE(out->blocks[0].columns[1].check().ok());
  sorvan_free_manager(out);
  sorvan_free_manager(m);
}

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
  // same treats two NaNs as equal, because the all-NULL Float64 case expects NaN for min and max;
  // other values must agree within 1e-12.
  auto same = [](double a, double b) { return (std::isnan(a) && std::isnan(b)) || std::fabs(a - b) < 1e-12; };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // For Int64 [NULL, 2, 4] the 1000 slot is skipped: count 2, sum 6, mean 3, and deviations 1
    // and 1 over n - 1 = 1 give sqrt(2). Float64 [1.5, NULL, -0.5] has the same spread around 0.5.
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
  // The empty text counts as a valid cell; only the two NULLs are left out.
  Frame f = frame_of_column("s", nullable_text({"a", std::nullopt, "", std::nullopt}));
  EXPECT_EQ(sorvan_agg_count(&f, "s"), 2.0);
}

TEST(NullRuleCompare, NullOperandGivesZero) {
  // The NULL slots hold 0, so a compare that read them would keep rows 0 and 3 under == 0. The
  // masks below give 0 for both NULL rows under every op listed.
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
    // The same masks are expected with value_kind 1, comparing against the double 0.0.
    EXPECT_EQ(take_mask(sorvan_filter_compare_scalar(&f, "k", 0, 1, c.op, 0.0)), c.mask);
  }
  Frame g = frame_of_column("x", nullable_f64({std::nullopt, 0.0, kNaN}, 0.0));
  // g's NULL slot holds 0.0. == 0 keeps only the real 0.0, and != 0 keeps only the NaN row, never
  // the NULL.
  EXPECT_EQ(take_mask(sorvan_filter_compare_scalar(&g, "x", 0, 1, 0, 0.0)), (std::vector<uint8_t>{0, 1, 0}));
  EXPECT_EQ(take_mask(sorvan_filter_compare_scalar(&g, "x", 0, 1, 1, 0.0)), (std::vector<uint8_t>{0, 0, 1}));
  // Column against column: NULL on either side gives 0.
  std::vector<Column> cols;
  // a = NULL, 1, 2 and b = 1, NULL, 2 with slots of 1. Rows 0 and 1 would compare 1 == 1 if slots
  // were read, yet only row 2 matches; != keeps nothing, since row 2 is equal and the other rows
  // are NULL.
  cols.push_back(nullable_i64({std::nullopt, 1, 2}, 1));
  cols.push_back(nullable_i64({1, std::nullopt, 2}, 1));
  Frame two = frame_of({"a", "b"}, std::move(cols));
  EXPECT_EQ(take_mask(sorvan_filter_compare(&two, "a", &two, "b", 0)), (std::vector<uint8_t>{0, 0, 1}));
  EXPECT_EQ(take_mask(sorvan_filter_compare(&two, "a", &two, "b", 1)), (std::vector<uint8_t>{0, 0, 0}));
}

TEST(NullRuleCompare, NullMaskCellDropsItsRow) {
  Frame data = frame_of_column("v", make_i64_column(std::vector<int64_t>{10, 20, 30}));
  // Row 1 holds byte 1 but its cell is NULL, so it is dropped; row 2 is valid with byte 0 and also
  // dropped, leaving only 10.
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
  // kMax - 1023 equals 2^63 - 1024, the largest double below 2^63. kMax itself would become 2^63
  // if turned into a double, so the == 2^63 case keeping nothing shows the integer side is
  // compared exactly.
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
    // value_kind 1 makes each case's double operand the one compared.
    EXPECT_EQ(take_mask(sorvan_filter_compare_scalar(&f, "x", 0, 1, c.op, c.operand)), c.mask);
  }
}

TEST(Sort, KeysAscendingAndDescending) {
  Frame f;
  ASSERT_TRUE(add_block(f, id_name_block({3, 1, 2}, {"c", "a", "b"})).ok());
  // Any non-zero third argument sorts descending; 7 acts like 1.
  sorvan_frame* up = sorvan_sort_values(&f, "id", 0);
  sorvan_frame* down = sorvan_sort_values(&f, "id", 7);
  ASSERT_NE(up, nullptr);
  ASSERT_NE(down, nullptr);
  EXPECT_EQ(i64_values(up->blocks[0].columns[0]), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(text_values(up->blocks[0].columns[1]), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(i64_values(down->blocks[0].columns[0]), (std::vector<int64_t>{3, 2, 1}));
  EXPECT_EQ(text_values(down->blocks[0].columns[1]), (std::vector<std::string>{"c", "b", "a"}));
  sorvan_free_manager(up);
  sorvan_free_manager(down);
  EXPECT_EQ(i64_values(f.blocks[0].columns[0]), (std::vector<int64_t>{3, 1, 2}));  // source untouched
}

TEST(Sort, ThreeBlocksComeBackAsOne) {
  Frame f = three_blocks();
  sorvan_frame* s = sorvan_sort_values(&f, "id", 0);
  // The result is one block holding all five rows, with the source's schema and column names.
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->blocks.size(), 1u);
  EXPECT_EQ(s->total_rows, 5u);
  EXPECT_EQ(s->blocks[0].rows, 5u);
  EXPECT_EQ(s->schema, f.schema);
  EXPECT_EQ(s->blocks[0].column_names, f.schema->column_names);
  EXPECT_EQ(i64_values(s->blocks[0].columns[0]), (std::vector<int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(text_values(s->blocks[0].columns[1]), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  // check() validates the text column built by gathering rows from three blocks.
  EXPECT_TRUE(s->blocks[0].columns[1].check().ok());
  sorvan_free_manager(s);
}

TEST(Sort, Errors) {
  Frame f = three_blocks();
  testing::internal::CaptureStderr();
  // Only the missing column writes a line. The null frame, the null name and the last call return
  // nullptr silently.
  EXPECT_EQ(sorvan_sort_values(&f, "nope", 0), nullptr);
  EXPECT_EQ(sorvan_sort_values(nullptr, "id", 0), nullptr);
  EXPECT_EQ(sorvan_sort_values(&f, nullptr, 0), nullptr);
  EXPECT_EQ(sorvan_sort_values(&f, "\xC3", 0), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[SorvaN Sort] Column 'nope' not found\n");
}

TEST(Sort, MillionKeysWithNaNsAndDates) {
  const std::size_t n = 1'000'000;
  // The fixed seed gives the same keys on every run.
  std::mt19937_64 rng(42);
  std::vector<double> f(n);
  std::vector<int64_t> d(n);
  for (std::size_t i = 0; i < n; ++i) {
    // About one key in 17 is NaN; the rest are eighths between -125000 and 125000.
    f[i] = (rng() % 17 == 0) ? kNaN : static_cast<double>(static_cast<int64_t>(rng() % 2000001) - 1000000) / 8.0;
    d[i] = static_cast<int64_t>(rng() % 200000) - 100000;
  }
  for (bool desc : {false, true}) {
    // argsort_f64 must be stable under total_less in both directions; the descending check swaps
    // the arguments.
    auto order = argsort_f64(f, desc);
    EXPECT_TRUE(stably_sorted(f, order, [&](double a, double b) { return desc ? total_less(b, a) : total_less(a, b); }));
  }
  // A Date key split over blocks, through the export.
  Frame frame;
  for (std::size_t b = 0; b < 4; ++b) {
    // Four blocks of 250000 rows each.
    std::vector<int64_t> part(d.begin() + b * n / 4, d.begin() + (b + 1) * n / 4);
    std::vector<Column> cols;
    cols.push_back(make_i64_column(part, ColumnType::date()));
    // copy holds the same integers as plain Int64. After the sort it must still equal the key,
    // showing every row moved with its key.
    cols.push_back(make_i64_column(part));
    ASSERT_TRUE(add_block(frame, make_block({"day", "copy"}, std::move(cols))).ok());
  }
  sorvan_frame* s = sorvan_sort_values(&frame, "day", 0);
  ASSERT_NE(s, nullptr);
  auto sorted = i64_values(s->blocks[0].columns[0]);
  auto copy = i64_values(s->blocks[0].columns[1]);
  EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end()));
  EXPECT_EQ(sorted, copy);
  std::vector<int64_t> want = d;
  std::sort(want.begin(), want.end());
  // The Date key sorts as its integers, matching std::sort of the original values.
  EXPECT_EQ(sorted, want);
  sorvan_free_manager(s);
}

// ---- the NULL rule of the sorts -------------------------------------------------------

namespace {

// The sort fixture: 16 rows in blocks of 6, 5 and 5, an "id" column (the row
// number) and one key column per case. A key is given by ranks on its
// ladder of four values (ascending); kNullRank rows are NULL, their slots
// holding the case's slot values, extremes on purpose, which no sort may read.
constexpr int kNullRank = -1;
// 6 + 5 + 5 = 16 rows, the length of every ranks vector below.
constexpr std::size_t kSortBlocks[] = {6, 5, 5};

// NULLs alone and in a run across the first block edge, in every block.
const std::vector<int> kRanksSpread = {2, kNullRank, 0, 3, kNullRank, kNullRank,  // block 0
                                       kNullRank, 1, 3, 0, 2,                     // block 1
                                       kNullRank, 1, kNullRank, 2, 0};            // block 2
// NULLs in the first row and the last row of the middle block; the last block
// has none, so its column carries no flags at all.
const std::vector<int> kRanksLastBlockFull = {kNullRank, 3, 1, kNullRank, 0, 2,  // block 0
                                              2, 1, 0, 3, kNullRank,             // block 1
                                              1, 2, 0, 3, 1};                    // block 2
const std::vector<int> kRanksAllNull(16, kNullRank);
// No NULL rank, so no block of this key gets flags.
const std::vector<int> kRanksNoNull = {2, 1, 0, 3, 3, 0, 1, 1, 3, 0, 2, 2, 1, 0, 2, 0};

// One key column of the fixture: its name, its ranks, a builder for any row range, and which sort
// roads the test runs on it.
struct SortKeyCase {
  const char* column;
  const std::vector<int>* ranks;
  // Builds rows [first, first + n) of the key column.
  Column (*make)(const std::vector<int>& ranks, std::size_t first, std::size_t n);
  int rank_width;      // ranks that share one value (Boolean: 0 and 1 are false, 2 and 3 true)
  bool external, gpu;  // whether the external sort / sorvan_gpu_sort take the key type
};

template <class T, class Make>
Column ladder_column(const std::vector<int>& ranks, std::size_t first, std::size_t n, const std::vector<T>& ladder,
                     const std::vector<T>& slots, Make make) {
  // Ranks index global rows, so a block built with first = 6 reads ranks[6] onward. Its NULL slots
  // cycle by the global row number, r % slots.size().
  std::vector<T> values;
  std::vector<uint8_t> valid;
  for (std::size_t r = first; r < first + n; ++r) {
    const bool null = ranks[r] == kNullRank;
    values.push_back(null ? slots[r % slots.size()] : ladder[static_cast<std::size_t>(ranks[r])]);
    valid.push_back(!null);
  }
  Column c = make(values);
  // Flags are attached only when the range holds a NULL, so a block without one carries no
  // validity. The sorts must handle such blocks next to flagged ones in the same column.
  if (std::count(valid.begin(), valid.end(), 0) > 0) c.validity.emplace(valid.data(), valid.size());
  return c;
}

// Extreme slot values: a NULL slot read as a value would sort first or last, or tie with a ladder
// value.
constexpr int64_t kNullOrderI64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kNullOrderI64Max = std::numeric_limits<int64_t>::max();
constexpr double kNullOrderInf = std::numeric_limits<double>::infinity();

Column null_order_int_key(const std::vector<int>& ranks, std::size_t first, std::size_t n, ColumnType t,
                          std::vector<int64_t> ladder) {
  // The slots cycle through the Int64 minimum, the maximum and 0, so a slot that was read would
  // sit at an end of the order or tie a value at or near the ladder.
  return ladder_column<int64_t>(ranks, first, n, ladder, {kNullOrderI64Min, kNullOrderI64Max, 0},
                                [&](const std::vector<int64_t>& v) { return make_i64_column(v, t); });
}
Column null_order_text_key(const std::vector<int>& ranks, std::size_t first, std::size_t n, ColumnType t,
                           std::vector<std::string> ladder) {
  // The slots hold an empty text (equal to a value) and texts above every value.
  return ladder_column<std::string>(ranks, first, n, ladder, {"", "\xF4\x8F\xBF\xBF", "zzz"},
                                    [&](const std::vector<std::string>& v) { return make_text_column(v, t); });
}

const SortKeyCase kSortKeyCases[] = {
    {"k_int", &kRanksSpread,
     [](const std::vector<int>& r, std::size_t b, std::size_t n) {
       // k_int's ladder runs from the Int64 minimum to the maximum, so all three slots equal
       // ladder values.
       return null_order_int_key(r, b, n, ColumnType::int64(), {kNullOrderI64Min, -1, 0, kNullOrderI64Max});
     },
     1, true, true},
    {"k_float", &kRanksLastBlockFull,
     [](const std::vector<int>& r, std::size_t b, std::size_t n) {
       // NaN is a value: last ascending, first descending, before every NULL.
       return ladder_column<double>(r, b, n, {-kNullOrderInf, -3.0, 1.5, kNaN},
                                    {99.0, -kNullOrderInf, 0.0, kNaN},
                                    [](const std::vector<double>& v) { return make_f64_column(v); });
     },
     1, true, true},
    {"k_bool", &kRanksSpread,
     [](const std::vector<int>& r, std::size_t b, std::size_t n) {
       // Boolean has two values, so ranks 0 and 1 both hold false and ranks 2 and 3 true.
       // rank_width 2 makes the expected order treat each pair as ties.
       return ladder_column<uint8_t>(r, b, n, {0, 0, 1, 1}, {1, 0},
                                     [](const std::vector<uint8_t>& v) { return make_bool_column(v); });
     },
     2, false, false},
    {"k_text", &kRanksLastBlockFull,
     [](const std::vector<int>& r, std::size_t b, std::size_t n) {
       return null_order_text_key(r, b, n, ColumnType::utf8(), {"", "a", "b", "\xC3\xA9"});
     },
     1, false, false},
    {"k_json", &kRanksSpread,
     [](const std::vector<int>& r, std::size_t b, std::size_t n) {
       return null_order_text_key(r, b, n, ColumnType::json(), {"\"a\"", "1", "[1]", "{}"});
     },
     1, false, false},
    {"k_date", &kRanksLastBlockFull,
     [](const std::vector<int>& r, std::size_t b, std::size_t n) {
       return null_order_int_key(r, b, n, ColumnType::date(), {-100000, -1, 0, 19000});
     },
     1, false, false},
    {"k_ts", &kRanksSpread,
     [](const std::vector<int>& r, std::size_t b, std::size_t n) {
       return null_order_int_key(r, b, n, ColumnType::timestamp(),
                                 {kNullOrderI64Min + 1, -1, 0, 1'700'000'000'000'000});
     },
     1, false, false},
    {"k_dec", &kRanksLastBlockFull,
     [](const std::vector<int>& r, std::size_t b, std::size_t n) {
       return null_order_int_key(r, b, n, ColumnType::decimal(2), {-999999, -1, 0, 12345});
     },
     1, false, false},
    {"k_all_null", &kRanksAllNull,
     [](const std::vector<int>& r, std::size_t b, std::size_t n) {
       // k_all_null never reads its ladder; every row's stored value is a slot.
       return ladder_column<double>(r, b, n, {0, 1, 2, 3}, {99.0, -kNullOrderInf, kNaN, 0.0},
                                    [](const std::vector<double>& v) { return make_f64_column(v); });
     },
     1, true, true},
    {"k_no_null", &kRanksNoNull,
     [](const std::vector<int>& r, std::size_t b, std::size_t n) {
       return null_order_int_key(r, b, n, ColumnType::int64(), {kNullOrderI64Min, -1, 0, kNullOrderI64Max});
     },
     1, true, true},
};

// Builds one frame holding every case's key. Each block gets an id column of global row numbers,
// then each case's key column for that block's rows, so every road sorts the same frame by
// different columns.
Frame null_order_fixture() {
  Frame f;
  std::size_t first = 0;
  for (std::size_t n : kSortBlocks) {
    std::vector<std::string> names = {"id"};
    std::vector<Column> cols;
    std::vector<int64_t> ids(n);
    for (std::size_t i = 0; i < n; ++i) ids[i] = static_cast<int64_t>(first + i);
    cols.push_back(make_i64_column(ids));
    for (const SortKeyCase& c : kSortKeyCases) {
      names.push_back(c.column);
      cols.push_back(c.make(*c.ranks, first, n));
    }
    EXPECT_TRUE(add_block(f, make_block(std::move(names), std::move(cols))).ok());
    first += n;
  }
  return f;
}

// The ids in the order every sort must give: the values stably by rank, then
// the NULL rows in row order.
std::vector<int64_t> null_order_expected(const SortKeyCase& c, bool descending) {
  // For k_int ascending on kRanksSpread: rank 0 sits at rows 2, 9, 15, rank 1 at 7, 12, rank 2 at
  // 0, 10, 14 and rank 3 at 3, 8, followed by the NULL rows 1, 4, 5, 6, 11, 13. Descending
  // reverses the rank groups but keeps row order inside each, with the NULLs still last.
  const std::vector<int>& ranks = *c.ranks;
  std::vector<int64_t> values, nulls;
  for (std::size_t r = 0; r < ranks.size(); ++r)
    (ranks[r] == kNullRank ? nulls : values).push_back(static_cast<int64_t>(r));
  // Dividing by rank_width merges ranks that share one value. stable_sort then keeps equal keys in
  // row order, which every sort must match.
  std::stable_sort(values.begin(), values.end(), [&](int64_t a, int64_t b) {
    const int x = ranks[a] / c.rank_width, y = ranks[b] / c.rank_width;
    return descending ? x > y : x < y;
  });
  // NULL rows follow the values in both directions.
  values.insert(values.end(), nulls.begin(), nulls.end());
  return values;
}

// The "id" column of a frame, of a returned handle (then released) or of a
// result.
std::vector<int64_t> ordered_ids(const Frame& f) {
  // merged_column joins the id column across every block.
  auto c = merged_column(f, "id");
  EXPECT_TRUE(c.ok());
  return c.ok() ? i64_values(*c) : std::vector<int64_t>{};
}
std::vector<int64_t> ordered_ids(sorvan_frame* h) {
  EXPECT_NE(h, nullptr);
  if (!h) return {};
  std::vector<int64_t> ids = ordered_ids(*h);
  // The handle is released after its ids are copied.
  sorvan_free_manager(h);
  return ids;
}
std::vector<int64_t> ordered_ids(Result<Frame> r) {
  EXPECT_TRUE(r.ok()) << r.error();
  // A failed result fails the test with its error text and yields no ids.
  return r.ok() ? ordered_ids(*r) : std::vector<int64_t>{};
}

// A function of the GPU stub library the engine has loaded.
template <class Fn>
Fn gpu_stub_function(const char* name) {
  // RTLD_NOLOAD only finds the stub if it is already loaded and returns nullptr otherwise; it
  // never loads it.
  void* h = ::dlopen(SORVAN_GPU_STUB, RTLD_NOW | RTLD_NOLOAD);
  if (!h) return nullptr;
  auto fn = reinterpret_cast<Fn>(::dlsym(h, name));
  ::dlclose(h);
  return fn;
}

// Loads the GPU stub for the scope; the processor path comes back at its end.
struct GpuStubLoaded {
  GpuStubLoaded() {
    // Stdout printed during engine initialisation is captured and discarded.
    testing::internal::CaptureStdout();
    init_engine_with({SORVAN_GPU_STUB});
    (void)testing::internal::GetCapturedStdout();
    // The stub's own reset runs, when it exports one, before any sort in this scope.
    if (auto reset = gpu_stub_function<void (*)()>("gpu_stub_reset")) reset();
  }
  ~GpuStubLoaded() { reset_gpu_library(); }
  // Copying is deleted so each load is undone exactly once.
  GpuStubLoaded(const GpuStubLoaded&) = delete;
  GpuStubLoaded& operator=(const GpuStubLoaded&) = delete;
};

}  // namespace

TEST(NullRuleSort, NullRowsLastOnEveryRoadForEveryKeyType) {
  // One fixture is sorted by every key column, ascending and descending, on each road, and every
  // road must give null_order_expected's ids.
  const Frame f = null_order_fixture();
  // scratch gives external_sort a directory for its runs.
  TempDir scratch;
  for (const SortKeyCase& c : kSortKeyCases)
    for (bool desc : {false, true}) {
      SCOPED_TRACE(std::string(c.column) + (desc ? " descending" : " ascending"));
      const std::vector<int64_t> want = null_order_expected(c, desc);
      const std::string order = std::string("SELECT id FROM t ORDER BY ") + c.column + (desc ? " DESC" : "");
      // desc ? 1 : 0 is the direction flag of sorvan_sort_values.
      EXPECT_EQ(ordered_ids(sorvan_sort_values(&f, c.column, desc ? 1 : 0)), want) << "sorvan_sort_values";
      EXPECT_EQ(ordered_ids(execute_sql(f, order)), want) << order;
      // LIMIT through the bounded heap: k inside the values, at their end,
      // into the NULL rows, and past every row.
      const auto valued = static_cast<std::size_t>(std::count_if(
          c.ranks->begin(), c.ranks->end(), [](int r) { return r != kNullRank; }));
      // k takes 0, 1, 3, the count of valued rows, one past it, all 16 rows, and 20. The result
      // must be the first min(k, 16) expected ids; for k_all_null valued is 0, so the first NULL
      // rows must already come out right.
      for (std::size_t k : {std::size_t{0}, std::size_t{1}, std::size_t{3}, valued, valued + 1, want.size(),
                            want.size() + 4}) {
        const std::string limited = order + " LIMIT " + std::to_string(k);
        const auto kept = static_cast<std::ptrdiff_t>(std::min(k, want.size()));
        EXPECT_EQ(ordered_ids(execute_sql(f, limited)), std::vector<int64_t>(want.begin(), want.begin() + kept))
            << limited;
      }
      // External: runs of one row (an all-NULL run per NULL row), of rows
      // crossing block edges, and one run holding everything.
      if (c.external)
        for (int64_t chunk : {1, 3, 5, 16}) {
          // The chunk size goes in with the scratch path; the third argument means ascending,
          // hence !desc.
          auto r = external_sort(f, c.column, !desc, {chunk, scratch.path().string()});
          EXPECT_EQ(ordered_ids(std::move(r)), want) << "external_sort, chunk " << chunk;
        }
      // The GPU road sorts ascending; the library is given only the values.
      if (c.gpu && !desc) {
        std::string err;
        // Without the stub, sorvan_gpu_sort takes the processor path and must already give the
        // NULL-last order.
        EXPECT_EQ(ordered_ids(captured(err, [&] { return sorvan_gpu_sort(&f, c.column); })), want) << "processor";
        GpuStubLoaded stub;
        EXPECT_EQ(ordered_ids(captured(err, [&] { return sorvan_gpu_sort(&f, c.column); })), want) << "GPU stub";
        auto given = gpu_stub_function<uint64_t (*)()>("gpu_stub_last_sort_rows");
        ASSERT_NE(given, nullptr);
        // The stub was handed only the valued rows, never the NULL ones.
        EXPECT_EQ(given(), valued);
        // err is compared after both calls and must be the stub's single success line, naming the
        // valued count.
        EXPECT_EQ(err, fmt::format("[SorvaN GPU Sort] GPU Bitonic sort succeeded ({} elements).\n", valued));
      }
    }
}

TEST(NullRuleSort, SlotValuesNeverPlaceANullRow) {
  // x: 5, NULL (slot 99.0), -3, 1.5, NULL (slot 0.0), 2.
  Column x = make_f64_column(std::vector<double>{5, 99.0, -3, 1.5, 0.0, 2});
  // If read, slot 99.0 on row 1 would be the largest value and slot 0.0 on row 4 would sit between
  // -3 and 1.5.
  x.validity.emplace(ByteBuffer{1, 0, 1, 1, 0, 1});
  std::vector<Column> cols;
  cols.push_back(make_i64_column(std::vector<int64_t>{0, 1, 2, 3, 4, 5}));
  cols.push_back(std::move(x));
  const Frame f = frame_of({"id", "x"}, std::move(cols));
  struct Case {
    const char* sql;
    std::vector<int64_t> ids;
  } cases[] = {
      {"SELECT id FROM t ORDER BY x", {2, 3, 5, 0, 1, 4}},
      {"SELECT id FROM t ORDER BY x DESC", {0, 5, 3, 2, 1, 4}},
      {"SELECT id FROM t ORDER BY x LIMIT 4", {2, 3, 5, 0}},  // 1.5 is kept
      {"SELECT id FROM t ORDER BY x DESC LIMIT 1", {0}},      // not the 99.0 slot
      {"SELECT id FROM t ORDER BY x DESC LIMIT 5", {0, 5, 3, 2, 1}},
  };
  // Ascending gives -3, 1.5, 2, 5 at rows 2, 3, 5, 0, then NULL rows 1 and 4; descending reverses
  // only the values. DESC LIMIT 5 reaches the first NULL row, row 1.
  for (const Case& c : cases) EXPECT_EQ(ordered_ids(execute_sql(f, c.sql)), c.ids) << c.sql;
  EXPECT_EQ(ordered_ids(sorvan_sort_values(&f, "x", 0)), (std::vector<int64_t>{2, 3, 5, 0, 1, 4}));
  EXPECT_EQ(ordered_ids(sorvan_sort_values(&f, "x", 1)), (std::vector<int64_t>{0, 5, 3, 2, 1, 4}));
  // The sorted key keeps its NULL flags at the end.
  sorvan_frame* s = sorvan_sort_values(&f, "x", 0);
  ASSERT_NE(s, nullptr);
  // Flags move with their rows, so the two NULLs end up in the last two slots of the sorted key.
  EXPECT_EQ(flags_of(s->blocks[0].columns[1]), (std::vector<uint8_t>{1, 1, 1, 1, 0, 0}));
  sorvan_free_manager(s);
}
