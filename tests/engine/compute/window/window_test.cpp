// How the window routines read a column: numbers by value, and the refusal
// of text, missing columns and blocks without the column.
#include <gtest/gtest.h>

#include "compute/functions/fixtures.h"
#include "engine/compute/window/window.h"

using namespace sorvan;
using namespace sorvan::test;

TEST(WindowValues, ReadNumbersByValue) {
  struct Case { Column col; std::vector<double> want; };
  std::vector<Case> cases;
  cases.push_back({fixed_column(ColumnType::decimal(2), {12345, -5}), {123.45, -0.05}});
  cases.push_back({make_bool_column(std::vector<uint8_t>{0, 1}), {0, 1}});
  cases.push_back({fixed_column(ColumnType::date(), {19723}), {19723}});
  cases.push_back({fixed_column(ColumnType::timestamp(), {-7}), {-7}});
  for (auto& c : cases) {
    Frame f = one_column_frame("x", std::move(c.col));
    auto v = window_column_values(f, "x");
    ASSERT_TRUE(v.ok());
    ASSERT_EQ(v->n, c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) EXPECT_DOUBLE_EQ(v->ptr[i], c.want[i]);
  }
}

TEST(WindowValues, RefusesTextAndMissingColumnsAndBlocks) {
  Frame text = one_column_frame("s", make_text_column({"a"}));
  auto t = window_column_values(text, "s");
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error(), "window: column 's' is Utf8; numeric or temporal type required");
  EXPECT_EQ(t.error_kind(), ErrorKind::Type);
  auto m = window_column_values(text, "q");
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error(), "window: column 'q' not found");
  // A block without the column (a broken frame) is an error, not a read.
  Frame broken = one_column_frame("x", make_f64_column(std::vector<double>{1}));
  Block stray;
  stray.rows = 1;
  stray.column_names = {"y"};
  stray.columns.push_back(make_f64_column(std::vector<double>{2}));
  broken.blocks.push_back(std::move(stray));
  broken.total_rows = 2;
  auto b = window_column_values(broken, "x");
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error(), "window: column 'x' not found in block");
}
