// The row-by-row column builder the database readers share, the frame of one
// block of its columns, and the small texts the SQL connectors share.
#include "engine/connectors/row_columns.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>

#include "engine/base/shared_store.h"
#include "engine/connectors/sql_names.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::test;

namespace {

}  // namespace

TEST(RowColumn, NullSlotsHoldTheTypesZeroAtItsWidth) {
  // A NULL first, then a value: the slot width per type decides where the
  // value lands, and the validity buffer made at the first row covers both.
  struct Case {
    ColumnType type;
    std::size_t width;
  };
  for (const Case& c : {Case{ColumnType::int64(), 8}, Case{ColumnType::float64(), 8}, Case{ColumnType::date(), 8},
                        Case{ColumnType::timestamp(), 8}, Case{ColumnType::boolean(), 1},
                        Case{ColumnType::utf8(), 0}, Case{ColumnType::json(), 0}}) {
    SCOPED_TRACE(type_name(c.type));
    RowColumn col(c.type);
    col.append_null();
    if (c.type.is_variable()) col.append_text("ab");
    else if (c.type.is_boolean()) col.append_bool(true);
    else if (c.type.tag == TypeTag::Float64) col.append_fixed(2.5);
    else col.append_fixed<int64_t>(-7);
    EXPECT_EQ(col.rows(), 2u);
    const Column out = col.finish();
    ASSERT_TRUE(out.check().ok()) << out.check().error();
    EXPECT_EQ(out.len, 2u);
    EXPECT_EQ(validity_of(out), (std::vector<uint8_t>{0, 1}));
    if (c.type.is_variable()) {
      EXPECT_EQ(out.text(0), "");
      EXPECT_EQ(out.text(1), "ab");
    } else {
      ASSERT_EQ(out.data.size(), 2 * c.width);
      for (std::size_t i = 0; i < c.width; ++i) EXPECT_EQ(out.data[i], 0) << "byte " << i << " of the NULL slot";
      if (c.type.is_boolean()) EXPECT_EQ(out.data[1], 1);
      else if (c.type.tag == TypeTag::Float64) EXPECT_EQ(out.value_at<double>(1), 2.5);
      else EXPECT_EQ(out.value_at<int64_t>(1), -7);
    }
  }
}

TEST(RowColumn, ValidityOnlyFromTheFirstNull) {
  RowColumn col(ColumnType::int64());
  col.append_fixed<int64_t>(1);
  col.append_optional(std::optional<int64_t>(2));
  Column clean = col.finish();
  EXPECT_FALSE(clean.validity) << "no validity buffer without NULLs";
  EXPECT_EQ(i64_values(clean), (std::vector<int64_t>{1, 2}));

  // Earlier rows become valid when the buffer appears; a value marked
  // invalid keeps its slot value but is NULL.
  col.append_fixed<int64_t>(3);
  col.append_fixed<int64_t>(4);
  col.append_optional(std::optional<int64_t>());
  col.append_fixed<int64_t>(9, false);
  col.append_fixed<int64_t>(5);
  const Column out = col.finish();
  ASSERT_TRUE(out.check().ok());
  EXPECT_EQ(validity_of(out), (std::vector<uint8_t>{1, 1, 0, 0, 1}));
  EXPECT_EQ(i64_values(out), (std::vector<int64_t>{3, 4, 0, 9, 5}));

  RowColumn flags(ColumnType::boolean());
  flags.append_bool(true);
  flags.append_bool(false, false);
  const Column b = flags.finish();
  EXPECT_EQ(std::vector<uint8_t>(b.data.begin(), b.data.end()), (std::vector<uint8_t>{1, 0}));
  EXPECT_EQ(validity_of(b), (std::vector<uint8_t>{1, 0}));
}

TEST(RowColumn, FinishLeavesAnEmptyBuilderOfTheSameType) {
  RowColumn col(ColumnType::utf8());
  col.append_text("x");
  col.append_null();
  (void)col.finish();
  EXPECT_EQ(col.rows(), 0u);
  EXPECT_EQ(col.type(), ColumnType::utf8());
  const Column empty = col.finish();
  EXPECT_TRUE(empty.check().ok()) << "an empty text column still has its first offset";
  EXPECT_EQ(empty.len, 0u);
  EXPECT_FALSE(empty.validity);
  col.append_text("yz");
  const Column again = col.finish();
  ASSERT_TRUE(again.check().ok());
  EXPECT_EQ(text_values(again), (std::vector<std::string>{"yz"}));
  EXPECT_FALSE(again.validity) << "the NULL of the first column does not carry over";
}

