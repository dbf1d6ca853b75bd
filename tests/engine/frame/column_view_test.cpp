// The column view: pieces with their NULL flags, valid cells, name lookup
// and the double reading with flags.
#include <bit>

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

TEST(ColumnView, NameLookupExactOrExactThenAnyCase) {
  Frame f = two_blocks();
  EXPECT_EQ(find_column(*f.schema, "Value"), 0u);
  EXPECT_FALSE(find_column(*f.schema, "value").has_value());
  EXPECT_EQ(find_column(*f.schema, "vALUE", NameMatch::ExactThenAnyCase), 0u);
  EXPECT_FALSE(find_column(*f.schema, "Valu", NameMatch::ExactThenAnyCase).has_value());
  EXPECT_FALSE(column_pieces(f, "value").ok());
  // The exact name wins over an earlier column that matches without case; a
  // name without a type is no column.
  Schema s;
  s.column_names = {"NAME", "name", "Tail"};
  s.column_types = {ColumnType::int64(), ColumnType::int64()};
  EXPECT_EQ(find_column(s, "name", NameMatch::ExactThenAnyCase), 1u);
  EXPECT_EQ(find_column(s, "Name", NameMatch::ExactThenAnyCase), 0u);
  EXPECT_EQ(find_column(s, "name"), 1u);
  EXPECT_FALSE(find_column(s, "Tail", NameMatch::ExactThenAnyCase).has_value());
  // Where several names differ from it in case alone, the unique rule picks
  // none (the MySQL writer's match of a frame column to a table column).
  EXPECT_EQ(find_column(s, "name", NameMatch::ExactThenUniqueAnyCase), 1u);
  EXPECT_FALSE(find_column(s, "Name", NameMatch::ExactThenUniqueAnyCase).has_value());
  s.column_names = {"NAME", "id"};
  EXPECT_EQ(find_column(s, "Name", NameMatch::ExactThenUniqueAnyCase), 0u);
}

TEST(ColumnView, DoublesWithFlags) {
  Frame f = two_blocks();
  for (F64Rows rows : {F64Rows::Held, F64Rows::Frame}) {
    auto r = column_f64_at(f, 0, rows, false, true);
    ASSERT_TRUE(r.ok());
    const F64Values& v = *r;
    ASSERT_EQ(v.size, 5u);
    EXPECT_EQ(std::vector<double>(v.ptr, v.ptr + 5), (std::vector<double>{1, 9, 3, 4, 5}));
    ASSERT_TRUE(v.has_nulls());
    EXPECT_EQ(std::vector<uint8_t>(v.validity.begin(), v.validity.end()), (std::vector<uint8_t>{1, 0, 1, 1, 1}));
    EXPECT_FALSE(column_f64_at(f, 0, rows, false, false)->has_nulls());
  }
  auto valid = valid_values_f64(f, "Value");
  ASSERT_TRUE(valid.ok());
  EXPECT_EQ(std::vector<double>(valid->begin(), valid->end()), (std::vector<double>{1, 3, 4, 5}));
}

namespace {

Column typed(std::vector<int64_t> v, ColumnType t) {
  Column c = make_i64_column(v);
  c.dtype = t;
  return c;
}

}  // namespace

// Decimal reads as its value in every reading; the types without a numeric
// reading are refused with one line naming the column and its type, never
// read as zeros.
TEST(ColumnView, DoublesOfEveryType) {
  std::vector<Column> cols;
  cols.push_back(typed({1999, -5, 0}, ColumnType::decimal(2)));
  cols.push_back(typed({19000, 19001, 19002}, ColumnType::date()));
  cols.push_back(typed({1, 2, 3}, ColumnType::timestamp()));
  cols.push_back(make_bool_column(std::vector<uint8_t>{1, 0, 1}));
  cols.push_back(make_text_column({"1", "2", "3"}));
  cols.push_back(make_text_column({"1", "2", "3"}, ColumnType::json()));
  cols.push_back(typed({7, 8, 9}, ColumnType::decimal(0)));
  cols[0].validity.emplace(ByteBuffer{1, 1, 0});
  Frame f = frame_of({"price", "day", "at", "paid", "name", "doc", "whole"}, std::move(cols));
  for (F64Rows rows : {F64Rows::Held, F64Rows::Frame}) {
    auto price = column_f64_at(f, 0, rows, true, true);
    ASSERT_TRUE(price.ok()) << price.error();
    EXPECT_EQ(std::vector<double>(price->ptr, price->ptr + 2), (std::vector<double>{19.99, -0.05}));
    EXPECT_EQ(std::vector<uint8_t>(price->validity.begin(), price->validity.end()), (std::vector<uint8_t>{1, 1, 0}));
    auto whole = column_f64_at(f, 6, rows, true);
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(std::vector<double>(whole->ptr, whole->ptr + 3), (std::vector<double>{7, 8, 9}));
  }
  auto valid = valid_values_f64(f, "price");
  ASSERT_TRUE(valid.ok());
  EXPECT_EQ(std::vector<double>(valid->begin(), valid->end()), (std::vector<double>{19.99, -0.05}));
  const std::pair<const char*, const char*> refused[] = {
      {"day", "Column 'day' is Date; a numeric column is required"},
      {"at", "Column 'at' is Timestamp; a numeric column is required"},
      {"paid", "Column 'paid' is Boolean; a numeric column is required"},
      {"name", "Column 'name' is Utf8; a numeric column is required"},
      {"doc", "Column 'doc' is Json; a numeric column is required"},
  };
  for (const auto& [name, line] : refused) {
    const std::size_t i = *find_column(*f.schema, name);
    for (F64Rows rows : {F64Rows::Held, F64Rows::Frame}) {
      auto r = column_f64_at(f, i, rows, true, true);
      ASSERT_FALSE(r.ok()) << name;
      EXPECT_EQ(r.error(), line);
      EXPECT_EQ(r.error_kind(), ErrorKind::Type);
    }
    EXPECT_EQ(column_as_f64(f, name).error(), line);
    EXPECT_EQ(valid_values_f64(f, name).error(), line);
  }
}

