// The exported linear algebra functions: NULL arguments, the stderr lines
// and results.
#include <gtest/gtest.h>

#include <functional>

#include "capi/helper.h"
#include "compute/functions/fixtures.h"
#include "sorvan.h"

using namespace sorvan;
using namespace sorvan::test;

namespace {

// Frame of one Utf8 column named name, used as a non-numeric input.
Frame linalg_texts(const std::vector<std::string>& v, const std::string& name = "j") {
  return one_column_frame(name, text_column(v));
}
// Builds a frame of Float64 columns named c0, c1, … in a single block, one column per inner
// vector. For example, numbers({{1}, {2}, {3}}) is 1 row by 3 columns.
Frame numbers(std::vector<std::vector<double>> cols) {
  std::vector<std::string> names;
  std::vector<std::vector<Column>> blocks(1);
  for (std::size_t j = 0; j < cols.size(); ++j) {
    names.push_back("c" + std::to_string(j));
    blocks[0].push_back(make_f64_column(cols[j]));
  }
  return blocks_frame(names, std::move(blocks));
}

TEST(LinalgExports, LinesAndNullArguments) {
  Frame a = numbers({{1}, {2}, {3}});
  Frame b = numbers({{1, 2}});
  // h starts as a non-null value, so the checks below show that each failing call sets it to null.
  sorvan_frame* h = reinterpret_cast<sorvan_frame*>(1);
  // A is 1 row by 3 columns and B is 1 row by 2 columns. A's 3 columns against B's 2 rows make
  // matmul refuse with one line.
  EXPECT_EQ(stderr_of([&] { h = sorvan_matmul(&a, &b); }),
            "[SorvaN linalg] matmul: matmul: inner dimension mismatch — A has 3 columns, B has 2 rows\n");
  EXPECT_EQ(h, nullptr);
  Frame t = linalg_texts({"x"}, "s");
  EXPECT_EQ(stderr_of([&] { h = sorvan_l2_normalize(&t); }),
            "[SorvaN linalg] l2_normalize: Column 's' is Utf8, expected a numeric column\n");
  EXPECT_EQ(h, nullptr);
  double v = 1.0;
  EXPECT_EQ(stderr_of([&] { v = sorvan_cosine_sim(&t, &a); }),
            "[SorvaN linalg] cosine_sim: Column 's' is Utf8, expected a numeric column\n");
  // cosine_sim reports a failure as 0.0.
  EXPECT_EQ(v, 0.0);
  // Silent NULLs.
  EXPECT_EQ(stderr_of([&] {
              EXPECT_EQ(sorvan_pca(&a, 0), nullptr);
              EXPECT_EQ(sorvan_pca(nullptr, 2), nullptr);
              EXPECT_EQ(sorvan_matmul(nullptr, &a), nullptr);
              EXPECT_EQ(sorvan_l1_normalize(nullptr), nullptr);
              EXPECT_EQ(sorvan_cosine_sim(nullptr, &a), 0.0);
            }),
            "");
  // The same frame on both sides.
  Frame sq = numbers({{1, 3}, {2, 4}});
  // sq has rows (1, 2) and (3, 4). In its square, the second column is 1·2 + 2·4 = 10 and 3·2 +
  // 4·4 = 22. Passing the same frame as both operands must work.
  sorvan_frame* p = sorvan_matmul(&sq, &sq);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(f64_values(p->blocks[0].columns[1]), (std::vector<double>{10, 22}));
  sorvan_free_manager(p);
  // A frame's cosine similarity with itself is 1.
  EXPECT_DOUBLE_EQ(sorvan_cosine_sim(&sq, &sq), 1.0);
}

}  // namespace
