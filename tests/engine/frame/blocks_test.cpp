/*
 * Tests the frame model's block operations. add_block takes its schema from the first block and
 * checks later blocks against it. The file also covers slicing whole frames and single blocks,
 * appending one block's rows to another, spreading a column from another frame over a target's
 * blocks, and merging all blocks into one. A last test covers calendar and decimal text at integer
 * extremes. Frames are built with the shared helpers, and several failure cases also check that
 * the frame keeps its rows, blocks or columns.
 */
#include "engine/frame/frame.h"
#include "engine/base/calendar.h"

#include "test_util.h"

using namespace sorvan;
using namespace sorvan::test;

TEST(FrameModel, EmptyFrameAdoptsFirstBlockThenChecks) {
  Frame f = empty_frame();
  EXPECT_TRUE(f.blocks.empty());
  EXPECT_EQ(f.total_rows, 0u);
  // The first block has nothing to be checked against, so its column names become the frame's
  // schema.
  ASSERT_TRUE(add_block(f, id_name_block({1, 2}, {"a", "b"})).ok());
  EXPECT_EQ(f.schema->column_names, (std::vector<std::string>{"id", "name"}));
  // This block matches the adopted schema; total_rows sums 2 + 1 = 3, and each add keeps its own
  // block rather than merging.
  ASSERT_TRUE(add_block(f, id_name_block({3}, {"c"})).ok());
  EXPECT_EQ(f.total_rows, 3u);
  EXPECT_EQ(f.blocks.size(), 2u);
}

TEST(FrameModel, SchemaMismatchTexts) {
  // Each case builds a block to add after the frame's id/name block and gives the exact error
  // expected; the texts show the column count is checked first, then names, then types (Utf8 for
  // name).
  struct Case {
    std::vector<std::string> names;
    std::vector<ColumnType> types;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"id"}, {ColumnType::int64()}, "Schema mismatch: expected 2 columns, got 1"},
      // Name and type both wrong at column 1: the name is reported.
      {{"id", "label"}, {ColumnType::int64(), ColumnType::float64()},
       "Schema mismatch at column 1: expected 'name', got 'label'"},
      {{"id", "name"}, {ColumnType::int64(), ColumnType::float64()},
       "Type mismatch for column name: expected Utf8, got Float64"},
  };
  for (const auto& c : cases) {
    // A fresh frame for each case, seeded with one valid row, so every rejected block meets the
    // same schema.
    Frame f;
    ASSERT_TRUE(add_block(f, id_name_block({1}, {"a"})).ok());
    Block b;
    for (std::size_t i = 0; i < c.names.size(); ++i) {
      b.column_names.push_back(c.names[i]);
      Column col(c.types[i]);
      // A variable-width column gets offsets holding only 0, meaning zero rows, so the block
      // differs only in its schema.
      if (c.types[i].is_variable()) col.offsets.emplace(Buffer<uint32_t>{0});
      b.columns.push_back(std::move(col));
    }
    auto st = add_block(f, std::move(b));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), c.message);
    // The failed add must leave the frame as seeded: 1 row in 1 block.
    EXPECT_EQ(f.total_rows, 1u);
    EXPECT_EQ(f.blocks.size(), 1u);
  }
}

TEST(FrameModel, DecimalScaleIsPartOfTheType) {
  Frame f;
  // The same raw value 100 is stored under two scales; only the scale in the type differs.
  int64_t v[] = {100};
  ASSERT_TRUE(add_block(f, make_block({"d"}, [&] {
                          std::vector<Column> c;
                          c.push_back(make_i64_column(v, ColumnType::decimal(3)));
                          return c;
                        }())).ok());
  std::vector<Column> c;
  c.push_back(make_i64_column(v, ColumnType::decimal(2)));
  // Storage is identical, yet Decimal(3) against Decimal(2) is refused, so the scale is part of
  // type equality.
  auto st = add_block(f, make_block({"d"}, std::move(c)));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Type mismatch for column d: expected Decimal(3), got Decimal(2)");
}