TEST(RowColumn, TextWrittenStraightIntoTheData) {
  RowColumn col(ColumnType::utf8());
  append_bytes(col.data(), "he");
  append_bytes(col.data(), "llo");
  col.end_text();
  col.end_text();  // a cell of no bytes
  col.append_text("!");
  const Column out = col.finish();
  ASSERT_TRUE(out.check().ok());
  EXPECT_EQ(text_values(out), (std::vector<std::string>{"hello", "", "!"}));
  EXPECT_FALSE(out.validity);
}

TEST(RowColumn, OneBlockFrame) {
  RowColumn a(ColumnType::int64()), b(ColumnType::utf8());
  a.append_fixed<int64_t>(1);
  a.append_null();
  b.append_text("p");
  b.append_text("q");
  std::vector<Column> cols;
  cols.push_back(a.finish());
  cols.push_back(b.finish());
  auto f = one_block_frame({"a", "b"}, std::move(cols), 2);
  ASSERT_TRUE(f.ok()) << f.error();
  EXPECT_EQ(f->total_rows, 2u);
  ASSERT_EQ(f->blocks.size(), 1u);
  EXPECT_EQ(f->schema->column_names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(f->schema->column_types, (std::vector<ColumnType>{ColumnType::int64(), ColumnType::utf8()}));
  drop_manager(*f);

  // Names and columns that do not agree are an error, not a frame.
  std::vector<Column> one;
  one.push_back(RowColumn(ColumnType::int64()).finish());
  EXPECT_FALSE(one_block_frame({"a", "b"}, std::move(one), 0).ok());
}

TEST(SqlTexts, DoubleQuotedAndOneLine) {
  struct Quoted {
    const char* in;
    const char* want;
  };
  for (const Quoted& c : {Quoted{"", "\"\""}, Quoted{"plain", "\"plain\""}, Quoted{"a\"b", "\"a\"\"b\""},
                          Quoted{"\"\"", "\"\"\"\"\"\""}, Quoted{"x\"", "\"x\"\"\""}, Quoted{"NULL", "\"NULL\""}}) {
    std::string out = "<";
    append_double_quoted(out, c.in);
    EXPECT_EQ(out, std::string("<") + c.want) << c.in;
  }
  struct Line {
    const char* in;
    const char* want;
  };
  for (const Line& c : {Line{"", ""}, Line{"  \n\t", ""}, Line{"ERROR:  relation \"t\"\nLINE 1: x\n", "ERROR: relation \"t\" LINE 1: x"},
                        Line{"\r\n lead and trail \r\n", "lead and trail"}, Line{"a\t\tb", "a b"}})
    EXPECT_EQ(one_line(c.in), c.want) << c.in;
}

TEST(RowColumns, ResultBudgetStopsAResultPastItsCap) {
  RowColumn text(ColumnType::utf8()), num(ColumnType::int64());
  const ResultBudget budget(4096);
  uint64_t rows = 0;
  Status st = ok_status();
  while (st.ok() && rows < 100000) {
    text.append_text("0123456789");
    num.append_fixed<int64_t>(7, rows % 3 != 0);
    ++rows;
    if (ResultBudget::due(rows)) st = budget.check(text.bytes() + num.bytes(), rows);
  }
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(rows, ResultBudget::kCheckRows);
  EXPECT_EQ(st.error(), "the result outgrew the memory budget of 4096 bytes after 1024 rows");
  // 10 bytes and a 4-byte offset a text row, 8 bytes and a NULL flag a number.
  EXPECT_EQ(text.bytes(), 1024u * 14 + 4);
  EXPECT_EQ(num.bytes(), 1024u * 9);
  EXPECT_TRUE(ResultBudget(0).check(UINT64_MAX, 1).ok());  // no cap
}

TEST(RowColumns, ReservedRowsAllocateNothingMore) {
  // Each row is reserved, then appended: the append finds its room (no
  // buffer grows behind the memory's back), the memory holds what the
  // column allocated, and the values are those appended. Rows run
  // past several growths, with the first NULL late (the validity buffer
  // made for the rows before it) and texts of every size.
  struct Case {
    ColumnType type;
    uint64_t first_null;  // row of the first NULL; every 7th after it
  };
  for (const Case& c : {Case{ColumnType::int64(), 300}, Case{ColumnType::float64(), 0},
                        Case{ColumnType::boolean(), 1000}, Case{ColumnType::utf8(), 129},
                        Case{ColumnType::json(), 5000}}) {
    SCOPED_TRACE(type_name(c.type));
    ResultMemory memory{ResultBudget(0)};
    RowColumn col(c.type);
    memory.hold(col.reserved());
    for (uint64_t r = 0; r < 3000; ++r) {
      const bool null = r >= c.first_null && (r - c.first_null) % 7 == 0;
      const std::string text(r % 300, 'a' + static_cast<char>(r % 26));
      ASSERT_TRUE(col.reserve_row(memory, null, text.size()).ok());
      const uint64_t reserved = col.reserved();
      // Charged: the buffers, and those they replaced (less again, as
      // buffers double).
      ASSERT_GE(memory.held(), reserved) << r;
      ASSERT_LE(memory.held(), 2 * reserved) << r;
      if (null) col.append_null();
      else if (c.type.is_variable()) col.append_text(text);
      else if (c.type.is_boolean()) col.append_bool(r % 2 == 1);
      else col.append_fixed<int64_t>(static_cast<int64_t>(r));
      ASSERT_EQ(col.reserved(), reserved) << r;
    }
    const Column out = col.finish();
    ASSERT_TRUE(out.check().ok()) << out.check().error();
    for (uint64_t r = 0; r < 3000; r += 97) {
      const bool null = r >= c.first_null && (r - c.first_null) % 7 == 0;
      EXPECT_EQ(out.is_valid(r), !null) << r;
      if (null) continue;
      if (c.type.is_variable()) {
        EXPECT_EQ(out.text(r), std::string(r % 300, 'a' + static_cast<char>(r % 26))) << r;
      } else if (c.type.is_boolean()) {
        EXPECT_EQ(out.data[r], r % 2) << r;
      } else {
        EXPECT_EQ(out.value_at<int64_t>(r), static_cast<int64_t>(r)) << r;
      }
    }
  }
}

TEST(RowColumns, AGrowthPastTheCapIsRefusedUnchanged) {
  // A reservation that would pass the cap (the new buffer on top of the one
  // it replaces) is refused and leaves the column as it was; one that fits
  // is taken.
  ResultMemory memory{ResultBudget(1000)};
  RowColumn col(ColumnType::utf8());
  memory.hold(col.reserved());  // the first offset's buffer
  const uint64_t start = col.reserved();
  memory.at_row(0);
  const auto refused = col.reserve_row(memory, false, 1000 - start + 1);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "the result outgrew the memory budget of 1000 bytes after 0 rows");
  EXPECT_EQ(col.reserved(), start);
  EXPECT_EQ(memory.held(), start);
  ASSERT_TRUE(col.reserve_row(memory, false, 1000 - start).ok());
  EXPECT_EQ(memory.held(), 1000u);
  col.append_text(std::string(1000 - start, 'x'));
  EXPECT_EQ(col.reserved(), 1000u);
}

