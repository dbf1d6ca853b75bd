// The element-wise arithmetic, rounding and filling exports: their results,
// NULL flags, return codes and stderr lines; the series operations on the
// GPU from their threshold, with the CPU stub library built next to the
// tests.
#include <cmath>
#include <limits>
#include <string>

#include "engine/compute/arith.h"
#include "capi/helper.h"
#include "../engine/gpu/gpu_fixture.h"
#include "compute/null_columns.h"
#include "sorvan.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::test;

namespace {

const double kInf = std::numeric_limits<double>::infinity();

// A one-column frame, optionally cut into several blocks.
Frame f64_frame(const std::string& name, std::vector<double> v, std::size_t block_rows = 0) {
  Frame f;
  if (block_rows == 0) block_rows = std::max<std::size_t>(v.size(), 1);
  for (std::size_t b = 0; b < v.size() || (b == 0 && v.empty()); b += block_rows) {
    std::vector<double> part(v.begin() + b, v.begin() + std::min(v.size(), b + block_rows));
    std::vector<Column> cols;
    cols.push_back(make_f64_column(part));
    EXPECT_TRUE(add_block(f, make_block({name}, std::move(cols))).ok());
    if (v.empty()) break;
  }
  return f;
}

Frame i64_frame(const std::string& name, std::vector<int64_t> v) {
  Frame f;
  std::vector<Column> cols;
  cols.push_back(make_i64_column(v));
  EXPECT_TRUE(add_block(f, make_block({name}, std::move(cols))).ok());
  return f;
}

std::vector<double> result_values(sorvan_frame* h) {
  EXPECT_NE(h, nullptr);
  if (!h) return {};
  auto c = merged_column_at(*h, 0);
  EXPECT_TRUE(c.ok());
  std::vector<double> out = f64_values(*c);
  sorvan_free_manager(h);
  return out;
}

void expect_same(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (std::isnan(want[i])) EXPECT_TRUE(std::isnan(got[i])) << i;
    else EXPECT_EQ(got[i], want[i]) << i;
  }
}

}  // namespace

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

namespace {

Column typed(std::vector<int64_t> v, ColumnType t) {
  Column c = make_i64_column(v);
  c.dtype = t;
  return c;
}

// A sales frame: units Int64, price Decimal(2), paid Boolean, two Timestamp
// columns and a Date.
Frame sales() {
  std::vector<Column> cols;
  cols.push_back(make_i64_column(std::vector<int64_t>{3, 1, 2}));
  cols.push_back(typed({1999, 250, -100}, ColumnType::decimal(2)));
  cols.push_back(make_bool_column(std::vector<uint8_t>{1, 0, 1}));
  cols.push_back(typed({1'000'000, 2'000'000, 3'000'000}, ColumnType::timestamp()));
  cols.push_back(typed({0, 0, 0}, ColumnType::timestamp()));
  cols.push_back(typed({19000, 19001, 19002}, ColumnType::date()));
  return frame_of({"units", "price", "paid", "start", "end", "day"}, std::move(cols));
}

}  // namespace

