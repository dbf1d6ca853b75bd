// The window and fill exports: rank and row number (total order, ties, NULL
// rows, exact integer keys, parallel run carries), lag and lead (offset
// edges, NULL rows), rolling mean (growing start, NaN recovery, compensated
// sums, NULL rows); gap fills (forward and backward fill of every type class,
// interpolation, NULL rows as gaps, runs crossing the parallel chunks and
// blocks, refused or empty inputs); their return values and stderr lines for
// every refused argument, and the argument order of the checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>
#include <random>

#include "capi/helper.h"
#include "compute/functions/fixtures.h"
#include "engine/base/utf8.h"
#include "engine/compute/window/fill.h"
#include "engine/compute/window/window.h"
#include "line_cases.h"
#include "sorvan.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::test;

namespace {

Frame window_sample() {
  Block b = make_block({"id", "name", "x"}, {make_i64_column(std::vector<int64_t>{1, 2}),
                                                  make_text_column({"a", "b"}),
                                                  make_f64_column(std::vector<double>{0.5, 1.5})});
  return frame_from_block(std::move(b)).value();
}

using FillExport = sorvan_frame* (*)(const sorvan_frame*, const char*) noexcept;

constexpr double kWindowInf = std::numeric_limits<double>::infinity();

// The values split over blocks of `per` rows.
Frame f64_blocks(const std::vector<double>& v, std::size_t per) {
  std::vector<std::vector<Column>> blocks;
  for (std::size_t b = 0; b < v.size(); b += per) {
    std::vector<double> part(v.begin() + b, v.begin() + std::min(v.size(), b + per));
    blocks.push_back({});
    blocks.back().push_back(make_f64_column(part));
  }
  return blocks_frame({"x"}, std::move(blocks));
}

}  // namespace

