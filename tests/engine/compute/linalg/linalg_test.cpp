// Linear algebra on frames: products against a plain reference loop, norms
// at the edges of the double range, cosine, principal components, numbers of
// every type read by value, and NULLs.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "compute/functions/fixtures.h"
#include "engine/compute/linalg/linalg.h"

using namespace sorvan;
using namespace sorvan::test;
using namespace sorvan::linalg;

namespace {


// A frame of Float64 columns given column by column, cut into blocks of
// `block_rows` rows; `valid` (per column, may be empty) marks NULL cells.
Frame f64_frame(const std::vector<std::vector<double>>& cols, uint64_t block_rows = 0,
                const std::vector<std::vector<uint8_t>>& valid = {}) {
  std::vector<std::string> names;
  for (std::size_t j = 0; j < cols.size(); ++j) names.push_back("c" + std::to_string(j));
  const uint64_t n = cols.empty() ? 0 : cols[0].size();
  if (block_rows == 0) block_rows = std::max<uint64_t>(n, 1);
  std::vector<std::vector<Column>> blocks;
  if (n == 0) {  // one empty block keeps the columns
    blocks.emplace_back();
    for (std::size_t j = 0; j < cols.size(); ++j) blocks[0].push_back(make_f64_column(std::vector<double>{}));
  }
  for (uint64_t b = 0; b < n; b += block_rows) {
    const uint64_t e = std::min(n, b + block_rows);
    std::vector<Column> bc;
    for (std::size_t j = 0; j < cols.size(); ++j) {
      std::vector<double> part(cols[j].begin() + b, cols[j].begin() + e);
      Column c = make_f64_column(part);
      if (!valid.empty() && !valid[j].empty()) c.validity.emplace(valid[j].data() + b, e - b);
      bc.push_back(std::move(c));
    }
    blocks.push_back(std::move(bc));
  }
  return blocks_frame(names, std::move(blocks));
}

// Column j of a result frame (one block) and its NULL flags.
std::vector<double> col(const Frame& f, std::size_t j) {
  EXPECT_EQ(f.blocks.size(), 1u);
  return f64_values(f.blocks[0].columns[j]);
}
std::vector<uint8_t> nulls(const Frame& f, std::size_t j) { return validity_of(f.blocks[0].columns[j]); }

TEST(Matmul, SmallProductNamesAndShape) {
  Frame a = f64_frame({{1, 3}, {2, 4}});  // rows 1 2 / 3 4
  auto r = matmul(a, a);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->schema->column_names, (std::vector<std::string>{"c0", "c1"}));
  EXPECT_EQ(col(*r, 0), (std::vector<double>{7, 15}));
  EXPECT_EQ(col(*r, 1), (std::vector<double>{10, 22}));
  EXPECT_FALSE(r->blocks[0].columns[0].validity);
}

TEST(Matmul, BlockedKernelEqualsInOrderSums) {
  // Sizes off every tile and group boundary, inputs over several blocks.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(-1e3, 1e3);
  const std::size_t m = 517, k = 131, p = 39;
  std::vector<std::vector<double>> a(k, std::vector<double>(m)), b(p, std::vector<double>(k));
  for (auto& c : a) for (double& x : c) x = u(rng);
  for (auto& c : b) for (double& x : c) x = u(rng);
  auto r = matmul(f64_frame(a, 100), f64_frame(b, 50));
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->total_rows, m);
  for (std::size_t j = 0; j < p; ++j) {
    const auto got = col(*r, j);
    for (std::size_t t = 0; t < m; ++t) {
      double s = a[0][t] * b[j][0];
      for (std::size_t v = 1; v < k; ++v) s += a[v][t] * b[j][v];
      ASSERT_EQ(got[t], s) << "cell " << t << "," << j;
    }
  }
}

TEST(Matmul, DimensionsAndRefusals) {
  Frame a3 = f64_frame({{1}, {2}, {3}});
  Frame b2 = f64_frame({{1, 2}});
  auto r = matmul(a3, b2);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "matmul: inner dimension mismatch — A has 3 columns, B has 2 rows");
  // A without rows, B without columns: the empty frame.
  Frame no_rows = f64_frame({{}, {}});
  Frame b_rows2 = f64_frame({{1, 2}});
  auto e = matmul(no_rows, b_rows2);
  ASSERT_TRUE(e.ok()) << e.error();
  EXPECT_TRUE(e->blocks.empty());
  EXPECT_TRUE(e->schema->column_names.empty());
  // Text is refused.
  std::vector<std::vector<Column>> blk(1);
  blk[0].push_back(text_column({"x"}));
  Frame text = blocks_frame({"t"}, std::move(blk));
  auto t = matmul(text, f64_frame({{1}}));
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error_kind(), ErrorKind::Type);
  EXPECT_EQ(t.error(), "Column 't' is Utf8, expected a numeric column");
}