// Decimal operands read as their values in every export that reads numbers.
TEST(NumericReading, DecimalOperandsReadAsTheirValues) {
  Frame f = sales();
  testing::internal::CaptureStderr();
  const std::vector<double> mul = result_values(sorvan_gpu_mul(&f, "units", "price"));
  ASSERT_EQ(mul.size(), 3u);
  EXPECT_NEAR(mul[0], 59.97, 1e-12);
  expect_same(mul, {3 * 19.99, 2.5, -2.0});
  expect_same(result_values(sorvan_math_add(&f, "units", "price")), {3 + 19.99, 3.5, 1.0});
  expect_same(result_values(sorvan_gpu_abs(&f, "price")), {19.99, 2.5, 1.0});
  // minmax over the real values: -1.00 .. 19.99.
  expect_same(result_values(sorvan_math_minmax(&f, "price")), {1.0, 3.5 / 20.99, 0.0});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The types without a numeric reading are refused with one line each, never
// read as zeros.
TEST(NumericReading, OtherTypesAreRefusedWithALine) {
  Frame f = sales();
  const std::string ts = "Column 'start' is Timestamp; a numeric column is required";
  const std::string date = "Column 'day' is Date; a numeric column is required";
  const std::string paid = "Column 'paid' is Boolean; a numeric column is required";
  testing::internal::CaptureStderr();
  EXPECT_EQ(sorvan_gpu_sub(&f, "start", "end"), nullptr);
  EXPECT_EQ(sorvan_gpu_sqrt(&f, "day"), nullptr);
  EXPECT_EQ(sorvan_gpu_add(&f, "paid", "units"), nullptr);
  EXPECT_EQ(sorvan_math_sub(&f, "units", "day"), nullptr);
  EXPECT_EQ(sorvan_math_minmax(&f, "paid"), nullptr);
  EXPECT_EQ(sorvan_gpu_sort(&f, "start"), nullptr);
  EXPECT_EQ(sorvan_fill_na(&f, "day", 1.0), -4);
  EXPECT_EQ(sorvan_round(&f, "paid", 1), -4);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[SorvaN GPU] sorvan_gpu_sub error: " + ts + "\n" +
            "[SorvaN GPU] sorvan_gpu_sqrt error: " + date + "\n" +
            "[SorvaN GPU] sorvan_gpu_add error: " + paid + "\n" +
            "[SorvaN Math] sorvan_math_sub error: " + date + "\n" +
            "[SorvaN Math] sorvan_math_minmax error: " + paid + "\n" +
            "[SorvaN GPU Sort] " + ts + "\n" +
            "[SorvaN Core] fill_na failed for 'day': " + date + "\n" +
            "[SorvaN Core] round failed for 'paid': " + paid + "\n");
}

// fill_na writes a Decimal's value at its scale; round rounds its unscaled
// integers half away from zero; a value the column cannot hold is refused.
TEST(NumericReading, DecimalFillAndRound) {
  Column price = typed({1999, 0, -1250, 4}, ColumnType::decimal(2));
  price.validity.emplace(ByteBuffer{1, 0, 1, 1});
  Frame f = frame_of_column("p", std::move(price));
  EXPECT_EQ(sorvan_fill_na(&f, "p", 2.35), 1);
  EXPECT_EQ(i64_values(f.blocks[0].columns[0]), (std::vector<int64_t>{1999, 235, -1250, 4}));
  EXPECT_EQ(flags_of(f.blocks[0].columns[0]), (std::vector<uint8_t>{1, 1, 1, 1}));
  EXPECT_EQ(sorvan_round(&f, "p", 1), 1);
  EXPECT_EQ(i64_values(f.blocks[0].columns[0]), (std::vector<int64_t>{2000, 240, -1250, 0}));
  EXPECT_EQ(sorvan_round(&f, "p", 5), 1);  // finer than the scale: nothing to do
  EXPECT_EQ(i64_values(f.blocks[0].columns[0]), (std::vector<int64_t>{2000, 240, -1250, 0}));
  EXPECT_EQ(sorvan_round(&f, "p", -1), 1);
  EXPECT_EQ(i64_values(f.blocks[0].columns[0]), (std::vector<int64_t>{2000, 0, -1000, 0}));
  EXPECT_EQ(sorvan_round(&f, "p", -40), 1);  // steps past every int64
  EXPECT_EQ(i64_values(f.blocks[0].columns[0]), (std::vector<int64_t>{0, 0, 0, 0}));

  Column big = typed({INT64_MAX, 1}, ColumnType::decimal(0));
  big.validity.emplace(ByteBuffer{1, 0});
  Frame g = frame_of_column("b", std::move(big));
  EXPECT_EQ(sorvan_round(&g, "b", -1), 1);  // rounding up would leave 64 bits: kept
  EXPECT_EQ(i64_values(g.blocks[0].columns[0])[0], INT64_MAX);
  testing::internal::CaptureStderr();
  EXPECT_EQ(sorvan_fill_na(&g, "b", 1e300), -4);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[SorvaN Core] fill_na failed for 'b': Column 'b' is Decimal(0); 1e+300 does not fit it\n");
  EXPECT_EQ(flags_of(g.blocks[0].columns[0]), (std::vector<uint8_t>{1, 0}));
}