TEST(WindowExports, FailuresPrintTheirLineAndReturnNull) {
  Frame f = window_sample();
  const sorvan_frame* h = &f;
  const std::string bad_utf8 = c_str_to_string("\xC3").error();
  const std::vector<FrameLineCase> cases = {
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
  expect_null_lines(cases);
}

TEST(Rank, CompetitionRanksAndRowNumbersInBothDirections) {
  struct Case { std::vector<double> v; bool asc; std::vector<int64_t> rank, row_number; };
  const Case cases[] = {
      {{10, 20, 10, 30}, true, {1, 3, 1, 4}, {1, 3, 2, 4}},
      {{10, 20, 10, 30}, false, {3, 2, 3, 1}, {3, 2, 4, 1}},
      {{10, 20, 10}, true, {1, 3, 1}, {1, 3, 2}},
      // NaN sorts after every number ascending, first descending; NaNs tie.
      {{3, kNaN, 1, 2}, true, {3, 4, 1, 2}, {3, 4, 1, 2}},
      {{3, kNaN, 1, 2}, false, {2, 1, 4, 3}, {2, 1, 4, 3}},
      {{kNaN, 1, kNaN}, true, {2, 1, 2}, {2, 1, 3}},
      {{kNaN, 1, kNaN}, false, {1, 3, 1}, {1, 3, 2}},
      {{kWindowInf, kNaN, -kWindowInf}, true, {2, 3, 1}, {2, 3, 1}},
      // -0.0 ties with 0.0.
      {{0.0, -0.0, 1}, true, {1, 1, 3}, {1, 2, 3}},
      {{5}, true, {1}, {1}},
  };
  for (const Case& c : cases) {
    Frame f = f64_frame(c.v);
    auto r = take_column(sorvan_rank(&f, "x", c.asc));
    auto n = take_column(sorvan_row_number(&f, "x", c.asc));
    ASSERT_TRUE(r && n);
    EXPECT_EQ(i64_values(*r), c.rank) << ::testing::PrintToString(c.v) << " asc " << c.asc;
    EXPECT_EQ(i64_values(*n), c.row_number) << ::testing::PrintToString(c.v) << " asc " << c.asc;
    EXPECT_FALSE(r->validity);
    EXPECT_EQ(r->dtype, ColumnType::int64());
  }
}

TEST(Rank, ResultFramesNameTheirColumn) {
  Frame f = f64_frame({1, 2});
  for (auto* h : {sorvan_rank(&f, "x", 1), sorvan_row_number(&f, "x", 1)}) {
    ASSERT_TRUE(h);
    ASSERT_EQ(h->schema->column_names.size(), 1u);
    EXPECT_TRUE(h->schema->column_names[0] == "rank" || h->schema->column_names[0] == "row_number");
    sorvan_free_manager(h);
  }
}

TEST(Rank, TypesCompareByValueAndIntegersExactly) {
  const int64_t big = int64_t{1} << 53;  // big and big + 1 are one double
  struct Case { Column col; std::vector<int64_t> rank; };
  std::vector<Case> cases;
  cases.push_back({fixed_column(ColumnType::int64(), {big + 1, big, -5}), {3, 2, 1}});
  cases.push_back({fixed_column(ColumnType::decimal(2), {150, -1, 150}), {2, 1, 2}});
  cases.push_back({fixed_column(ColumnType::date(), {19723, 19722}), {2, 1}});
  cases.push_back({make_bool_column(std::vector<uint8_t>{1, 0, 1}), {2, 1, 2}});
  for (auto& c : cases) {
    Frame f = one_column_frame("x", std::move(c.col));
    auto r = take_column(sorvan_rank(&f, "x", 1));
    ASSERT_TRUE(r);
    EXPECT_EQ(i64_values(*r), c.rank) << type_name(f.schema->column_types[0]);
  }
}

TEST(Rank, NullRowsTakeNoRank) {
  Frame f = f64_frame({5, 0, 3, 5}, {1, 0, 1, 1});
  auto r = take_column(sorvan_rank(&f, "x", 1));
  auto n = take_column(sorvan_row_number(&f, "x", 0));
  ASSERT_TRUE(r && n);
  EXPECT_EQ(validity_of(*r), (std::vector<uint8_t>{1, 0, 1, 1}));
  EXPECT_EQ(i64_values(*r), (std::vector<int64_t>{2, 0, 1, 2}));
  EXPECT_EQ(validity_of(*n), (std::vector<uint8_t>{1, 0, 1, 1}));
  EXPECT_EQ(i64_values(*n), (std::vector<int64_t>{1, 0, 3, 2}));
}

// Long runs of ties that cross the parallel chunks, over several blocks, against
// a stable sort under the same total order.
TEST(Rank, LargeColumnsMatchAStableSort) {
  std::mt19937_64 rng(7);
  const std::size_t n = 300000;
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    const uint64_t k = rng() % 100;
    v[i] = k < 3 ? kNaN : static_cast<double>(rng() % 5);  // runs of ~60000 equal values
  }
  Frame f = f64_blocks(v, 70001);
  for (bool asc : {true, false}) {
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      const bool na = std::isnan(v[a]), nb = std::isnan(v[b]);
      if (na || nb) return asc ? (!na && nb) : (na && !nb);
      return asc ? v[a] < v[b] : v[a] > v[b];
    });
    std::vector<int64_t> want_rank(n), want_rn(n);
    for (std::size_t j = 0; j < n; ++j) {
      want_rn[order[j]] = static_cast<int64_t>(j + 1);
      const bool tie = j > 0 && same_f64(v[order[j]], v[order[j - 1]]);
      want_rank[order[j]] = tie ? want_rank[order[j - 1]] : static_cast<int64_t>(j + 1);
    }
    auto r = take_column(sorvan_rank(&f, "x", asc));
    auto rn = take_column(sorvan_row_number(&f, "x", asc));
    ASSERT_TRUE(r && rn);
    EXPECT_EQ(i64_values(*r), want_rank) << "asc " << asc;
    EXPECT_EQ(i64_values(*rn), want_rn) << "asc " << asc;
  }
}

TEST(Rank, NullRowsAcrossChunksAreLeftOut) {
  const std::size_t n = 200003;
  std::vector<int64_t> v(n);
  std::vector<uint8_t> valid(n);
  std::vector<int64_t> below(1001, 0), seen(1000, 0);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = static_cast<int64_t>((i * 7919) % 1000);
    valid[i] = i % 3 != 0;
    if (valid[i]) below[v[i] + 1]++;
  }
  for (std::size_t k = 0; k < 1000; ++k) below[k + 1] += below[k];  // valid values below k
  Frame f = one_column_frame("x", fixed_column(ColumnType::int64(), v, valid));
  auto r = take_column(sorvan_rank(&f, "x", 1));
  auto rn = take_column(sorvan_row_number(&f, "x", 1));
  ASSERT_TRUE(r && rn);
  EXPECT_EQ(validity_of(*r), valid);
  for (std::size_t i = 0; i < n; ++i) {
    if (!valid[i]) continue;
    ASSERT_EQ(r->values<int64_t>()[i], below[v[i]] + 1) << i;
    ASSERT_EQ(rn->values<int64_t>()[i], below[v[i]] + ++seen[v[i]]) << i;
  }
}