TEST(FrameModel, SliceFrameAcrossThreeBlocks) {
  Frame f;
  // Three blocks of 3, 2 and 3 rows hold frame rows 0–2, 3–4 and 5–7.
  ASSERT_TRUE(add_block(f, id_name_block({0, 1, 2}, {"a", "bb", "ccc"})).ok());
  ASSERT_TRUE(add_block(f, id_name_block({3, 4}, {"d", "ee"})).ok());
  ASSERT_TRUE(add_block(f, id_name_block({5, 6, 7}, {"f", "gg", "hhh"})).ok());

  // Start 2, count 4 covers rows 2..5: row 2 from the first block, rows 3–4 from the second and
  // row 5 from the third, giving three blocks and 4 rows.
  auto s = slice_frame(f, 2, 4);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->schema.get(), f.schema.get());  // shared schema
  ASSERT_EQ(s->blocks.size(), 3u);
  EXPECT_EQ(s->total_rows, 4u);
  EXPECT_EQ(i64_values(s->blocks[0].columns[0]), (std::vector<int64_t>{2}));
  EXPECT_EQ(i64_values(s->blocks[1].columns[0]), (std::vector<int64_t>{3, 4}));
  EXPECT_EQ(i64_values(s->blocks[2].columns[0]), (std::vector<int64_t>{5}));
  // The sliced "ccc" has its offsets rebased to begin at 0, so [0, 3].
  EXPECT_EQ(offsets_of(s->blocks[0].columns[1]), (std::vector<uint32_t>{0, 3}));
  EXPECT_EQ(text_values(s->blocks[2].columns[1]), (std::vector<std::string>{"f"}));

  // Start 8 equals total_rows: the result is an empty but ok frame that still shares the schema.
  auto past = slice_frame(f, 8, 5);
  ASSERT_TRUE(past.ok());
  EXPECT_TRUE(past->blocks.empty());
  EXPECT_EQ(past->schema.get(), f.schema.get());

  // A count past the end is cut off, so from row 6 only rows 6 and 7 remain.
  auto rest = slice_frame(f, 6, 100);
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(rest->total_rows, 2u);
}

TEST(FrameModel, SliceBlockUtf8OffsetsRebased) {
  // The name column's offsets are [0,1,3,3,6] for "a", "bc", "", "def".
  auto b = id_name_block({1, 2, 3, 4}, {"a", "bc", "", "def"});
  // Rows 1..3 take offsets 1,3,3,6, shifted down by 1 to [0,2,2,5]; the empty string keeps a
  // zero-length span.
  auto s = slice_block(b, 1, 3);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(offsets_of(s->columns[1]), (std::vector<uint32_t>{0, 2, 2, 5}));
  EXPECT_EQ(text_values(s->columns[1]), (std::vector<std::string>{"bc", "", "def"}));
  // Start 4 equals the block's row count, so the result is an ok empty block that still has both
  // columns.
  auto past = slice_block(b, 4, 1);
  ASSERT_TRUE(past.ok());
  EXPECT_EQ(past->rows, 0u);
  EXPECT_EQ(past->columns.size(), 2u);
}

