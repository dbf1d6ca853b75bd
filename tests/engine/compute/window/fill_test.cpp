// Gap fills: forward and backward fill of every type class, interpolation,
// rows no fill reaches, NULL rows as gaps, runs crossing the parallel chunks
// and blocks, and the refused or empty inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "compute/functions/fixtures.h"
#include "engine/base/utf8.h"
#include "engine/compute/window/fill.h"

using namespace sorvan;
using namespace sorvan::test;

namespace {

using Export = sorvan_frame* (*)(const sorvan_frame*, const char*) noexcept;

}  // namespace

TEST(Fill, Float64GapsAreNaNAndNullRows) {
  struct Case { const char* what; Export fn; std::vector<double> v; std::vector<uint8_t> valid; std::vector<double> want;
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
  struct Case { Column col; Export fn; std::vector<int64_t> want; std::vector<uint8_t> want_valid; };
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
  struct Case { ColumnType t; Export fn; std::vector<std::string> want; std::vector<uint8_t> want_valid; };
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
  struct Case { Export fn; const std::vector<double>* want; const char* what; };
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
  for (Export fn : {sorvan_ffill, sorvan_bfill, sorvan_interpolate}) {
    sorvan_frame* h = fn(&f, "x");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->schema->column_names, std::vector<std::string>{"x"});
    EXPECT_EQ(h->total_rows, 2u);
    sorvan_free_manager(h);
  }
}

TEST(Fill, ZeroRowsGiveAFrameWithoutColumnsAndTypesAreChecked) {
  Frame empty = one_column_frame("x", make_f64_column(std::vector<double>{}));
  for (Export fn : {sorvan_ffill, sorvan_bfill, sorvan_interpolate}) {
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