TEST(LagLead, ShiftsWithFillAndNeverOverflow) {
  struct Case { int64_t k; std::vector<double> lag, lead; };
  const Case cases[] = {
      {0, {1, 2, 3}, {1, 2, 3}},
      {1, {0, 1, 2}, {2, 3, 0}},
      {2, {0, 0, 1}, {3, 0, 0}},
      {3, {0, 0, 0}, {0, 0, 0}},
      {5, {0, 0, 0}, {0, 0, 0}},
      {std::numeric_limits<int64_t>::max(), {0, 0, 0}, {0, 0, 0}},
  };
  Frame f = f64_frame({1, 2, 3});
  for (const Case& c : cases) {
    auto lag = take_column(sorvan_lag(&f, "x", c.k, 0.0));
    auto lead = take_column(sorvan_lead(&f, "x", c.k, 0.0));
    ASSERT_TRUE(lag && lead) << c.k;
    expect_f64(*lag, c.lag, "lag " + std::to_string(c.k));
    expect_f64(*lead, c.lead, "lead " + std::to_string(c.k));
  }
}

TEST(LagLead, NullRowsTravelAndFillRowsAreValues) {
  Frame f = one_column_frame("x", fixed_column(ColumnType::int64(), {1, 2, 3, 4}, {1, 0, 1, 1}));
  auto lag = take_column(sorvan_lag(&f, "x", 1, -1.0));
  auto lead = take_column(sorvan_lead(&f, "x", 2, kNaN));
  ASSERT_TRUE(lag && lead);
  expect_f64(*lag, {-1, 1, 0, 3}, "lag");
  EXPECT_EQ(validity_of(*lag), (std::vector<uint8_t>{1, 1, 0, 1}));
  expect_f64(*lead, {3, 4, kNaN, kNaN}, "lead");
  EXPECT_EQ(validity_of(*lead), (std::vector<uint8_t>{1, 1, 1, 1}));
}

TEST(LagLead, LargeMultiBlockShiftsMatchIndexArithmetic) {
  const std::size_t n = 250000;
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<double>(i);
  Frame f = f64_blocks(v, 99999);
  for (int64_t k : {int64_t{1}, int64_t{65537}, int64_t{249999}}) {
    auto lag = take_column(sorvan_lag(&f, "x", k, -1.0));
    auto lead = take_column(sorvan_lead(&f, "x", k, -2.0));
    ASSERT_TRUE(lag && lead);
    auto a = f64_values(*lag), b = f64_values(*lead);
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(a[i], i >= static_cast<std::size_t>(k) ? static_cast<double>(i - k) : -1.0) << k << " " << i;
      ASSERT_EQ(b[i], i + k < n ? static_cast<double>(i + k) : -2.0) << k << " " << i;
    }
  }
}

TEST(RollingMean, WindowsGrowAtTheTopAndRecoverAfterNaN) {
  struct Case { std::vector<double> v; int64_t w; std::vector<double> want; };
  const Case cases[] = {
      {{1, 2, 3, 4}, 2, {1, 1.5, 2.5, 3.5}},
      {{1, 2, 3, 4}, 10, {1, 1.5, 2, 2.5}},
      {{1, 2, 3, 4}, std::numeric_limits<int64_t>::max(), {1, 1.5, 2, 2.5}},
      {{1, 2, 3, 4}, 1, {1, 2, 3, 4}},
      {{1, 2, 3, 4, 5, 6, 7}, 3, {1, 1.5, 2, 3, 4, 5, 6}},
      {{1, kNaN, 3, 4, 5}, 2, {1, kNaN, kNaN, 3.5, 4.5}},
      {{1, kNaN, 3, 4, 5}, 1, {1, kNaN, 3, 4, 5}},
      {{1, kNaN, 3, 4, 5, 6}, 3, {1, kNaN, kNaN, kNaN, 4, 5}},
      {{1, kWindowInf, 3, 4}, 2, {1, kWindowInf, kWindowInf, 3.5}},
      {{kWindowInf, -kWindowInf, 3, 4}, 2, {kWindowInf, kNaN, -kWindowInf, 3.5}},
  };
  for (const Case& c : cases) {
    Frame f = f64_frame(c.v);
    auto r = take_column(sorvan_rolling_mean(&f, "x", c.w));
    ASSERT_TRUE(r);
    expect_f64(*r, c.want, ::testing::PrintToString(c.v) + " w " + std::to_string(c.w));
    EXPECT_FALSE(r->validity);
  }
}