TEST(FrameModel, SliceOfShortColumnIsAnErrorNotAGhost) {
  Block b;
  Column c(ColumnType::int64());
  c.len = 4;  // claims four rows but holds only one value
  int64_t one = 7;
  // Only eight bytes, one int64, are held, so slicing rows 0..3 must report an error.
  c.data.append(reinterpret_cast<const uint8_t*>(&one), 8);
  b.columns.push_back(std::move(c));
  b.column_names.push_back("x");
  b.rows = 4;
  EXPECT_FALSE(slice_block(b, 0, 4).ok());
  Column t(ColumnType::utf8());
  t.len = 1;
  b.columns[0] = std::move(t);  // variable width without offsets
  b.rows = 1;
  auto r = slice_block(b, 0, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Offsets missing for variable type");
}

TEST(FrameModel, AppendBlockValidityAndOffsets) {
  // The target's text offsets are [0,1,2]; the source's "cd" has [0,2].
  auto target = id_name_block({1, 2}, {"a", "b"});
  auto source = id_name_block({3}, {"cd"});
  // A flag of 0 makes the source's only id NULL, while the target has no validity buffer at all.
  source.columns[0].validity.emplace(Buffer<uint8_t>{0});
  ASSERT_TRUE(append_block(target, source).ok());
  EXPECT_EQ(target.rows, 3u);
  ASSERT_TRUE(target.columns[0].validity.has_value());
  // The target's missing flags are filled in as 1 for its two old rows before the source's 0 is
  // added.
  EXPECT_EQ(std::vector<uint8_t>(target.columns[0].validity->begin(), target.columns[0].validity->end()),
            (std::vector<uint8_t>{1, 1, 0}));
  // Neither side has flags on name, so none is created.
  EXPECT_FALSE(target.columns[1].validity.has_value());
  // The source's end offset 2 is shifted by the target's end 2, giving 4.
  EXPECT_EQ(offsets_of(target.columns[1]), (std::vector<uint32_t>{0, 1, 2, 4}));

  // An empty variable-width column without offsets gains [0] first.
  Block empty;
  empty.column_names = {"id", "name"};
  empty.columns = columns_for_types({ColumnType::int64(), ColumnType::utf8()});
  ASSERT_TRUE(append_block(empty, source).ok());
  // The appended offsets stay [0,2] because the empty column's base is 0.
  EXPECT_EQ(offsets_of(empty.columns[1]), (std::vector<uint32_t>{0, 2}));

  Block one;
  // A one-column block against the two-column source fails the column-count check, with a generic
  // message.
  one.columns.emplace_back(ColumnType::int64());
  auto st = append_block(one, source);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Schema mismatch in append_block");
}

TEST(FrameModel, AppendColumnFromFrameDistributesOverBlocks) {
  Frame target;
  ASSERT_TRUE(add_block(target, id_name_block({0, 1}, {"a", "b"})).ok());
  ASSERT_TRUE(add_block(target, id_name_block({2, 3, 4}, {"c", "d", "e"})).ok());
  // The target holds blocks of 2, 3 and 1 rows, 6 in all.
  ASSERT_TRUE(add_block(target, id_name_block({5}, {"f"})).ok());
  double vals[] = {0.5, 1.5, 2.5, 3.5, 4.5, 5.5};
  Frame source;
  {
    std::vector<Column> c;
    c.push_back(make_f64_column(vals));
    // The source is a single block of six doubles, matching the target's total.
    ASSERT_TRUE(add_block(source, make_block({"score"}, std::move(c))).ok());
  }
  // The one source block is cut along the target's block sizes 2, 3 and 1, and each target block
  // gains its piece as a third column.
  ASSERT_TRUE(append_column_from_frame(target, source, "score").ok());
  EXPECT_EQ(target.schema->column_names.back(), "score");
  EXPECT_EQ(f64_values(target.blocks[0].columns[2]), (std::vector<double>{0.5, 1.5}));
  EXPECT_EQ(f64_values(target.blocks[1].columns[2]), (std::vector<double>{2.5, 3.5, 4.5}));
  EXPECT_EQ(f64_values(target.blocks[2].columns[2]), (std::vector<double>{5.5}));
  // Each block's own column_names also gets the new name, not only the shared schema.
  EXPECT_EQ(target.blocks[2].column_names.back(), "score");
  // The source is untouched.
  EXPECT_EQ(source.blocks[0].columns[0].len, 6u);

  auto again = append_column_from_frame(target, source, "score");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "Column 'score' already exists.");

  Frame small;
  {
    std::vector<Column> c;
    c.push_back(make_f64_column(std::span<const double>(vals, 2)));
    ASSERT_TRUE(add_block(small, make_block({"x"}, std::move(c))).ok());
  }
  // Totals of 6 and 2 differ, so the call fails and the schema keeps its 3 columns.
  auto mismatch = append_column_from_frame(target, small, "x");
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error(), "Row count mismatch: Target has 6, Source has 2");
  EXPECT_EQ(target.schema->column_names.size(), 3u);

  // Three source blocks against a target of two: fragmentation error, nothing changed.
  Frame t2;
  ASSERT_TRUE(add_block(t2, id_name_block({0, 1}, {"a", "b"})).ok());
  ASSERT_TRUE(add_block(t2, id_name_block({2}, {"c"})).ok());
  Frame s3;
  for (int i = 0; i < 3; ++i) {
    std::vector<Column> c;
    c.push_back(make_f64_column(std::span<const double>(vals, 1)));
    ASSERT_TRUE(add_block(s3, make_block({"x"}, std::move(c))).ok());
  }
  // Totals match (3 rows each), but three source blocks against two target blocks are refused,
  // whereas one source block was split above.
  auto frag = append_column_from_frame(t2, s3, "x");
  ASSERT_FALSE(frag.ok());
  EXPECT_EQ(frag.error(),
            "Block count mismatch (Fragmentation): Target 2, Source 3. Need re-chunking logic for N:M cases.");
}

