// The coordinator's inner routines: the share rule of a scatter and the rows
// gathered for a share (its exports are tested in tests/capi/cluster_test.cpp).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/cluster/coordinator.h"
#include "test_util.h"

namespace sorvan::test {
namespace {

// The cases match a share of ceil(rows / n) rows a worker, taken in worker order until the rows
// run out: 10 over 4 gives 3, 3, 3 and the last 1; 2 over 4 gives 1, 1 and then two empty shares.
TEST(ClusterScatter, ShareRule) {
  struct Case {
    uint64_t rows;
    std::size_t n;
    std::vector<uint64_t> counts;
  };
  const std::vector<Case> cases = {
      {10, 4, {3, 3, 3, 1}}, {2, 4, {1, 1, 0, 0}}, {0, 3, {0, 0, 0}}, {9, 3, {3, 3, 3}}, {5, 1, {5}}, {7, 7, {1, 1, 1, 1, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    // Shares must follow one another with no gap. An empty share's first row is not checked, and
    // the final check holds the shares to cover every row exactly once.
    uint64_t next = 0;
    for (std::size_t k = 0; k < c.n; ++k) {
      auto r = cluster::share_of(c.rows, c.n, k);
      EXPECT_EQ(r.count, c.counts[k]) << c.rows << " over " << c.n << ", worker " << k;
      if (r.count) { EXPECT_EQ(r.first, next); }
      next += r.count;
    }
    EXPECT_EQ(next, c.rows);
  }
}

TEST(ClusterScatter, GatherKeepsNullsAndMergesBlocks) {
  Frame f;
  Column a = make_i64_column(std::vector<int64_t>{1, 2, 3});
  // Validity is one byte a row, 1 for valid. Row 1 of a and row 2 of s become NULL; the second
  // block's columns carry no validity at all.
  a.validity.emplace(std::size_t{3}, uint8_t{1});
  (*a.validity)[1] = 0;
  Column s = make_text_column({"x", "", "z"});
  s.validity.emplace(std::size_t{3}, uint8_t{1});
  (*s.validity)[2] = 0;
  ASSERT_TRUE(add_block(f, make_block({"a", "s"}, {std::move(a), std::move(s)})).ok());
  ASSERT_TRUE(add_block(f, make_block({"a", "s"}, {make_i64_column(std::vector<int64_t>{4}), make_text_column({"w"})})).ok());

  // Rows 1 to 3 cross the block boundary and come back as one block. a's NULL row 1 lands at row 0
  // and the second block's 4 at row 2; s's NULL row 2 lands at row 1.
  auto mid = cluster::gather_rows(f, {1, 3});
  ASSERT_TRUE(mid.ok()) << mid.error();
  ASSERT_EQ(mid->blocks.size(), 1u);
  const Column& ma = mid->blocks[0].columns[0];
  EXPECT_FALSE(ma.is_valid(0));
  EXPECT_TRUE(ma.is_valid(1));
  EXPECT_EQ(ma.value_at<int64_t>(2), 4);
  EXPECT_FALSE(mid->blocks[0].columns[1].is_valid(1));
  EXPECT_EQ(mid->blocks[0].columns[1].text(2), "w");

  // Row 3 alone comes only from the block without validity, so the result makes none.
  auto last = cluster::gather_rows(f, {3, 1});
  ASSERT_TRUE(last.ok());
  EXPECT_FALSE(last->blocks[0].columns[0].validity.has_value());
  // A count of 0 gathers no rows and gives a frame without a schema.
  auto none = cluster::gather_rows(f, {2, 0});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->schema->schemaless());
}

}  // namespace
}  // namespace sorvan::test