// Large magnitudes leave no residue once out of the window, and every window
// equals its exact mean (a long double sum of its values) to 1e-12.
TEST(RollingMean, MeansAreExactWhateverCameBefore) {
  {
    Frame f = f64_frame({1e16, 1, 1, 1, 3, 1e300, 2, 4, 1});
    auto r = take_column(sorvan_rolling_mean(&f, "x", 2));
    ASSERT_TRUE(r);
    auto got = f64_values(*r);
    EXPECT_EQ(got[2], 1.0);
    EXPECT_EQ(got[3], 1.0);
    EXPECT_EQ(got[4], 2.0);
    EXPECT_EQ(got[7], 3.0);
    EXPECT_EQ(got[8], 2.5);
  }
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const std::size_t n = 200000;
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = u(rng) * std::pow(10.0, static_cast<double>(rng() % 9)) + 1e6;
  Frame f = f64_blocks(v, 65536 + 17);
  for (int64_t w : {2, 3, 7, 1000, 65536, 150001}) {
    auto r = take_column(sorvan_rolling_mean(&f, "x", w));
    ASSERT_TRUE(r);
    auto got = f64_values(*r);
    long double run = 0;
    for (std::size_t i = 0; i < n; i += (i < 2000 ? 1 : 997)) {
      const std::size_t a = i + 1 >= static_cast<std::size_t>(w) ? i + 1 - w : 0;
      run = 0;
      for (std::size_t j = a; j <= i; ++j) run += v[j];
      const double want = static_cast<double>(run / static_cast<long double>(i - a + 1));
      ASSERT_NEAR(got[i], want, std::fabs(want) * 1e-12) << "w " << w << " row " << i;
    }
  }
}

TEST(RollingMean, NullRowsAreLeftOutOfEachWindow) {
  Frame f = f64_frame({1, 100, 3, 100, 100, 6}, {1, 0, 1, 0, 0, 1});
  auto r = take_column(sorvan_rolling_mean(&f, "x", 2));
  ASSERT_TRUE(r);
  // Windows: {1} {1,N} {N,3} {3,N} {N,N} {N,6}.
  EXPECT_EQ(validity_of(*r), (std::vector<uint8_t>{1, 1, 1, 1, 0, 1}));
  auto got = f64_values(*r);
  EXPECT_EQ(got[0], 1.0);
  EXPECT_EQ(got[1], 1.0);
  EXPECT_EQ(got[2], 3.0);
  EXPECT_EQ(got[3], 3.0);
  EXPECT_EQ(got[5], 6.0);
}

// A Float64 column is read block by block, an Int64 one through a converted
// copy: the same integer values with the same NULL rows, split over blocks
// of uneven sizes (some with NULL flags, some without, one empty), give the
// same bits, flags and fills on both roads.
TEST(WindowValues, BlockWiseFloatReadingMatchesTheConvertedRoad) {
  const std::size_t n = 200003;
  std::mt19937_64 rng(11);
  std::vector<int64_t> iv(n);
  std::vector<uint8_t> valid(n, 1);
  for (std::size_t i = 0; i < n; ++i) {
    iv[i] = static_cast<int64_t>(rng() % 2000001) - 1000000;
    if ((i / 5) % 7 == 0) valid[i] = 0;  // runs of five NULL rows
  }
  const std::size_t cuts[] = {0, 70001, 70001, 131072, 131075, n};
  std::vector<std::vector<Column>> fb, ib;
  for (std::size_t c = 0; c + 1 < std::size(cuts); ++c) {
    const std::size_t b = cuts[c], e = cuts[c + 1];
    std::vector<int64_t> part(iv.begin() + b, iv.begin() + e);
    std::vector<double> dpart(part.begin(), part.end());
    // The block starting at 131072 holds no NULL flags (its rows are valid).
    std::vector<uint8_t> vpart(valid.begin() + b, valid.begin() + e);
    if (b == 131072) {
      for (std::size_t i = b; i < e; ++i) valid[i] = 1;
      vpart.clear();
    }
    Column d = make_f64_column(dpart);
    if (!vpart.empty()) d.validity.emplace(vpart.data(), vpart.size());
    fb.push_back({});
    fb.back().push_back(std::move(d));
    ib.push_back({});
    ib.back().push_back(fixed_column(ColumnType::int64(), part, vpart));
  }
  Frame ff = blocks_frame({"x"}, std::move(fb));
  Frame fi = blocks_frame({"x"}, std::move(ib));
  auto same_column = [](const Column& a, const Column& b, const std::string& what) {
    ASSERT_EQ(a.len, b.len) << what;
    EXPECT_EQ(validity_of(a), validity_of(b)) << what;
    EXPECT_EQ(std::memcmp(a.data.data(), b.data.data(), a.len * 8), 0) << what;
  };
  for (int64_t k : {int64_t{0}, int64_t{1}, int64_t{70001}, int64_t{131074}, int64_t{300000}}) {
    auto a = take_column(sorvan_lag(&ff, "x", k, -7.5)), b = take_column(sorvan_lag(&fi, "x", k, -7.5));
    ASSERT_TRUE(a && b);
    same_column(*a, *b, "lag " + std::to_string(k));
    a = take_column(sorvan_lead(&ff, "x", k, kNaN)), b = take_column(sorvan_lead(&fi, "x", k, kNaN));
    ASSERT_TRUE(a && b);
    same_column(*a, *b, "lead " + std::to_string(k));
  }
  // A lag lands NULL exactly on the rows after a NULL source row.
  auto lag = take_column(sorvan_lag(&ff, "x", 3, 0.0));
  ASSERT_TRUE(lag && lag->validity);
  for (std::size_t i = 3; i < n; ++i) ASSERT_EQ((*lag->validity)[i], valid[i - 3]) << i;
  for (int64_t w : {int64_t{1}, int64_t{2}, int64_t{10}, int64_t{4099}, int64_t{70002}, int64_t{1} << 40}) {
    auto a = take_column(sorvan_rolling_mean(&ff, "x", w)), b = take_column(sorvan_rolling_mean(&fi, "x", w));
    ASSERT_TRUE(a && b);
    same_column(*a, *b, "rolling " + std::to_string(w));
  }
  // Without NULL flags anywhere: the four-segments-at-once loop against the
  // converted road.
  std::vector<std::vector<Column>> fb2, ib2;
  for (std::size_t c = 0; c + 1 < std::size(cuts); ++c) {
    std::vector<int64_t> part(iv.begin() + cuts[c], iv.begin() + cuts[c + 1]);
    fb2.push_back({});
    fb2.back().push_back(make_f64_column(std::vector<double>(part.begin(), part.end())));
    ib2.push_back({});
    ib2.back().push_back(fixed_column(ColumnType::int64(), part));
  }
  Frame ff2 = blocks_frame({"x"}, std::move(fb2));
  Frame fi2 = blocks_frame({"x"}, std::move(ib2));
  for (int64_t w : {int64_t{2}, int64_t{3}, int64_t{10}, int64_t{977}, int64_t{65536}}) {
    auto a = take_column(sorvan_rolling_mean(&ff2, "x", w)), b = take_column(sorvan_rolling_mean(&fi2, "x", w));
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(a->validity);
    same_column(*a, *b, "rolling without NULLs " + std::to_string(w));
  }
}