namespace {

// What a finished column's buffers hold.
uint64_t bytes_of(const Column& c) {
  return c.data.size() + (c.offsets ? c.offsets->size() * 4 : 0) + (c.validity ? c.validity->size() : 0);
}

}  // namespace

TEST(RowColumns, BlocksHoldTheirValuesAndOneBlockOfGrowth) {
  // A result built as blocks, the way the MySQL reader builds it: a block
  // ends before a growth would carry the builders' buffers, with those they
  // replaced, past the block size; its columns are packed into one store and
  // the builders take their buffers back. What is charged never falls below
  // what the stores and the builders have allocated, nor rises above that by
  // more than one block's size (the buffers the builders replaced, which
  // they replace in the first blocks only), so the rows run until the budget
  // refuses one with most of the cap in values; every value stays in its row.
  constexpr uint64_t kCap = 2 << 20;
  ResultMemory memory{ResultBudget(kCap)};
  RowColumn num(ColumnType::int64()), text(ColumnType::utf8());
  memory.hold(num.reserved() + text.reserved());
  auto null_at = [](uint64_t r) { return r % 7 == 3; };
  auto text_of = [](uint64_t r) { return std::string(r % 41, static_cast<char>('a' + r % 26)); };
  std::vector<std::vector<Column>> blocks;
  uint64_t rows = 0, block_rows = 0, kept = 0, values = 0;
  Status st = ok_status();
  for (;; ++rows) {
    memory.at_row(rows);
    const bool null = null_at(rows);
    const std::string t = text_of(rows);
    if (block_rows != 0 && memory.block_full(num.growth(null) + text.growth(false, t.size()))) {
      std::vector<Column> cols;
      cols.push_back(num.finish());
      cols.push_back(text.finish());
      std::vector<Column> spent = pack_block(cols, memory);
      if (spent.size() == 2) {
        num.recycle(std::move(spent[0]));
        text.recycle(std::move(spent[1]));
      }
      memory.end_block(num.footprint() + text.footprint());
      const SharedStore* store = cols[0].data.store();
      if (store) kept += allocator_footprint(SharedStore::kHeader + store->size());
      values += bytes_of(cols[0]) + bytes_of(cols[1]);
      blocks.push_back(std::move(cols));
      block_rows = 0;
    }
    st = num.reserve_row(memory, null);
    if (st.ok()) st = text.reserve_row(memory, false, t.size());
    if (!st.ok()) break;
    if (null) num.append_null();
    else num.append_fixed<int64_t>(static_cast<int64_t>(rows));
    text.append_text(t);
    ++block_rows;
    const uint64_t live = num.reserved() + text.reserved();
    ASSERT_GE(memory.held(), kept + live) << rows;
    ASSERT_LE(memory.held(), kept + live + memory.block_limit()) << rows;
  }
  EXPECT_EQ(st.error(), "the result outgrew the memory budget of 2097152 bytes after " + std::to_string(rows) + " rows");
  EXPECT_GT(blocks.size(), 3u);
  EXPECT_GE(values + num.bytes() + text.bytes(), kCap * 3 / 4);

  uint64_t r = 0;
  for (const std::vector<Column>& b : blocks) {
    const Column &n = b[0], &t = b[1];
    // One store holds the block, its buffers as long as their values (but
    // for the last block, finished too near the cap for its store).
    for (const Column& c : b) {
      ASSERT_TRUE(c.check().ok()) << c.check().error();
      if (&b == &blocks.back()) continue;
      EXPECT_NE(c.data.store(), nullptr);
      EXPECT_EQ(c.data.store(), n.data.store());
      EXPECT_EQ(c.data.capacity(), c.data.size());
    }
    ASSERT_EQ(n.len, t.len);
    for (uint64_t k = 0; k < n.len; ++k, ++r) {
      ASSERT_EQ(n.is_valid(k), !null_at(r)) << r;
      ASSERT_EQ(n.value_at<int64_t>(k), null_at(r) ? 0 : static_cast<int64_t>(r)) << r;
      ASSERT_EQ(t.text(k), text_of(r)) << r;
    }
  }
}