TEST(SeriesOps, DivisionAndModuloFollowIeeeAndFmod) {
  Frame a = f64_frame("x", {1.0, -1.0, 0.0});
  Frame z = f64_frame("y", {0.0, 0.0, 0.0});
  auto* h = sorvan_series_div(&a, "x", &z, "y");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->schema->column_names[0], "result_div");
  expect_same(result_values(h), {kInf, -kInf, NAN});

  Frame l = f64_frame("l", {7.5, -7.5, 7.5, 7.5, kInf, 3.0});
  Frame r = f64_frame("r", {2.0, 2.0, -2.0, 0.0, 2.0, kInf});
  expect_same(result_values(sorvan_series_mod(&l, "l", &r, "r")), {1.5, -1.5, 1.5, NAN, NAN, 3.0});
}

TEST(SeriesOps, EachOperationOverMultiBlockFrames) {
  Frame l = f64_frame("a", {1, 2, 3, 4, 5}, 2);
  Frame r = f64_frame("b", {10, 20, 30, 40, 50}, 3);
  expect_same(result_values(sorvan_series_add(&l, "a", &r, "b")), {11, 22, 33, 44, 55});
  expect_same(result_values(sorvan_series_sub(&l, "a", &r, "b")), {-9, -18, -27, -36, -45});
  expect_same(result_values(sorvan_series_mul(&l, "a", &r, "b")), {10, 40, 90, 160, 250});
  expect_same(result_values(sorvan_series_div(&r, "b", &l, "a")), {10, 10, 10, 10, 10});
}

TEST(SeriesOps, EmptyFramesGiveOneEmptyBlock) {
  Frame l = f64_frame("a", {});
  Frame r = f64_frame("b", {});
  auto* h = sorvan_series_add(&l, "a", &r, "b");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->blocks.size(), 1u);
  EXPECT_EQ(h->total_rows, 0u);
  sorvan_free_manager(h);
}

TEST(SeriesOps, ErrorLines) {
  Frame i1 = i64_frame("a", {1, 2, 3});
  Frame i2 = i64_frame("b", {1, 2, 3});
  Frame f3 = f64_frame("a", {1, 2, 3});
  Frame f4 = f64_frame("b", {1, 2, 3, 4});
  struct Case {
    const char* what;
    std::function<sorvan_frame*()> call;
    std::string line;
  } cases[] = {
      {"int operands", [&] { return sorvan_series_add(&i1, "a", &i2, "b"); },
       "[SorvaN Compute] Add Failed: ADD Error: Operands must be Float64. Got (Int64, Int64). Please cast first.\n"},
      {"mixed operands", [&] { return sorvan_series_mul(&f3, "a", &i2, "b"); },
       "[SorvaN Compute] Mul Failed: MUL Error: Operands must be Float64. Got (Float64, Int64). Please cast first.\n"},
      {"add alignment before names", [&] { return sorvan_series_add(&f3, "nope", &f4, "nope"); },
       "[SorvaN Compute] Alignment Error: Left has 3 rows, Right has 4 rows.\n"},
      {"sub alignment", [&] { return sorvan_series_sub(&f3, "a", &f4, "b"); },
       "[SorvaN Compute] Alignment Error: Left 3 vs Right 4\n"},
      {"add missing column", [&] { return sorvan_series_add(&f3, "zz", &i1, "a"); }, "Column 'zz' not found\n"},
      {"mod missing column is silent", [&] { return sorvan_series_mod(&f3, "zz", &i1, "a"); }, ""},
      {"null name is silent", [&] { return sorvan_series_div(&f3, nullptr, &i1, "a"); }, ""},
      {"null frame is silent", [&] { return sorvan_series_div(nullptr, "a", &i1, "a"); }, ""},
  };
  for (auto& c : cases) {
    testing::internal::CaptureStderr();
    sorvan_frame* h = c.call();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(h, nullptr) << c.what;
    EXPECT_EQ(err, c.line) << c.what;
  }
}