TEST(WindowValues, ZeroRowsGiveAnEmptyColumnWhateverTheName) {
  Frame f = one_column_frame("x", make_f64_column(std::vector<double>{}));
  struct Case { sorvan_frame* h; const char* name; ColumnType t; };
  const Case cases[] = {
      {sorvan_rank(&f, "nope", 1), "rank", ColumnType::int64()},
      {sorvan_row_number(&f, "nope", 0), "row_number", ColumnType::int64()},
      {sorvan_lag(&f, "nope", 1, 0), "lag", ColumnType::float64()},
      {sorvan_lead(&f, "nope", 1, 0), "lead", ColumnType::float64()},
      {sorvan_rolling_mean(&f, "nope", 3), "rolling_mean", ColumnType::float64()},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.h) << c.name;
    EXPECT_EQ(c.h->total_rows, 0u);
    ASSERT_EQ(c.h->schema->column_names, std::vector<std::string>{c.name});
    EXPECT_EQ(c.h->schema->column_types[0], c.t);
    sorvan_free_manager(c.h);
  }
}

TEST(Fill, Float64GapsAreNaNAndNullRows) {
  struct Case { const char* what; FillExport fn; std::vector<double> v; std::vector<uint8_t> valid; std::vector<double> want;
                std::vector<uint8_t> want_valid; };
  const Case cases[] = {
      {"ffill", sorvan_ffill, {kNaN, 1, kNaN, kNaN, 4, kNaN}, {}, {kNaN, 1, 1, 1, 4, 4}, {}},
      {"bfill", sorvan_bfill, {kNaN, 1, kNaN, kNaN, 4, kNaN}, {}, {1, 1, 4, 4, 4, kNaN}, {}},
      {"interpolate", sorvan_interpolate, {1, kNaN, kNaN, 4}, {}, {1, 2, 3, 4}, {}},
      {"interpolate", sorvan_interpolate, {kNaN, 2, kNaN}, {}, {kNaN, 2, kNaN}, {}},
      {"interpolate", sorvan_interpolate, {2, kNaN, kNaN}, {}, {2, kNaN, kNaN}, {}},
      {"interpolate", sorvan_interpolate, {0, kNaN, 1}, {}, {0, 0.5, 1}, {}},
      // NULL rows are gaps too (whatever their slot holds); those no fill
      // reaches stay NULL, and a NaN no fill reaches stays NaN.
      {"ffill", sorvan_ffill, {9, 1, 9, kNaN}, {0, 1, 0, 1}, {9, 1, 1, 1}, {0, 1, 1, 1}},
      {"bfill", sorvan_bfill, {9, 1, 9, 9}, {0, 1, 1, 0}, {1, 1, 9, 9}, {1, 1, 1, 0}},
      {"interpolate", sorvan_interpolate, {0, 7, kNaN, 3, 9}, {1, 0, 1, 1, 0}, {0, 1, 2, 3, 9}, {1, 1, 1, 1, 0}},
  };
  for (const Case& c : cases) {
    Frame f = f64_frame(c.v, c.valid);
    auto out = take_column(c.fn(&f, "x"));
    ASSERT_TRUE(out) << c.what;
    expect_f64(*out, c.want, c.what);
    EXPECT_EQ(validity_of(*out), c.want_valid) << c.what;
  }
}

