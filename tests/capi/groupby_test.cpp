// The join export: its result layout and its failure line.
#include <gtest/gtest.h>

#include "capi/helper.h"
#include "sorvan.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::test;

TEST(HashJoin, DuplicatesSharedNamesAndOrder) {
  Frame left = frame_of({"id", "name"}, [] {
    std::vector<Column> c;
    c.push_back(make_i64_column(std::vector<int64_t>{1, 2, 3}));
    c.push_back(make_text_column({"one", "two", "three"}));
    return c;
  }());
  Frame right = frame_of({"id", "v"}, [] {
    std::vector<Column> c;
    c.push_back(make_i64_column(std::vector<int64_t>{2, 9, 2, 1, 2}));
    c.push_back(make_f64_column(std::vector<double>{0.1, 0.2, 0.3, 0.4, 0.5}));
    return c;
  }());
  auto* h = sorvan_hash_join(&left, &right, "id", "id");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->schema->column_names, (std::vector<std::string>{"id", "name", "id", "v"}));
  ASSERT_EQ(h->blocks.size(), 1u);
  const auto& b = h->blocks[0];
  EXPECT_EQ(i64_values(b.columns[0]), (std::vector<int64_t>{1, 2, 2, 2}));
  EXPECT_EQ(text_values(b.columns[1]), (std::vector<std::string>{"one", "two", "two", "two"}));
  EXPECT_EQ(f64_values(b.columns[3]), (std::vector<double>{0.4, 0.1, 0.3, 0.5}));
  EXPECT_EQ(h->total_rows, 4u);
  sorvan_free_manager(h);
}

TEST(HashJoin, ExportErrorLine) {
  Frame a = frame_of_column("k", make_text_column({"a"}));
  Frame b = frame_of_column("k", make_i64_column(std::vector<int64_t>{1}));
  testing::internal::CaptureStderr();
  EXPECT_EQ(sorvan_hash_join(&a, &b, "k", "k"), nullptr);
  EXPECT_EQ(sorvan_hash_join(nullptr, &b, "k", "k"), nullptr);
  EXPECT_EQ(sorvan_hash_join(&a, &b, nullptr, "k"), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[NATIVE ERROR] Join failed: Join key mismatch: Utf8 vs Int64\n");
}