TEST(Matrix, NumbersAreReadByValue) {
  std::vector<std::vector<Column>> blk(1);
  blk[0].push_back(make_i64_column(std::vector<int64_t>{3, -2}));
  blk[0].push_back(fixed_column(ColumnType::decimal(2), {12345, -5}));
  blk[0].push_back(make_bool_column(std::vector<uint8_t>{1, 0}));
  blk[0].push_back(fixed_column(ColumnType::date(), {10, 20}));
  Frame f = blocks_frame({"i", "d", "b", "dt"}, std::move(blk));
  auto m = read_matrix(f);
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(std::vector<double>(m->cols[0].begin(), m->cols[0].end()), (std::vector<double>{3, -2}));
  EXPECT_EQ(std::vector<double>(m->cols[1].begin(), m->cols[1].end()), (std::vector<double>{123.45, -0.05}));
  EXPECT_EQ(std::vector<double>(m->cols[2].begin(), m->cols[2].end()), (std::vector<double>{1, 0}));
  EXPECT_EQ(std::vector<double>(m->cols[3].begin(), m->cols[3].end()), (std::vector<double>{10, 20}));
  EXPECT_FALSE(m->has_nulls());
}

TEST(Matmul, NullProductsAreLeftOut) {
  // A rows: (1, NULL), (NULL, NULL); B column (10, 100).
  Frame a = f64_frame({{1, 0}, {0, 0}}, 0, {{1, 0}, {0, 0}});
  Frame b = f64_frame({{10, 100}});
  auto r = matmul(a, b);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(col(*r, 0)[0], 10.0);
  EXPECT_EQ(nulls(*r, 0), (std::vector<uint8_t>{1, 0}));
  // An infinity beside a NULL factor does not leak into the cell.
  Frame b_inf = f64_frame({{10, std::numeric_limits<double>::infinity()}});
  auto ri = matmul(a, b_inf);
  ASSERT_TRUE(ri.ok());
  EXPECT_EQ(col(*ri, 0)[0], 10.0);
}

struct NormCase {
  std::vector<double> row;
  std::vector<double> l1, l2;
};

TEST(Normalize, RowsAcrossTheDoubleRange) {
  const double r2 = std::sqrt(0.5);
  const std::vector<NormCase> cases = {
      {{3, 4}, {3.0 / 7, 4.0 / 7}, {0.6, 0.8}},
      {{0, 0}, {0, 0}, {0, 0}},
      {{-3, 4}, {-3.0 / 7, 4.0 / 7}, {-0.6, 0.8}},
      {{1e200, 1e200}, {0.5, 0.5}, {r2, r2}},      // the sum overflows
      {{1e-200, 1e-200}, {0.5, 0.5}, {r2, r2}},    // the squares underflow
      {{1.7e308, 1.7e308}, {0.5, 0.5}, {r2, r2}},  // even |x| sums overflow
  };
  for (const NormCase& c : cases) {
    std::vector<std::vector<double>> cols;
    for (double x : c.row) cols.push_back({x});
    Frame f = f64_frame(cols);
    auto l1 = l1_normalize(f);
    auto l2 = l2_normalize(f);
    ASSERT_TRUE(l1.ok() && l2.ok());
    for (std::size_t j = 0; j < c.row.size(); ++j) {
      EXPECT_NEAR(col(*l1, j)[0], c.l1[j], 1e-15) << c.row[0];
      EXPECT_NEAR(col(*l2, j)[0], c.l2[j], 1e-15) << c.row[0];
    }
  }
  // A NaN in a row gives NaN values.
  auto nan = l2_normalize(f64_frame({{kNaN}, {1}}));
  ASSERT_TRUE(nan.ok());
  EXPECT_TRUE(std::isnan(col(*nan, 1)[0]));
  // Nothing to normalise: the empty frame.
  auto none = l1_normalize(f64_frame({{}}));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->blocks.empty());
}