TEST(Fill, IntegerBooleanAndDecimalColumnsFillNullRows) {
  struct Case { Column col; FillExport fn; std::vector<int64_t> want; std::vector<uint8_t> want_valid; };
  std::vector<Case> cases;
  cases.push_back({fixed_column(ColumnType::int64(), {0, 1, 0}, {0, 1, 0}), sorvan_ffill, {0, 1, 1}, {0, 1, 1}});
  cases.push_back({fixed_column(ColumnType::int64(), {0, 1, 0}, {0, 1, 0}), sorvan_bfill, {1, 1, 0}, {1, 1, 0}});
  cases.push_back({fixed_column(ColumnType::int64(), {7, 0, 0, 9}, {1, 0, 0, 1}), sorvan_ffill, {7, 7, 7, 9}, {}});
  cases.push_back({fixed_column(ColumnType::int64(), {7, 0, 0, 9}, {1, 0, 0, 1}), sorvan_bfill, {7, 9, 9, 9}, {}});
  cases.push_back({fixed_column(ColumnType::decimal(3), {1500, 0}, {1, 0}), sorvan_ffill, {1500, 1500}, {}});
  cases.push_back({fixed_column(ColumnType::date(), {0, 19723}, {0, 1}), sorvan_bfill, {19723, 19723}, {}});
  for (auto& c : cases) {
    const ColumnType t = c.col.dtype;
    Frame f = one_column_frame("x", std::move(c.col));
    auto out = take_column(c.fn(&f, "x"));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->dtype, t);
    EXPECT_EQ(i64_values(*out), c.want) << type_name(t);
    EXPECT_EQ(validity_of(*out), c.want_valid) << type_name(t);
  }
  Column b = make_bool_column(std::vector<uint8_t>{1, 0, 0, 0});
  b.validity.emplace(std::vector<uint8_t>{1, 1, 0, 0}.data(), 4);
  Frame bf = one_column_frame("x", std::move(b));
  auto out = take_column(sorvan_ffill(&bf, "x"));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->dtype, ColumnType::boolean());
  EXPECT_EQ(std::vector<uint8_t>(out->data.begin(), out->data.end()), (std::vector<uint8_t>{1, 0, 0, 0}));
  EXPECT_FALSE(out->validity);
}

TEST(Fill, TextGapsAreNullRowsAndEmptyTexts) {
  struct Case { ColumnType t; FillExport fn; std::vector<std::string> want; std::vector<uint8_t> want_valid; };
  const Case cases[] = {
      {ColumnType::utf8(), sorvan_ffill, {"", "a", "a", "a", "b", "b"}, {0, 1, 1, 1, 1, 1}},
      {ColumnType::json(), sorvan_bfill, {"a", "a", "b", "b", "b", ""}, {}},
  };
  for (const Case& c : cases) {
    // NULL, a, "", NULL, b, "" (a trailing empty text no fill reaches stays empty).
    Frame f = one_column_frame("s", text_column({"", "a", "", "", "b", ""}, {0, 1, 1, 0, 1, 1}, c.t));
    auto out = take_column(c.fn(&f, "s"));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->dtype, ColumnType::utf8());
    EXPECT_EQ(text_values(*out), c.want);
    EXPECT_EQ(validity_of(*out), c.want_valid);
  }
  Frame bad = one_column_frame("s", text_column({"", "a\xff"}));
  auto out = take_column(sorvan_bfill(&bad, "s"));
  ASSERT_TRUE(out);
  EXPECT_EQ(text_values(*out), (std::vector<std::string>{"a\xEF\xBF\xBD", "a\xEF\xBF\xBD"}));
}