TEST(RowColumns, BuildersKeepTheirBuffersFromBlockToBlock) {
  // Three blocks of 100 texts of 10 bytes, a NULL in the first and the third:
  // the builder's buffers grow in the first block only, and each block is
  // copied out of the same buffers, which the builder takes back. The block
  // without a NULL carries no flags though the builder keeps its flag buffer.
  // What is charged grows by the blocks' stores alone after the first.
  ResultMemory memory{ResultBudget(0)};
  RowColumn col(ColumnType::utf8());
  memory.hold(col.reserved());
  const uint8_t* first_data = nullptr;
  uint64_t kept = 0, builders = 0;
  for (int b = 0; b < 3; ++b) {
    SCOPED_TRACE(b);
    const bool has_null = b != 1;
    for (int r = 0; r < 100; ++r) {
      const bool null = has_null && r == 5;
      ASSERT_TRUE(col.reserve_row(memory, null, 10).ok());
      if (null) col.append_null();
      else col.append_text(std::string(10, static_cast<char>('a' + b)));
    }
    std::vector<Column> cols;
    cols.push_back(col.finish());
    std::vector<Column> spent = pack_block(cols, memory);
    ASSERT_EQ(spent.size(), 1u);
    const uint8_t* data = spent[0].data.data();
    const std::size_t capacity = spent[0].data.capacity();
    col.recycle(std::move(spent[0]));
    memory.end_block(col.footprint());
    EXPECT_EQ(col.rows(), 0u);
    EXPECT_EQ(col.reserved(), capacity + 128 * 4 + 128);  // data, offsets, flags
    if (b == 0) first_data = data;
    else EXPECT_EQ(data, first_data);

    const Column& out = cols[0];
    ASSERT_TRUE(out.check().ok()) << out.check().error();
    ASSERT_NE(out.data.store(), nullptr);
    EXPECT_EQ(out.validity.has_value(), has_null);
    for (uint64_t r = 0; r < 100; ++r) {
      const bool null = has_null && r == 5;
      EXPECT_EQ(out.is_valid(r), !null) << r;
      EXPECT_EQ(out.text(r), null ? "" : std::string(10, static_cast<char>('a' + b))) << r;
    }
    kept += allocator_footprint(SharedStore::kHeader + out.data.store()->size());
    if (b == 0) builders = memory.held() - kept;
    else EXPECT_EQ(memory.held() - kept, builders);
  }
}