TEST(MathOps, AddSubReadColumnsAsDoubles) {
  std::vector<Column> cols;
  cols.push_back(make_i64_column(std::vector<int64_t>{1, 2, 3}));
  cols.push_back(make_text_column({"7", "8", "9"}));
  cols.push_back(make_f64_column(std::vector<double>{0.5, 0.5, 0.5}));
  Frame f;
  ASSERT_TRUE(add_block(f, make_block({"i", "s", "d"}, std::move(cols))).ok());
  auto* h = sorvan_math_add(&f, "i", "d");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->schema->column_names[0], "result_math_add");
  expect_same(result_values(h), {1.5, 2.5, 3.5});
  expect_same(result_values(sorvan_math_sub(&f, "i", "d")), {0.5, 1.5, 2.5});

  testing::internal::CaptureStderr();
  EXPECT_EQ(sorvan_math_sub(&f, "i", "missing"), nullptr);
  EXPECT_EQ(sorvan_math_add(&f, "i", "s"), nullptr);  // text is not read as 0
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[SorvaN Math] sorvan_math_sub error: Column 'missing' not found\n"
            "[SorvaN Math] sorvan_math_add error: Column 's' is Utf8; a numeric column is required\n");
}

TEST(MathOps, MinMaxScaling) {
  struct Case {
    std::vector<double> in, out;
  } cases[] = {
      {{5, 5, 5}, {0, 0, 0}},
      {{1, 2, 3}, {0, 0.5, 1}},
      {{1, NAN, 3}, {0, NAN, 1}},
      {{}, {}},
  };
  for (auto& c : cases) {
    Frame f = f64_frame("v", c.in);
    auto* h = sorvan_math_minmax(&f, "v");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->blocks.size(), 1u);
    expect_same(result_values(h), c.out);
  }
}

TEST(RoundColumn, HalvesAwayFromZeroAndNeverDestroysValues) {
  struct Case {
    std::vector<double> in;
    int32_t decimals;
    std::vector<double> out;
  } cases[] = {
      {{2.5, -2.5, 1.25}, 0, {3.0, -3.0, 1.0}},
      {{1.25, -0.05}, 1, {1.3, -0.1}},
      {{1234.5, -1250.0}, -1, {1230.0, -1250.0}},
      {{1234.5}, -2, {1200.0}},
      {{1.5, NAN, kInf}, 0, {2.0, NAN, kInf}},
      {{1.23456, 1e300}, 400, {1.23456, 1e300}},  // 10^400 overflows: kept
      {{1234.5}, -400, {1234.5}},                 // 10^-400 underflows: kept
      {{1e300}, 10, {1e300}},                     // scaled value overflows: kept
  };
  for (auto& c : cases) {
    Frame f = f64_frame("v", c.in, 2);
    EXPECT_EQ(sorvan_round(&f, "v", c.decimals), 1);
    auto col = merged_column(f, "v");
    expect_same(f64_values(*col), c.out);
  }
}

TEST(RoundColumn, StatusCodes) {
  Frame ints = i64_frame("n", {1, 2});
  EXPECT_EQ(sorvan_round(&ints, "n", 0), 1);
  EXPECT_EQ(i64_values(ints.blocks[0].columns[0]), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(sorvan_round(nullptr, "n", 0), -1);
  EXPECT_EQ(sorvan_round(&ints, nullptr, 0), -2);
  testing::internal::CaptureStderr();
  EXPECT_EQ(sorvan_round(&ints, "q", 0), -3);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[SorvaN Core] round failed for 'q': Column 'q' not found\n");
  // The routine itself reports the missing column as a not-found error.
  auto st = round_column(ints, "q", 0);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error_value().kind, ErrorKind::NotFound);
  EXPECT_EQ(st.error(), "Column 'q' not found");
  EXPECT_TRUE(round_column(ints, "n", 400).ok());  // nothing representable to round to: not a failure
}