// Runs of gaps spanning parallel chunks and blocks, against a row-by-row fill.
TEST(Fill, LongGapsAcrossChunksAndBlocksMatchARowLoop) {
  std::mt19937_64 rng(11);
  const std::size_t n = 400000;
  std::vector<double> v(n, kNaN);
  // Sparse present values, with a gap of 150000 rows at the top and one in the middle.
  for (std::size_t i = 150000; i < n; ++i)
    if ((i < 200000 || i > 330000) && rng() % 50000 == 0) v[i] = static_cast<double>(i);
  v[160000] = 1.0;
  v[390000] = -3.0;
  std::vector<std::vector<Column>> blocks;
  for (std::size_t b = 0; b < n; b += 123457) {
    blocks.push_back({});
    blocks.back().push_back(make_f64_column(std::vector<double>(v.begin() + b, v.begin() + std::min(n, b + 123457))));
  }
  Frame f = blocks_frame({"x"}, std::move(blocks));
  std::vector<double> ff = v, bf = v, in = v;
  for (std::size_t i = 1; i < n; ++i)
    if (std::isnan(ff[i])) ff[i] = ff[i - 1];
  for (std::size_t i = n - 1; i-- > 0;)
    if (std::isnan(bf[i])) bf[i] = bf[i + 1];
  for (std::size_t i = 0, prev = SIZE_MAX; i < n; ++i) {
    if (!std::isnan(v[i])) { prev = i; continue; }
    std::size_t next = i;
    while (next < n && std::isnan(v[next])) ++next;
    if (prev != SIZE_MAX && next < n)
      for (std::size_t j = i; j < next; ++j)
        in[j] = v[prev] + (v[next] - v[prev]) * (static_cast<double>(j - prev) / static_cast<double>(next - prev));
    i = next - 1;
  }
  struct Case { FillExport fn; const std::vector<double>* want; const char* what; };
  for (const Case& c : {Case{sorvan_ffill, &ff, "ffill"}, Case{sorvan_bfill, &bf, "bfill"},
                        Case{sorvan_interpolate, &in, "interpolate"}}) {
    auto out = take_column(c.fn(&f, "x"));
    ASSERT_TRUE(out) << c.what;
    auto got = f64_values(*out);
    ASSERT_EQ(got.size(), n);
    for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(same_f64(got[i], (*c.want)[i])) << c.what << " row " << i;
  }
}

// NULL flags in some blocks only, NaN rows too, over chunk and block edges:
// the fills match a row loop, and the result keeps NULL flags only while a
// NULL row is left (the leading rows for a forward fill).
TEST(Fill, NullRowsAcrossBlocksMatchARowLoop) {
  const std::size_t n = 300001;
  std::mt19937_64 rng(5);
  std::vector<double> v(n);
  std::vector<uint8_t> ok(n, 1);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = static_cast<double>(rng() % 1000);
    if (i < 70000 || (i > 140000 && i < 140000 + 3 * 65536) || rng() % 3 == 0) ok[i] = 0;
    if (rng() % 11 == 0) v[i] = kNaN;
  }
  const std::size_t cuts[] = {0, 65535, 65535, 200000, 200001, n};
  std::vector<std::vector<Column>> blocks;
  for (std::size_t c = 0; c + 1 < std::size(cuts); ++c) {
    const std::size_t b = cuts[c], e = cuts[c + 1];
    Column col = make_f64_column(std::vector<double>(v.begin() + b, v.begin() + e));
    // The last block has no NULL flags.
    if (e != n) col.validity.emplace(ok.data() + b, e - b);
    else std::fill(ok.begin() + b, ok.end(), uint8_t{1});
    blocks.push_back({});
    blocks.back().push_back(std::move(col));
  }
  Frame f = blocks_frame({"x"}, std::move(blocks));
  auto present = [&](std::size_t i) { return ok[i] && !std::isnan(v[i]); };
  for (bool forward : {true, false}) {
    std::vector<double> want = v;
    std::vector<uint8_t> want_ok = ok;
    bool have = false;
    double cur = 0;
    for (std::size_t j = 0; j < n; ++j) {
      const std::size_t i = forward ? j : n - 1 - j;
      if (present(i)) { have = true; cur = v[i]; }
      else if (have) { want[i] = cur; want_ok[i] = 1; }
    }
    auto out = take_column((forward ? sorvan_ffill : sorvan_bfill)(&f, "x"));
    ASSERT_TRUE(out);
    const bool nulls_left = std::count(want_ok.begin(), want_ok.end(), 0) > 0;
    EXPECT_EQ(nulls_left, forward);
    EXPECT_EQ(out->validity.has_value(), nulls_left) << forward;
    if (nulls_left) { EXPECT_EQ(validity_of(*out), want_ok); }
    auto got = f64_values(*out);
    ASSERT_EQ(got.size(), n);
    for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(same_f64(got[i], want[i])) << forward << " row " << i;
  }
}

