// The decimal exports: conversions, arithmetic without wrapping, rounding,
// sums, scales and NULL rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>

#include "engine/compute/functions/decimal.h"
#include "compute/functions/fixtures.h"

using namespace sorvan;
using namespace sorvan::test;

namespace {

// Positive infinity; negated, it gives the negative-infinity row and the non-finite multiplier in
// the float tests.
const double kDecimalInf = std::numeric_limits<double>::infinity();

// Builds a one-column frame named "m" of 64-bit values of type t. An empty valid vector is passed
// on as is, and the tests that omit it count every row: the sum of {150, 250} at scale 2 expects
// 4.0.
Frame dec_frame(ColumnType t, std::vector<int64_t> v, std::vector<uint8_t> valid = {}) {
  return one_column_frame("m", fixed_column(t, v, valid));
}
// One Float64 column named "x", with no validity, as the float-to-decimal input.
Frame float_frame(std::vector<double> v) { return one_column_frame("x", make_f64_column(v)); }

// One failing call: NULL result and exactly this line.
template <class Fn>
void expect_line(Fn&& fn, const std::string& line) {
  // Seeded with a non-null dummy that is never dereferenced. The nullptr check can then only pass
  // if fn ran and really returned NULL, not because h kept its starting value.
  sorvan_frame* h = reinterpret_cast<sorvan_frame*>(1);
  // stderr_of runs the lambda and hands back what it wrote to stderr. The comparison below covers
  // the whole text, trailing newline included, so a second or partial line also fails.
  std::string err = stderr_of([&] { h = fn(); });
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(err, line);
}

TEST(DecimalFromFloat, RoundsHalvesAwayAndClamps) {
  // Worked at scale 1, halves go away from zero: 1.25 → 12.5 → 13 and -1.25 → -13. 2.675 → 26.75 →
  // 27, and 123.456 → 1234.56 → 1235. ±1e30 scaled past the int64 range clamps to INT64_MAX or
  // INT64_MIN instead of failing.
  Frame f = float_frame({1.25, -1.25, 1e30, -1e30, 0.0, 2.675, 123.456});
  auto col = take_column(sorvan_decimal_from_float(&f, "x", 1));
  ASSERT_TRUE(col);
  EXPECT_EQ(col->dtype, ColumnType::decimal(1));
  EXPECT_EQ(i64_values(*col), (std::vector<int64_t>{13, -13, INT64_MAX, INT64_MIN, 0, 27, 1235}));
  // No row became NULL, so the result carries no validity buffer at all rather than one full of
  // ones.
  EXPECT_FALSE(col->validity);
  // Scale 2 multiplies by 100; 1e30 still lies beyond int64 and clamps the same way.
  col = take_column(sorvan_decimal_from_float(&f, "x", 2));
  ASSERT_TRUE(col);
  EXPECT_EQ(col->values<int64_t>()[2], INT64_MAX);
}

TEST(DecimalFromFloat, NanAndInfinityAreNullAndNullsStay) {
  std::vector<double> v{1.5, kNaN, kDecimalInf, -kDecimalInf, 2.0};
  Column c = make_f64_column(v);
  // Row 4 (2.0) is NULL on input and stays NULL even though its value would convert. NaN and both
  // infinities turn into NULL rows rather than failing the call.
  c.validity.emplace(std::initializer_list<uint8_t>{1, 1, 1, 1, 0});
  Frame f = one_column_frame("x", std::move(c));
  auto col = take_column(sorvan_decimal_from_float(&f, "x", 0));
  ASSERT_TRUE(col);
  EXPECT_EQ(validity_of(*col), (std::vector<uint8_t>{1, 0, 0, 0, 0}));
  // 1.5 at scale 0 rounds half away from zero to 2.
  EXPECT_EQ(col->values<int64_t>()[0], 2);
}

TEST(DecimalFromFloat, RefusedScalesAndTypes) {
  Frame f = float_frame({1.0});
  // The limit is 18: 10^18 fits in int64, whose maximum is about 9.22e18, and 10^19 does not. 255
  // shows the top of the uint8_t range gets the same refusal line.
  expect_line([&] { return sorvan_decimal_from_float(&f, "x", 19); },
              "[SorvaN decimal_from_float] Decimal scale 19 is above 18\n");
  expect_line([&] { return sorvan_decimal_from_float(&f, "x", 255); },
              "[SorvaN decimal_from_float] Decimal scale 255 is above 18\n");
  auto ok = take_column(sorvan_decimal_from_float(&f, "x", 18));
  ASSERT_TRUE(ok);
  // 1.0 at scale 18 is stored as 10^18, the largest power of ten the limit allows.
  EXPECT_EQ(ok->values<int64_t>()[0], 1'000'000'000'000'000'000LL);
  // Int64 input is refused here, although decimal_to_float accepts it. The line names both the
  // found type and the expected one.
  Frame ints = dec_frame(ColumnType::int64(), {1});
  expect_line([&] { return sorvan_decimal_from_float(&ints, "m", 2); },
              "[SorvaN decimal_from_float] Column 'm' is Int64; expected Float64\n");
  expect_line([&] { return sorvan_decimal_from_float(&f, "nope", 2); },
              "[SorvaN decimal_from_float] Column 'nope' not found\n");
}

TEST(DecimalRound, RescalesBothWays) {
  struct Case { int64_t u; uint8_t to; int64_t want; };
  // Every input is stored at scale 2. 12345 (123.45) to scale 1 divides by 10 and rounds the half
  // away from zero: 1234.5 → 1235, and -1235 mirrored; 12344 → 1234. Scale 4 multiplies by 100. At
  // scale 0, -150 (-1.50) → -2 and 149 (1.49) → 1. INT64_MAX / 100 = 92233720368547758.07 →
  // 92233720368547758.
  const Case cases[] = {
      {12345, 1, 1235}, {-12345, 1, -1235}, {12344, 1, 1234}, {-12344, 1, -1234}, {12345, 4, 1234500},
      {12345, 2, 12345}, {12345, 0, 123},   {-150, 0, -2},      {149, 0, 1},        {INT64_MAX, 0, 92233720368547758},
      {INT64_MIN, 0, -92233720368547758},
  };
  for (const Case& c : cases) {
    Frame f = dec_frame(ColumnType::decimal(2), {c.u});
    auto col = take_column(sorvan_decimal_round(&f, "m", c.to));
    ASSERT_TRUE(col);
    EXPECT_EQ(col->dtype, ColumnType::decimal(c.to));
    // The streamed input and target scale identify which case failed.
    EXPECT_EQ(i64_values(*col), std::vector<int64_t>{c.want}) << c.u << " to " << int(c.to);
  }
}

TEST(DecimalRound, GrowingTooFarFailsAndBigScalesAreRefused) {
  // Row 1 holds INT64_MAX / 10. Going from scale 2 to 4 multiplies it by 100, past the int64
  // limit, so the whole call fails and names row 1, counted from 0.
  Frame f = dec_frame(ColumnType::decimal(2), {1, INT64_MAX / 10});
  expect_line([&] { return sorvan_decimal_round(&f, "m", 4); },
              "[SorvaN decimal_round] Rescaling row 1 to scale 4 overflows the 64-bit range\n");
  expect_line([&] { return sorvan_decimal_round(&f, "m", 19); }, "[SorvaN decimal_round] Decimal scale 19 is above 18\n");
  expect_line([&] { return sorvan_decimal_round(&f, "m", 200); },
              "[SorvaN decimal_round] Decimal scale 200 is above 18\n");
  // The overflowing row is NULL: nothing fails.
  Frame nulls = dec_frame(ColumnType::decimal(2), {1, INT64_MAX / 10}, {1, 0});
  // Row 0 becomes 1 × 100 = 100. Row 1 is NULL and is never multiplied, so it neither overflows
  // nor fails the call.
  auto col = take_column(sorvan_decimal_round(&nulls, "m", 4));
  ASSERT_TRUE(col);
  EXPECT_EQ(col->values<int64_t>()[0], 100);
  EXPECT_EQ(validity_of(*col), (std::vector<uint8_t>{1, 0}));
}

TEST(DecimalAddSub, ScalesMustMatch) {
  // pair_frame builds columns a and b. The scales are compared before any row is read, and add and
  // sub print the same message apart from the function name.
  Frame f = pair_frame(ColumnType::decimal(2), {1}, ColumnType::decimal(3), {1});
  expect_line([&] { return sorvan_decimal_add(&f, "a", "b"); },
              "[SorvaN decimal_add] decimal_add: scale mismatch (2 vs 3); use decimal_round first\n");
  expect_line([&] { return sorvan_decimal_sub(&f, "a", "b"); },
              "[SorvaN decimal_sub] decimal_sub: scale mismatch (2 vs 3); use decimal_round first\n");
  // Int64 counts as scale 0, so it combines with Decimal(0) and yields Decimal(0): 7+5=12, -2+5=3,
  // 7-5=2, -2-5=-7.
  Frame mixed = pair_frame(ColumnType::int64(), {7, -2}, ColumnType::decimal(0), {5, 5});
  auto sum = take_column(sorvan_decimal_add(&mixed, "a", "b"));
  auto diff = take_column(sorvan_decimal_sub(&mixed, "a", "b"));
  ASSERT_TRUE(sum && diff);
  EXPECT_EQ(sum->dtype, ColumnType::decimal(0));
  EXPECT_EQ(i64_values(*sum), (std::vector<int64_t>{12, 3}));
  EXPECT_EQ(i64_values(*diff), (std::vector<int64_t>{2, -7}));
}

TEST(DecimalAddSub, OverflowFailsInsteadOfWrapping) {
  // Row 0 (0+0) is fine. Row 1 is INT64_MAX + 1, which fails the call instead of wrapping to
  // INT64_MIN.
  Frame f = pair_frame(ColumnType::decimal(2), {0, INT64_MAX}, ColumnType::decimal(2), {0, 1});
  expect_line([&] { return sorvan_decimal_add(&f, "a", "b"); },
              "[SorvaN decimal_add] decimal_add: row 1 overflows the 64-bit range\n");
  // INT64_MIN - 1 goes below the range; the same "overflows" message covers both directions.
  Frame g = pair_frame(ColumnType::decimal(2), {INT64_MIN}, ColumnType::decimal(2), {1});
  expect_line([&] { return sorvan_decimal_sub(&g, "a", "b"); },
              "[SorvaN decimal_sub] decimal_sub: row 0 overflows the 64-bit range\n");
  // A NULL operand row does not count.
  Frame n = pair_frame(ColumnType::decimal(2), {1, INT64_MAX}, ColumnType::decimal(2), {2, 1}, {1, 0});
  // The last argument marks row 1 NULL. Its INT64_MAX + 1 is never computed, so the call succeeds
  // and row 0 holds 1 + 2.
  auto col = take_column(sorvan_decimal_add(&n, "a", "b"));
  ASSERT_TRUE(col);
  EXPECT_EQ(col->values<int64_t>()[0], 3);
  EXPECT_EQ(validity_of(*col), (std::vector<uint8_t>{1, 0}));
}

TEST(DecimalMulFloat, RoundsClampsAndNullsNonFinite) {
  Frame f = dec_frame(ColumnType::decimal(2), {1001, -1001, INT64_MAX, 0, 3});
  // Worked at factor 0.5: 1001 → 500.5 → 501 and -1001 → -501. INT64_MAX becomes 2^63 as a double,
  // so half of it is 2^62 = 4611686018427387904. 3 → 1.5 → 2, and the scale stays 2.
  auto col = take_column(sorvan_decimal_mul_float(&f, "m", 0.5));
  ASSERT_TRUE(col);
  EXPECT_EQ(col->dtype, ColumnType::decimal(2));
  EXPECT_EQ(i64_values(*col), (std::vector<int64_t>{501, -501, 4611686018427387904, 0, 2}));
  // Times 4.0 leaves the int64 range and clamps to INT64_MAX rather than failing.
  col = take_column(sorvan_decimal_mul_float(&f, "m", 4.0));
  ASSERT_TRUE(col);
  EXPECT_EQ(col->values<int64_t>()[2], INT64_MAX);
  // An infinite factor makes every product non-finite, 0 × inf being NaN, so every row is NULL
  // while the call still succeeds.
  col = take_column(sorvan_decimal_mul_float(&f, "m", kDecimalInf));
  ASSERT_TRUE(col);
  EXPECT_EQ(validity_of(*col), (std::vector<uint8_t>{0, 0, 0, 0, 0}));  // inf and 0 * inf
  col = take_column(sorvan_decimal_mul_float(&f, "m", kNaN));
  ASSERT_TRUE(col);
  EXPECT_EQ(validity_of(*col), (std::vector<uint8_t>{0, 0, 0, 0, 0}));
}

TEST(DecimalSum, ExactTotalOfValidRows) {
  Frame f = dec_frame(ColumnType::decimal(2), {150, 250});
  // 150 + 250 = 400 at scale 2 gives 4.0.
  EXPECT_DOUBLE_EQ(sorvan_decimal_sum(&f, "m"), 4.0);
  // Two INT64_MAX values would wrap in int64 arithmetic. The expected 2^64 shows no wrap, and the
  // NULL 5 is left out.
  Frame big = dec_frame(ColumnType::decimal(0), {INT64_MAX, INT64_MAX, 5}, {1, 1, 0});
  EXPECT_DOUBLE_EQ(sorvan_decimal_sum(&big, "m"), 2.0 * 9223372036854775807.0);  // no wrap, NULL skipped
  // When every row is NULL the sum is 0.0, not NaN.
  Frame nulls = dec_frame(ColumnType::decimal(1), {7}, {0});
  EXPECT_EQ(sorvan_decimal_sum(&nulls, "m"), 0.0);
  double r = 0;
  // A missing column returns NaN and prints its line. A null frame also returns NaN, but prints
  // nothing.
  std::string err = stderr_of([&] { r = sorvan_decimal_sum(&f, "missing"); });
  EXPECT_TRUE(std::isnan(r));
  EXPECT_EQ(err, "[SorvaN decimal_sum] Column 'missing' not found\n");
  err = stderr_of([&] { r = sorvan_decimal_sum(nullptr, "m"); });
  EXPECT_TRUE(std::isnan(r));
  EXPECT_EQ(err, "");
}

TEST(DecimalScaleAndToFloat, ScalesAndValues) {
  Frame ints = dec_frame(ColumnType::int64(), {3, -4});
  Frame s0 = dec_frame(ColumnType::decimal(0), {3});
  Frame s2 = dec_frame(ColumnType::decimal(2), {150, -5}, {1, 0});
  // get_scale answers -1 for an Int64 column, a missing column and a null frame alike, so -1 alone
  // cannot tell them apart. Decimal(0) answers 0.
  EXPECT_EQ(sorvan_decimal_get_scale(&ints, "m"), -1);
  EXPECT_EQ(sorvan_decimal_get_scale(&s0, "m"), 0);
  EXPECT_EQ(sorvan_decimal_get_scale(&s2, "m"), 2);
  EXPECT_EQ(sorvan_decimal_get_scale(&s2, "nope"), -1);
  EXPECT_EQ(sorvan_decimal_get_scale(nullptr, "m"), -1);
  // Int64 values convert as they are. Decimals divide by 10^scale, so 150 at scale 2 → 1.5, and
  // the NULL row stays NULL.
  auto col = take_column(sorvan_decimal_to_float(&ints, "m"));
  ASSERT_TRUE(col);
  EXPECT_EQ(f64_values(*col), (std::vector<double>{3.0, -4.0}));
  col = take_column(sorvan_decimal_to_float(&s2, "m"));
  ASSERT_TRUE(col);
  EXPECT_EQ(col->values<double>()[0], 1.5);
  EXPECT_EQ(validity_of(*col), (std::vector<uint8_t>{1, 0}));
  // A text column is refused with the found type and the two accepted ones in the line.
  Frame text = one_column_frame("m", text_column({"a"}));
  expect_line([&] { return sorvan_decimal_to_float(&text, "m"); },
              "[SorvaN decimal_to_float] Column 'm' is Utf8; expected Decimal or Int64\n");
}

TEST(DecimalFunctions, SeveralBlocksAndManyRows) {
  const int64_t n = 200'000;
  std::vector<int64_t> a, b;
  // Multiples of 3 go to a until it holds 1000 values (0, 3, …, 2997); every other i goes to b.
  // Block 0 thus has exactly 1000 rows, and b[0] is 1.
  for (int64_t i = 0; i < n; ++i) (i % 3 == 0 && a.size() < 1000 ? a : b).push_back(i);
  std::vector<std::vector<Column>> blocks(2);
  blocks[0].push_back(fixed_column(ColumnType::decimal(3), a));
  blocks[1].push_back(fixed_column(ColumnType::decimal(3), b));
  Frame f = blocks_frame({"m"}, std::move(blocks));
  // The reference total is kept in __int128 so it is exact. The values are read at scale 3, hence
  // the division by 1000.
  __int128 total = 0;
  for (int64_t v : a) total += v;
  for (int64_t v : b) total += v;
  EXPECT_DOUBLE_EQ(sorvan_decimal_sum(&f, "m"), static_cast<double>(total) / 1000.0);
  // Scale 3 to scale 1 divides each value by 100 with rounding.
  auto col = take_column(sorvan_decimal_round(&f, "m", 1));
  ASSERT_TRUE(col);
  ASSERT_EQ(col->len, static_cast<uint64_t>(n));
  // Index 1000 is the first row of block 1, so the result spans both blocks in order. b[0] = 1
  // rounds as (1 + 50) / 100 = 0.
  EXPECT_EQ(col->values<int64_t>()[1000], (b[0] + 50) / 100);
}

}  // namespace
