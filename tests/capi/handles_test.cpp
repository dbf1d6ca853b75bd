// The handle exports: row count, schema text, slice and tail, and the
// Float64 buffer lent without a copy (its rules and failure lines).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capi/helper.h"
#include "sorvan.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::test;

TEST(Handles, RowCountSchemaSliceTail) {
  Frame f;
  // Two blocks of 3 and 2 rows make a frame of 5 rows.
  ASSERT_TRUE(add_block(f, id_name_block({1, 2, 3}, {"a", "b", "c"})).ok());
  ASSERT_TRUE(add_block(f, id_name_block({4, 5}, {"d", "e"})).ok());
  sorvan_frame* h = into_handle(std::move(f));
  EXPECT_EQ(sorvan_get_row_count(h), 5);
  EXPECT_STREQ(sorvan_get_schema_json(h), R"({"columns":[{"name":"id","type":"Int64"},{"name":"name","type":"Utf8"}]})");

  // tail 3 takes the last row of block 0 and all of block 1, keeping the block boundary.
  sorvan_frame* tail = sorvan_tail_manager(h, 3);
  ASSERT_NE(tail, nullptr);
  EXPECT_EQ(sorvan_get_row_count(tail), 3);
  EXPECT_EQ(i64_values(tail->blocks[0].columns[0]), (std::vector<int64_t>{3}));
  EXPECT_EQ(i64_values(tail->blocks[1].columns[0]), (std::vector<int64_t>{4, 5}));
  sorvan_free_manager(tail);

  // A tail larger than the row count gives all 5 rows, while a tail of 0 gives a frame with no
  // blocks.
  sorvan_frame* all = sorvan_tail_manager(h, 99);
  EXPECT_EQ(sorvan_get_row_count(all), 5);
  sorvan_free_manager(all);
  sorvan_frame* none = sorvan_tail_manager(h, 0);
  EXPECT_EQ(sorvan_get_row_count(none), 0);
  EXPECT_TRUE(none->blocks.empty());
  sorvan_free_manager(none);

  // Start 5 is past the last row (index 4), so no blocks remain but the 2-column schema is kept.
  // slice(1,3) yields 3 rows, so the second argument acts as a length.
  sorvan_frame* past = sorvan_slice_manager(h, 5, 2);
  ASSERT_NE(past, nullptr);
  EXPECT_TRUE(past->blocks.empty());
  EXPECT_EQ(past->schema->column_names.size(), 2u);
  sorvan_free_manager(past);
  sorvan_frame* mid = sorvan_slice_manager(h, 1, 3);
  EXPECT_EQ(sorvan_get_row_count(mid), 3);
  sorvan_free_manager(mid);
  sorvan_free_manager(h);

  // A frame with no blocks reports 0 rows and a schema with an empty column list.
  sorvan_frame* empty = into_handle(empty_frame());
  EXPECT_EQ(sorvan_get_row_count(empty), 0);
  EXPECT_STREQ(sorvan_get_schema_json(empty), R"({"columns":[]})");
  sorvan_free_manager(empty);
}

TEST(Handles, F64BufferRules) {
  double v[] = {1.5, 2.5};
  Frame f;
  {
    std::vector<Column> c;
    c.push_back(make_f64_column(v));
    c.push_back(make_i64_column(std::vector<int64_t>{1, 2}));
    ASSERT_TRUE(add_block(f, make_block({"x", "n"}, std::move(c))).ok());
  }
  sorvan_frame* h = into_handle(std::move(f));
  uint64_t len = 0;
  const double* p = sorvan_get_f64_buffer(h, "x", &len);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(len, 2u);
  EXPECT_EQ(p[1], 2.5);
  // The returned pointer is the column's own storage, so it stays valid only while the handle and
  // that block live.
  EXPECT_EQ(p, h->blocks[0].columns[0].values<double>());  // zero copy

  // A column of the wrong type and a missing column each write one line, while a null name or a
  // null length pointer return null silently.
  testing::internal::CaptureStderr();
  EXPECT_EQ(sorvan_get_f64_buffer(h, "n", &len), nullptr);
  EXPECT_EQ(sorvan_get_f64_buffer(h, "zz", &len), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[SorvaN Buffer] Column 'n' is not Float64\n[SorvaN Buffer] Column 'zz' not found\n");
  EXPECT_EQ(sorvan_get_f64_buffer(h, nullptr, &len), nullptr);
  EXPECT_EQ(sorvan_get_f64_buffer(h, "x", nullptr), nullptr);

  {
    std::vector<Column> c;
    c.push_back(make_f64_column(v));
    c.push_back(make_i64_column(std::vector<int64_t>{3, 4}));
    ASSERT_TRUE(add_block(*h, make_block({"x", "n"}, std::move(c))).ok());
  }
  testing::internal::CaptureStderr();
  // Once a second block is appended through the handle, the buffer is refused and the line reports
  // the block count of 2, because a single pointer cannot span blocks.
  EXPECT_EQ(sorvan_get_f64_buffer(h, "x", &len), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[SorvaN Buffer] Zero-copy requires a single-block manager (2 blocks found)\n");
  sorvan_free_manager(h);
}