// Text fills run a chunk of 65,536 rows per task: runs of gaps crossing
// chunk and block edges, a chunk with no present row, a present row as the
// last of a chunk, empty texts (gaps too) and texts repaired to UTF-8 copied
// over a run all match a row loop, with NULL flags kept only while a NULL
// row is left.
TEST(Fill, TextRunsAcrossChunksAndBlocksMatchARowLoop) {
  constexpr std::size_t kChunkRows = 65536;
  const std::size_t n = 5 * kChunkRows + 123;
  std::mt19937_64 rng(23);
  std::vector<std::string> v(n);
  std::vector<uint8_t> ok(n, 1);
  for (std::size_t i = 0; i < n; ++i) {
    const uint64_t x = rng();
    if (x % 5 == 0) ok[i] = 0;
    if (x % 7 == 1) continue;  // an empty text
    v[i] = std::string(1 + x % 19, static_cast<char>('a' + (x >> 20) % 26));
    if (x % 97 == 3) v[i] += "\xff";  // repaired when copied
  }
  // Gaps only from before the first chunk edge to well into the third chunk
  // (the second chunk has no present row), and a present row last in the
  // fourth chunk followed by a run of gaps through the fifth chunk's start.
  for (std::size_t i = kChunkRows - 10; i < 2 * kChunkRows + 500; ++i) {
    v[i].clear();
    if (i % 2 == 0) ok[i] = 0;
  }
  for (std::size_t i = 4 * kChunkRows - 1; i < 4 * kChunkRows + 900; ++i) ok[i] = 0;
  ok[4 * kChunkRows - 1] = 1;
  v[4 * kChunkRows - 1] = "edge";
  std::fill(ok.begin(), ok.begin() + 3, uint8_t{0});  // leading NULLs no forward fill reaches
  std::fill(ok.end() - 2, ok.end(), uint8_t{0});      // trailing NULLs no backward fill reaches
  const std::size_t cuts[] = {0, 70000, 70001, 200000, n};
  std::vector<std::vector<Column>> blocks;
  for (std::size_t c = 0; c + 1 < std::size(cuts); ++c) {
    std::vector<std::string> part(v.begin() + cuts[c], v.begin() + cuts[c + 1]);
    blocks.push_back({});
    blocks.back().push_back(text_column(part, std::vector<uint8_t>(ok.begin() + cuts[c], ok.begin() + cuts[c + 1])));
  }
  Frame f = blocks_frame({"s"}, std::move(blocks));
  auto present = [&](std::size_t i) { return ok[i] && !v[i].empty(); };
  for (bool forward : {true, false}) {
    std::vector<std::string> want(n);
    std::vector<uint8_t> want_ok(n);
    std::size_t src = SIZE_MAX;
    for (std::size_t j = 0; j < n; ++j) {
      const std::size_t i = forward ? j : n - 1 - j;
      if (present(i)) src = i;
      const std::size_t s = present(i) || src == SIZE_MAX ? i : src;
      want_ok[i] = ok[s];
      want[i] = ok[s] ? utf8_lossy(v[s]) : "";
    }
    auto out = take_column((forward ? sorvan_ffill : sorvan_bfill)(&f, "s"));
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->check().ok());
    EXPECT_EQ(text_values(*out), want) << forward;
    EXPECT_EQ(validity_of(*out), want_ok) << forward;
  }
  // Nothing but gaps: NULL rows stay NULL, empty texts stay empty.
  std::vector<std::string> gaps(3 * kChunkRows);
  std::vector<uint8_t> gap_ok(gaps.size());
  for (std::size_t i = 0; i < gaps.size(); i += 3) gap_ok[i] = 1;
  Frame g = one_column_frame("s", text_column(gaps, gap_ok));
  auto out = take_column(sorvan_ffill(&g, "s"));
  ASSERT_TRUE(out);
  EXPECT_EQ(text_values(*out), gaps);
  EXPECT_EQ(validity_of(*out), gap_ok);
}

TEST(Fill, ResultHoldsOnlyTheFilledColumn) {
  std::vector<std::vector<Column>> b(1);
  b[0].push_back(make_f64_column(std::vector<double>{kNaN, 2}));
  b[0].push_back(make_text_column({"p", "q"}));
  Frame f = blocks_frame({"x", "s"}, std::move(b));
  for (FillExport fn : {sorvan_ffill, sorvan_bfill, sorvan_interpolate}) {
    sorvan_frame* h = fn(&f, "x");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->schema->column_names, std::vector<std::string>{"x"});
    EXPECT_EQ(h->total_rows, 2u);
    sorvan_free_manager(h);
  }
}

TEST(Fill, ZeroRowsGiveAFrameWithoutColumnsAndTypesAreChecked) {
  Frame empty = one_column_frame("x", make_f64_column(std::vector<double>{}));
  for (FillExport fn : {sorvan_ffill, sorvan_bfill, sorvan_interpolate}) {
    sorvan_frame* h = fn(&empty, "nope");
    ASSERT_TRUE(h);
    EXPECT_TRUE(h->schema->column_names.empty());
    EXPECT_TRUE(h->blocks.empty());
    sorvan_free_manager(h);
  }
  Frame ints = one_column_frame("n", fixed_column(ColumnType::int64(), {1}));
  auto r = interpolate_gaps(ints, "n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "interpolate: column 'n' is Int64; only Float64 is supported");
  auto m = fill_gaps(ints, "q", FillDirection::Forward);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error(), "timeseries: column 'q' not found");
  EXPECT_EQ(m.error_kind(), ErrorKind::NotFound);
}
