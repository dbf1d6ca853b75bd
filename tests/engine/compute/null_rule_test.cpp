// The NULL rule across the compute kernels: the group-by skips NULL rows,
// NULL keys group together and join nothing (the rule through the exports,
// conversions and sorts included, is tested in tests/capi/).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "engine/compute/arith.h"
#include "engine/compute/compare.h"
#include "engine/compute/groupby.h"
#include "engine/compute/join.h"
#include "engine/compute/math.h"
#include "engine/frame/column_view.h"
#include "compute/null_columns.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::test;

// ---- group-by -------------------------------------------------------------------

TEST(NullRuleGroupBy, NullKeysFormOneGroupByFirstAppearance) {
  // Text keys NULL, "", "a", NULL: three groups (NULL first), the NULL group
  // a NULL key cell.
  std::vector<Column> cols;
  // The NULL slots hold the empty-text filler, yet the "" at row 1 must still form its own valid
  // group, apart from the NULL group of rows 0 and 3.
  cols.push_back(nullable_text({std::nullopt, "", "a", std::nullopt}));
  cols.push_back(make_i64_column(std::vector<int64_t>{1, 2, 3, 4}));
  Frame f = frame_of({"k", "v"}, std::move(cols));
  // Sum comes out as Float64 and Count as Int64; with v = 1..4 the NULL group sums 1 + 4 = 5 and
  // counts 2.
  auto out = group_by_aggregate(f, {"k"}, {{"v", AggKind::Sum}, {"v", AggKind::Count}});
  ASSERT_TRUE(out.ok()) << out.error();
  ASSERT_EQ(out->total_rows, 3u);
  const Block& b = out->blocks[0];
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
  // Worked sums: in the first case the 0 keys at rows 0 and 2 sum 1 + 3 = 4, while the NULL rows 1
  // and 3, whose slots hold that same 0, group apart with 2 + 4 = 6. In the NaN case NaN and -NaN
  // join (1 + 3 = 4), and the NULL slot, also holding NaN, stays alone with 2.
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
    // v = 1, 2, ..., n, so each group's sum tells which rows it took.
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<int64_t>(i + 1);
    std::vector<Column> cols;
    // The key is moved out of its case; each case runs once, so it is not needed again.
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
  // The NULL slots hold 100, so a first-group mean other than 2 would show that a NULL slot was
  // read.
  cols.push_back(nullable_f64({std::nullopt, 2.0, 3.0, std::nullopt}, 100.0));
  Frame f = frame_of({"a", "b", "v"}, std::move(cols));
  auto out = group_by_aggregate(f, {"a", "b"},
                                {{"v", AggKind::Mean}, {"v", AggKind::Count}, {"v", AggKind::Min}});
  ASSERT_TRUE(out.ok()) << out.error();
  ASSERT_EQ(out->total_rows, 3u);
  const Block& b = out->blocks[0];
  EXPECT_EQ(flags_of(b.columns[0]), (std::vector<uint8_t>{1, 1, 0}));
  EXPECT_EQ(flags_of(b.columns[1]), (std::vector<uint8_t>{0, 1, 1}));
  // Columns are the two keys, then mean, count and min, over the groups (a, NULL), (a, 0), (NULL,
  // 0); the first group counts only row 1, since row 0's value is NULL.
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
  // Rows with i % 7 == 3 are NULL and the others take i % 5. First appearances run 0, 1, 2, then
  // NULL at row 3 and 4 at row 4, with 3 only at row 8, which gives the order 0, 1, 2, NULL, 4, 3.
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
  // Every v is 1, so the counts must add up to n: no row is lost or counted twice across ranges.
  for (int64_t c : i64_values(out->blocks[0].columns[1])) total += c;
  nulls = i64_values(out->blocks[0].columns[1])[3];
  EXPECT_EQ(total, static_cast<int64_t>(n));
  // The NULL rows are i = 3 + 7k below 600000, for k = 0..85713, which makes 85714 = (n + 3) / 7.
  EXPECT_EQ(nulls, static_cast<int64_t>((n + 3) / 7));
}

// ---- join -------------------------------------------------------------------------

TEST(NullRuleJoin, NullKeysMatchNothing) {
  struct Case {
    const char* what;
    Column key;
    uint64_t rows;
  };
  // Each valid key matches every equal key, so -0.0 and 0.0 count as equal (2 × 2 = 4). A NULL
  // slot, though it holds the filler 0 or "", matches nothing, not even another NULL.
  Case cases[] = {
      {"Int64 self-join NULL, 0, 5", nullable_i64({std::nullopt, 0, 5}, 0), 2},
      {"Float64 self-join NULL, -0.0, 0.0", nullable_f64({std::nullopt, -0.0, 0.0}, 0.0), 4},
      {"Utf8 self-join NULL, \"\", \"a\"", nullable_text({std::nullopt, "", "a"}), 2},
      {"Utf8 all NULL", nullable_text({std::nullopt, std::nullopt}), 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Frame f = frame_of_column("k", std::move(c.key));
    // Joining the frame with itself puts the same NULL rows on both sides.
    auto out = hash_join_frames(f, f, "k", "k");
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out->total_rows, c.rows);
  }
}

TEST(NullRuleJoin, NullOnOneSideOnly) {
  // The NULL slots hold the filler 1, the very value the right side holds; only the one valid 1
  // may match, giving 1 × 2 = 2 rows.
  Frame left = frame_of_column("k", nullable_i64({std::nullopt, 1, std::nullopt}, 1));
  Frame right = frame_of_column("k", make_i64_column(std::vector<int64_t>{1, 1}));
  auto a = hash_join_frames(left, right, "k", "k");
  // Swapping the sides checks that NULLs are skipped on whichever side they stand.
  auto b = hash_join_frames(right, left, "k", "k");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->total_rows, 2u);
  EXPECT_EQ(b->total_rows, 2u);
}