TEST(Normalize, NullCellsStayNullAndLeaveTheNorm) {
  Frame f = f64_frame({{3, 1}, {99, 2}, {4, 2}}, 1, {{1, 1}, {0, 1}, {1, 1}});
  auto r = l2_normalize(f);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_DOUBLE_EQ(col(*r, 0)[0], 0.6);
  EXPECT_DOUBLE_EQ(col(*r, 2)[0], 0.8);
  EXPECT_EQ(nulls(*r, 1), (std::vector<uint8_t>{0, 1}));
  EXPECT_TRUE(nulls(*r, 0).empty());
  EXPECT_DOUBLE_EQ(col(*r, 1)[1], 2.0 / 3);
}

TEST(Cosine, FirstRowsOverTheShorterWidth) {
  struct Case {
    std::vector<double> a, b;
    double want;
  };
  const std::vector<Case> cases = {
      {{1, 0}, {0, 1}, 0.0}, {{1, 0}, {2, 0}, 1.0}, {{0, 0}, {1, 1}, 0.0},
      {{1, 1, 5}, {1, 1}, 1.0},  // the third column is not compared
      {{1, 2}, {-1, -2}, -1.0},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<double>> ca, cb;
    for (double x : c.a) ca.push_back({x, 42});  // a second row that is never read
    for (double x : c.b) cb.push_back({x});
    auto r = cosine_sim(f64_frame(ca), f64_frame(cb));
    ASSERT_TRUE(r.ok());
    EXPECT_NEAR(*r, c.want, 1e-15);
  }
  auto empty = cosine_sim(f64_frame({{}}), f64_frame({{1}}));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, 0.0);
  // A pair with a NULL is left out.
  auto nul = cosine_sim(f64_frame({{1}, {7}}, 0, {{1}, {0}}), f64_frame({{2}, {0}}));
  ASSERT_TRUE(nul.ok());
  EXPECT_EQ(*nul, 1.0);
}

// A column equal to `want` or to its negation.
void expect_up_to_sign(const std::vector<double>& got, const std::vector<double>& want, double tol) {
  ASSERT_EQ(got.size(), want.size());
  const double sign = (got[0] * want[0] < 0 || (want[0] == 0 && got.back() * want.back() < 0)) ? -1.0 : 1.0;
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], sign * want[i], tol) << i;
}

TEST(Pca, CollinearColumns) {
  auto r = pca(f64_frame({{1, 2, 3}, {2, 4, 6}}), 2);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->schema->column_names, (std::vector<std::string>{"pc1", "pc2"}));
  const double s5 = std::sqrt(5.0);
  expect_up_to_sign(col(*r, 0), {-s5, 0, s5}, 1e-12);
  expect_up_to_sign(col(*r, 1), {-2, 0, 2}, 1e-9);
}

TEST(Pca, ComponentCountAndDegenerateFrames) {
  auto five = pca(f64_frame({{1, 2, 4}, {3, 1, 0}}), 5);
  ASSERT_TRUE(five.ok());
  EXPECT_EQ(five->schema->column_names, (std::vector<std::string>{"pc1", "pc2"}));
  auto one_row = pca(f64_frame({{5}, {7}}), 2);
  ASSERT_TRUE(one_row.ok());
  EXPECT_EQ(one_row->schema->column_names, (std::vector<std::string>{"pc1"}));
  EXPECT_EQ(col(*one_row, 0), (std::vector<double>{0.0}));
  EXPECT_FALSE(pca(f64_frame({{1, 2}}), 0).ok());
  auto none = pca(f64_frame({{}}), 1);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->blocks.empty());
}

TEST(Pca, DiagonalVarianceAndNullRows) {
  // Column c0 varies most: pc1 follows it. Row 2 holds a NULL in c1: the
  // fit skips the term, its score uses c0 alone; a row all NULL scores NULL.
  Frame f = f64_frame({{-10, 0, 10, 0, 5}, {1, -1, 0, 0, 0}}, 2, {{1, 1, 1, 1, 0}, {1, 1, 0, 1, 0}});
  auto r = pca(f, 1);
  ASSERT_TRUE(r.ok()) << r.error();
  const auto s = col(*r, 0);
  const auto v = nulls(*r, 0);
  EXPECT_EQ(v, (std::vector<uint8_t>{1, 1, 1, 1, 0}));
  // Mean of c0 = 0; the component is close to (1, 0) up to sign.
  EXPECT_NEAR(std::fabs(s[2]), 10.0, 0.1);
  EXPECT_NEAR(std::fabs(s[0]), 10.0, 0.2);
}

}  // namespace