TEST(FillNa, FillsNullRowsAndMarksThemValid) {
  Frame f;
  {
    std::vector<Column> cols;
    Column i = make_i64_column(std::vector<int64_t>{5, 0, 7, 0});
    i.validity.emplace(std::initializer_list<uint8_t>{1, 0, 1, 0});
    Column d = make_f64_column(std::vector<double>{NAN, 0.0, 1.0, 0.0});
    d.validity.emplace(std::initializer_list<uint8_t>{1, 0, 1, 1});
    cols.push_back(std::move(i));
    cols.push_back(std::move(d));
    cols.push_back(make_f64_column(std::vector<double>{1, 2, 3, 4}));
    ASSERT_TRUE(add_block(f, make_block({"i", "d", "plain"}, std::move(cols))).ok());
  }
  EXPECT_EQ(sorvan_fill_na(&f, "i", 2.7), 1);
  const Column& i = f.blocks[0].columns[0];
  EXPECT_EQ(i64_values(i), (std::vector<int64_t>{5, 2, 7, 2}));
  EXPECT_EQ(std::vector<uint8_t>(i.validity->begin(), i.validity->end()), (std::vector<uint8_t>{1, 1, 1, 1}));

  EXPECT_EQ(sorvan_fill_na(&f, "d", 9.5), 1);
  expect_same(f64_values(f.blocks[0].columns[1]), {NAN, 9.5, 1.0, 0.0});  // NaN is a value, not NULL

  EXPECT_EQ(sorvan_fill_na(&f, "plain", 0.0), 1);
  expect_same(f64_values(f.blocks[0].columns[2]), {1, 2, 3, 4});

  EXPECT_EQ(sorvan_fill_na(nullptr, "i", 0), -1);
  EXPECT_EQ(sorvan_fill_na(&f, nullptr, 0), -2);
  testing::internal::CaptureStderr();
  EXPECT_EQ(sorvan_fill_na(&f, "zz", 0), -3);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[SorvaN Core] fill_na failed for 'zz': Column 'zz' not found\n");
}

TEST(FillNa, IntegerFillSaturates) {
  for (auto [value, want] : std::vector<std::pair<double, int64_t>>{
           {1e300, std::numeric_limits<int64_t>::max()},
           {-1e300, std::numeric_limits<int64_t>::min()},
           {NAN, 0},
           {-2.9, -2}}) {
    Frame f;
    std::vector<Column> cols;
    Column i = make_i64_column(std::vector<int64_t>{1});
    i.validity.emplace(std::initializer_list<uint8_t>{0});
    cols.push_back(std::move(i));
    ASSERT_TRUE(add_block(f, make_block({"i"}, std::move(cols))).ok());
    EXPECT_EQ(sorvan_fill_na(&f, "i", value), 1);
    EXPECT_EQ(f.blocks[0].columns[0].values<int64_t>()[0], want) << value;
  }
}

TEST_F(GpuTest, SeriesOperationsUseTheGpuFromTheirThreshold) {
  load_full_stub();
  Column l = make_f64_column(std::vector<double>{1, 2, 3});
  Column r = make_f64_column(std::vector<double>{4, 5, 6});
  auto below = series_compute(l, r, SeriesOp::Mul, 4);
  ASSERT_TRUE(below.ok());
  EXPECT_EQ(calls("gpu_mul_f64"), 0);
  auto at = series_compute(l, r, SeriesOp::Mul, 3);
  ASSERT_TRUE(at.ok());
  EXPECT_EQ(f64_values(*at), (std::vector<double>{4, 10, 18}));
  EXPECT_EQ(calls("gpu_mul_f64"), 1);
  // Modulo has no kernel.
  ASSERT_TRUE(series_compute(l, r, SeriesOp::Mod, 1).ok());

  // A failing kernel fails the series operation (no retry on the processor).
  stub_fn<FailFn>(SORVAN_GPU_STUB, "gpu_stub_fail")(1);
  auto failed = series_compute(l, r, SeriesOp::Mul, 3);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "GPU Kernel execution returned failure code.");
  // The full-size export stays on the processor below 50,000,000 rows.
  Frame a = gpu_f64_frame("a", {1, 2, 3});
  Frame b = gpu_f64_frame("b", {4, 5, 6});
  EXPECT_EQ(gpu_take_values(sorvan_series_mul(&a, "a", &b, "b"), "result_mul"), (std::vector<double>{4, 10, 18}));
}
