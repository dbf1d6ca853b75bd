// The column view: pieces with their NULL flags, valid cells, name lookup
// and the double reading with flags.
#include <gtest/gtest.h>

#include "engine/frame/column_view.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::test;

namespace {

// Blocks [1, NULL(9), 3] and [4, 5]: flags only in the first.
Frame two_blocks() {
  Frame f;
  std::vector<Column> a;
  a.push_back(make_i64_column(std::vector<int64_t>{1, 9, 3}));
  a[0].validity.emplace(ByteBuffer{1, 0, 1});
  EXPECT_TRUE(add_block(f, make_block({"Value"}, std::move(a))).ok());
  std::vector<Column> b;
  b.push_back(make_i64_column(std::vector<int64_t>{4, 5}));
  EXPECT_TRUE(add_block(f, make_block({"Value"}, std::move(b))).ok());
  return f;
}

}  // namespace

TEST(ColumnView, PiecesCarryFlagsAndValidPiecesDropNulls) {
  Frame f = two_blocks();
  ColumnPieces c = column_pieces_at(f, 0);
  ASSERT_EQ(c.pieces.size(), 2u);
  EXPECT_TRUE(c.nullable);
  EXPECT_NE(c.pieces[0].valid, nullptr);
  EXPECT_EQ(c.pieces[1].valid, nullptr);
  ByteBuffer storage;
  ColumnPieces v = valid_pieces(c, storage);
  ASSERT_EQ(v.elements, 4u);
  EXPECT_FALSE(v.nullable);
  const int64_t* x = reinterpret_cast<const int64_t*>(v.pieces[0].data);
  EXPECT_EQ(std::vector<int64_t>(x, x + 4), (std::vector<int64_t>{1, 3, 4, 5}));
  EXPECT_EQ(valid_cell_count(f, 0), 4u);
}

TEST(ColumnView, NameLookupExactOrIgnoringCase) {
  Frame f = two_blocks();
  EXPECT_EQ(find_column(*f.schema, "Value"), 0u);
  EXPECT_FALSE(find_column(*f.schema, "value").has_value());
  EXPECT_EQ(find_column(*f.schema, "vALUE", true), 0u);
  EXPECT_FALSE(find_column(*f.schema, "Valu", true).has_value());
  EXPECT_FALSE(column_pieces(f, "value").ok());
}

TEST(ColumnView, DoublesWithFlags) {
  Frame f = two_blocks();
  for (F64Rows rows : {F64Rows::Held, F64Rows::Frame}) {
    F64Values v = column_f64_at(f, 0, rows, false, true);
    ASSERT_EQ(v.size, 5u);
    EXPECT_EQ(std::vector<double>(v.ptr, v.ptr + 5), (std::vector<double>{1, 9, 3, 4, 5}));
    ASSERT_TRUE(v.has_nulls());
    EXPECT_EQ(std::vector<uint8_t>(v.validity.begin(), v.validity.end()), (std::vector<uint8_t>{1, 0, 1, 1, 1}));
    EXPECT_FALSE(column_f64_at(f, 0, rows, false, false).has_nulls());
  }
  auto valid = valid_values_f64(f, "Value");
  ASSERT_TRUE(valid.ok());
  EXPECT_EQ(std::vector<double>(valid->begin(), valid->end()), (std::vector<double>{1, 3, 4, 5}));
}
