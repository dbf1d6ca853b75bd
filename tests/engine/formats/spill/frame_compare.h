// Frames compared cell by cell, for the spilling operations' tests.
#pragma once

#include <gtest/gtest.h>

#include "engine/frame/frame.h"

namespace sorvan::test {

// Cell by cell: names, types, row count, NULL marks, and the values of the
// rows that hold one (bit for bit, so NaN and -0.0 count).
inline void expect_same_frame(const Frame& want, const Frame& got) {
  ASSERT_EQ(got.schema->column_names, want.schema->column_names);
  ASSERT_EQ(got.schema->column_types.size(), want.schema->column_types.size());
  for (std::size_t c = 0; c < want.schema->column_types.size(); ++c)
    EXPECT_EQ(type_name(got.schema->column_types[c]), type_name(want.schema->column_types[c]));
  ASSERT_EQ(got.total_rows, want.total_rows);
  for (std::size_t c = 0; c < want.schema->column_names.size(); ++c) {
    auto a = merged_column_at(want, c);
    auto b = merged_column_at(got, c);
    ASSERT_TRUE(a.ok() && b.ok());
    ASSERT_TRUE(b->check().ok()) << c;
    for (uint64_t r = 0; r < want.total_rows; ++r) {
      ASSERT_EQ(a->is_valid(r), b->is_valid(r)) << "column " << c << " row " << r;
      if (!a->is_valid(r)) continue;
      if (a->dtype.is_variable()) EXPECT_EQ(a->text(r), b->text(r)) << c << " " << r;
      else if (a->dtype.is_boolean()) EXPECT_EQ(a->data[r] != 0, b->data[r] != 0) << c << " " << r;
      else EXPECT_EQ(a->value_at<uint64_t>(r), b->value_at<uint64_t>(r)) << c << " " << r;
    }
  }
}

}  // namespace sorvan::test