TEST(RowColumns, APackedBlockIsChargedOnTopOfTheMemoryItFreed) {
  // 600 eight-byte values with a NULL every tenth row grow their buffers
  // through 64, 128 ... 8192 bytes of data (16320 in all) and 64 ... 1024 of
  // flags (1984). Packed, the block is one store of 4800 + 640 bytes (each
  // slice rounded to 64), charged on top of what the block took: the
  // buffers the builder takes back and those they replaced, which the
  // allocator keeps. Where the store does not fit the
  // cap, the buffers are kept as they are and no longer counted among the
  // memory freed for reuse.
  constexpr uint64_t kGrown = 16320 + 1984, kStore = SharedStore::kHeader + 4800 + 640;
  struct Case {
    uint64_t cap;
    bool packed;
    uint64_t held;  // after the block ends
  };
  for (const Case& c : {Case{0, true, kStore + kGrown}, Case{kGrown + 1000, false, kGrown}}) {
    SCOPED_TRACE(c.cap);
    ResultMemory memory{ResultBudget(c.cap)};
    RowColumn col(ColumnType::int64());
    for (int64_t r = 0; r < 600; ++r) {
      ASSERT_TRUE(col.reserve_row(memory, r % 10 == 0).ok());
      col.append_fixed<int64_t>(r, r % 10 != 0);
    }
    ASSERT_EQ(memory.held(), kGrown);
    std::vector<Column> cols;
    cols.push_back(col.finish());
    pack_block(cols, memory);
    memory.end_block(col.reserved());
    EXPECT_EQ(memory.held(), c.held);
    const Column& out = cols[0];
    EXPECT_EQ(out.data.store() != nullptr, c.packed);
    EXPECT_EQ(out.validity->store(), out.data.store());
    EXPECT_EQ(out.data.capacity(), c.packed ? 4800u : 8192u);
    ASSERT_TRUE(out.check().ok()) << out.check().error();
    ASSERT_EQ(out.len, 600u);
    for (int64_t r = 0; r < 600; ++r) {
      EXPECT_EQ(out.is_valid(static_cast<uint64_t>(r)), r % 10 != 0) << r;
      EXPECT_EQ(out.value_at<int64_t>(static_cast<uint64_t>(r)), r) << r;
    }
  }
}

TEST(RowColumns, WhatTheAllocatorTakes) {
  // Small allocations as they are, medium ones in 64 KiB slices, from 2 MiB
  // on whole 2 MiB pages after a 64 KiB header.
  const std::pair<uint64_t, uint64_t> cases[] = {
      {0, 0},
      {100, 100},
      {128 << 10, 128 << 10},
      {(128 << 10) + 1, 192 << 10},
      {(2 << 20) - 1, 2 << 20},
      {2 << 20, 4 << 20},
      {(6 << 20) - (64 << 10), 6 << 20},
      {(6 << 20) - (64 << 10) + 1, 8 << 20},
      {kLargeBlockBytes, kLargeBlockBytes + (2 << 20)},
  };
  for (auto [bytes, want] : cases) EXPECT_EQ(allocator_footprint(bytes), want) << bytes;
}