// In frame rows, the rows of a block that lacks the column read as NULL.
TEST(ColumnView, FrameRowsNoBlockSuppliesAreNull) {
  Frame f = two_blocks();
  f.blocks[1].columns.clear();  // the second block lost its column
  auto r = column_f64_at(f, 0, F64Rows::Frame, true, true);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size, 5u);
  EXPECT_EQ(std::vector<double>(r->ptr, r->ptr + 5), (std::vector<double>{1, 9, 3, 0, 0}));
  EXPECT_EQ(std::vector<uint8_t>(r->validity.begin(), r->validity.end()), (std::vector<uint8_t>{1, 0, 1, 0, 0}));
}

// ---- in-place row view over equal blocks --------------------------------------

namespace {

enum class Kind { I64, F64, Bool, Text };

// A frame of one column cut into blocks of the given sizes; every third row
// is NULL when `nulls` is set (flags in every block but the second).
Frame blocks_of(Kind kind, const std::vector<uint64_t>& sizes, bool nulls) {
  Frame f;
  uint64_t row = 0;
  for (std::size_t k = 0; k < sizes.size(); ++k) {
    std::vector<int64_t> iv;
    std::vector<double> dv;
    std::vector<uint8_t> bv;
    std::vector<std::string> tv;
    ByteBuffer flags;
    for (uint64_t i = 0; i < sizes[k]; ++i, ++row) {
      iv.push_back(static_cast<int64_t>(row * 7919 % 1000) - 500);
      dv.push_back(row % 5 == 0 ? -0.0 : static_cast<double>(row) / 4);
      bv.push_back(row % 3 == 1);
      tv.push_back(row % 4 == 0 ? std::string() : "key_" + std::to_string(row % 37) + std::string(row % 23, 'z'));
      flags.push_back(row % 3 != 0);
    }
    std::vector<Column> cols;
    switch (kind) {
      case Kind::I64: cols.push_back(make_i64_column(iv)); break;
      case Kind::F64: cols.push_back(make_f64_column(dv)); break;
      case Kind::Bool: cols.push_back(make_bool_column(bv)); break;
      case Kind::Text: cols.push_back(make_text_column(tv)); break;
    }
    if (nulls && k != 1) cols[0].validity.emplace(std::move(flags));
    EXPECT_TRUE(add_block(f, make_block({"c"}, std::move(cols))).ok());
  }
  return f;
}

// Every accessor of the two views gives the same answer on every row (and
// just past the end).
void expect_same_rows(const FlatColumn& a, const FlatColumn& b) {
  ASSERT_EQ(a.len(), b.len());
  ASSERT_EQ(a.has_validity(), b.has_validity());
  for (uint64_t r = 0; r < a.len() + 2; ++r) {
    ASSERT_EQ(a.valid(r), b.valid(r)) << "row " << r;
    switch (a.dtype().tag) {
      case TypeTag::Utf8: ASSERT_EQ(a.text(r), b.text(r)) << "row " << r; break;
      case TypeTag::Boolean: ASSERT_EQ(a.byte(r), b.byte(r)) << "row " << r; break;
      default:
        ASSERT_EQ(a.i64(r), b.i64(r)) << "row " << r;
        ASSERT_EQ(std::bit_cast<uint64_t>(a.f64(r)), std::bit_cast<uint64_t>(b.f64(r))) << "row " << r;
    }
  }
}

}  // namespace