TEST(FrameModel, MergeBlocksKeepsValidityAndText) {
  Frame f;
  ASSERT_TRUE(add_block(f, id_name_block({1}, {"x"})).ok());
  auto b2 = id_name_block({2}, {"yz"});
  b2.columns[1].validity.emplace(Buffer<uint8_t>{0});
  ASSERT_TRUE(add_block(f, std::move(b2)).ok());
  // The blocks are concatenated into one block; the first block had no flags, so its row reads
  // valid, and the second block's 0 flag carries over.
  auto m = merge_blocks(f);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->rows, 2u);
  EXPECT_EQ(text_values(m->columns[1]), (std::vector<std::string>{"x", "yz"}));
  EXPECT_TRUE(m->columns[1].is_valid(0));
  EXPECT_FALSE(m->columns[1].is_valid(1));
}

// Out-of-range values give nullopt instead of wrapping; by the expected texts, the bool argument
// selects the six-digit fraction.
TEST(CalendarText, ExtremesNeverOverflow) {
  EXPECT_EQ(format_timestamp(INT64_MIN, true), std::nullopt);
  EXPECT_EQ(format_timestamp(INT64_MAX, true), std::nullopt);
  // -1 is one microsecond before the epoch, and floor division places it at 23:59:59.999999 of the
  // previous day.
  EXPECT_EQ(format_timestamp(-1, true), std::optional<std::string>("1969-12-31 23:59:59.999999"));
  EXPECT_EQ(format_timestamp(1705314600000000, false), std::optional<std::string>("2024-01-15 10:30:00"));
  EXPECT_EQ(format_date(-1), std::optional<std::string>("1969-12-31"));
  EXPECT_EQ(format_date(INT64_MIN), std::nullopt);
  // INT64_MIN cannot be negated in int64, yet all 19 digits appear, with scale 2 putting the point
  // two digits from the right.
  EXPECT_EQ(format_decimal(INT64_MIN, 2), "-92233720368547758.08");
  // -5 at scale 2 is padded to -0.05, keeping the sign when the integer part is zero.
  EXPECT_EQ(format_decimal(-5, 2), "-0.05");
  EXPECT_EQ(format_decimal(7, 0), "7");
  // Reducing INT64_MIN by 86400 first must give the same floor modulus as using it directly.
  EXPECT_EQ(floor_mod(INT64_MIN, 86400), floor_mod(INT64_MIN % 86400, 86400));
}
