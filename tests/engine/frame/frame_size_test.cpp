// What a frame holds (frame/frame_size.h): by size for budgets, by capacity
// with the records for the addon.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/frame/frame_size.h"
#include "test_util.h"

namespace sorvan::test {
namespace {

// Buffers by size: data, offsets and NULL flags; names once in the schema
// and once in every block.
TEST(FrameSize, BuffersAndEveryBlocksNames) {
  Column text = make_text_column({"ab", "", "cde"});
  text.validity.emplace(std::size_t{3}, uint8_t{1});
  EXPECT_EQ(column_bytes(text), 5u + 4 * 4 + 3);
  EXPECT_EQ(column_bytes(make_bool_column(std::vector<uint8_t>{1, 0})), 2u);
  Frame f = empty_frame();
  for (int k = 0; k < 3; ++k)
    ASSERT_TRUE(add_block(f, make_block({"id", "name"}, {make_i64_column(std::vector<int64_t>{1, 2, 3}),
                                                         make_text_column({"ab", "", "cde"})}))
                    .ok());
  EXPECT_EQ(frame_bytes(f), 4 * (2u + 4) + 3 * (24 + 5 + 16));
  // Allocated: at least the bytes held, and the records besides.
  for (const Block& b : f.blocks) {
    uint64_t held = 0;
    for (const Column& c : b.columns) held += column_bytes(c);
    EXPECT_GE(block_allocated_bytes(b), held + block_record_bytes(b.columns.size()));
  }
}

TEST(FrameSize, RowBytesByLayout) {
  struct Case {
    ColumnType t;
    bool flags;
    uint64_t bytes;
  };
  for (const Case& c : {Case{ColumnType::int64(), false, 8}, Case{ColumnType::float64(), true, 9},
                        Case{ColumnType::boolean(), false, 1}, Case{ColumnType::boolean(), true, 2},
                        Case{ColumnType::utf8(), false, 4}, Case{ColumnType::json(), true, 5},
                        Case{ColumnType::decimal(2), false, 8}, Case{ColumnType::date(), true, 9}})
    EXPECT_EQ(row_bytes(c.t, c.flags), c.bytes) << type_name(c.t);
}

}  // namespace
}  // namespace sorvan::test