TEST(ColumnView, InPlaceViewReadsEveryRowAsTheCopy) {
  struct Case {
    const char* what;
    std::vector<uint64_t> sizes;
    bool segmented;  // read where it lies (else copied as of() does)
  };
  const Case cases[] = {
      {"equal blocks, short last", {64, 64, 64, 5}, true},
      {"equal blocks, full last", {128, 128}, true},
      {"one row in the last block", {64, 1}, true},
      {"one block", {100}, false},
      {"blocks not a power of two", {96, 96, 10}, false},
      {"a middle block shorter", {64, 32, 64}, false},
      {"last block longer", {64, 128}, false},
      {"blocks below the smallest stride", {32, 32, 32}, false},
  };
  for (const Case& c : cases) {
    for (Kind kind : {Kind::I64, Kind::F64, Kind::Bool, Kind::Text}) {
      for (bool nulls : {false, true}) {
        SCOPED_TRACE(::testing::Message() << c.what << " kind " << static_cast<int>(kind) << " nulls " << nulls);
        const Frame f = blocks_of(kind, c.sizes, nulls);
        const FlatColumn copy = FlatColumn::of(f, 0);
        const FlatColumn view = FlatColumn::in_place(f, 0);
        EXPECT_EQ(view.segmented(), c.segmented);
        if (view.segmented()) { EXPECT_EQ(view.raw(), nullptr); }
        expect_same_rows(copy, view);
      }
    }
  }
}

TEST(ColumnView, InPlaceViewFallsBackOnDamagedBlocks) {
  // Each damage makes the copy drop or shorten rows; the view must agree.
  struct Case {
    const char* what;
    Kind kind;
    void (*damage)(Column&);
  };
  const Case cases[] = {
      {"text offsets past the bytes", Kind::Text, [](Column& c) { (*c.offsets)[c.offsets->size() - 1] = 1u << 30; }},
      {"text offsets falling", Kind::Text, [](Column& c) { (*c.offsets)[c.offsets->size() - 1] = 0; (*c.offsets)[0] = 9; }},
      {"text offsets missing", Kind::Text, [](Column& c) { c.offsets->resize(3); }},
      {"fixed bytes short", Kind::I64, [](Column& c) { c.data.resize(c.data.size() - 8); }},
      {"text offset inside the block out of order", Kind::Text, [](Column& c) { (*c.offsets)[5] = (*c.offsets)[40] + 3; }},
      {"text offset inside the block past its bytes", Kind::Text,
       [](Column& c) { (*c.offsets)[5] = (*c.offsets)[c.offsets->size() - 1] + 1000; }},
      {"NULL flags short", Kind::F64, [](Column& c) { c.validity->resize(10); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Frame f = blocks_of(c.kind, {64, 64, 64}, true);
    c.damage(f.blocks[2].columns[0]);
    expect_same_rows(FlatColumn::of(f, 0), FlatColumn::in_place(f, 0));
  }
}

TEST(ColumnView, PiecesOfManyBlocksSkipTheEmptyOnesInBlockOrder) {
  // More blocks than one task reads: every fifth block lacks the column's
  // data (shorter data than rows), every seventh has NULL flags, every
  // eleventh is empty. Each piece must keep its block, its frame row and its
  // place among the elements.
  Frame f;
  struct Want {
    std::size_t block;
    uint64_t count, row;
    bool flags;
  };
  std::vector<Want> want;
  uint64_t row = 0;
  for (std::size_t b = 0; b < 1500; ++b) {
    const uint64_t rows = b % 11 == 0 ? 0 : 1 + b % 13;
    std::vector<int64_t> v(rows, static_cast<int64_t>(b));
    Column c = make_i64_column(v);
    uint64_t held = rows;
    if (b % 5 == 0 && rows) {
      c.data.resize(8 * (rows / 2));  // only the first half of the rows
      held = rows / 2;
    }
    if (b % 7 == 0) c.validity.emplace(ByteBuffer(rows, 1));
    Block blk;
    blk.rows = rows;
    blk.column_names = {"v"};
    blk.columns.push_back(std::move(c));
    f.blocks.push_back(std::move(blk));
    if (held) want.push_back({b, held, row, b % 7 == 0});
    row += rows;
  }
  f.total_rows = row;
  auto s = std::make_shared<Schema>();
  s->column_names = {"v"};
  s->column_types = {ColumnType::int64()};
  f.schema = s;
  ColumnPieces c = column_pieces_at(f, 0);
  ASSERT_EQ(c.pieces.size(), want.size());
  uint64_t start = 0;
  bool any_flags = false;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& p = c.pieces[i];
    ASSERT_EQ(p.block, want[i].block) << i;
    EXPECT_EQ(p.count, want[i].count) << i;
    EXPECT_EQ(p.row, want[i].row) << i;
    EXPECT_EQ(p.start, start) << i;
    EXPECT_EQ(p.data, f.blocks[p.block].columns[0].data.data()) << i;
    EXPECT_EQ(p.valid != nullptr, want[i].flags) << i;
    start += p.count;
    any_flags = any_flags || want[i].flags;
  }
  EXPECT_EQ(c.elements, start);
  EXPECT_EQ(c.nullable, any_flags);
}
