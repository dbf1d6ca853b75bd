/*
 * Tests the row filters of a frame: `filter_frame` over all columns, and `filter_frame_columns`
 * with its packed counterpart over chosen columns. Each test builds blocks with the test helpers
 * and a byte mask as long as the frame's total rows. It then compares the filtered blocks with a
 * reference made by a plain loop over the mask, or with the other filter. Any non-zero mask byte
 * keeps its row. A damaged block only makes the filter fail when the mask keeps at least one of
 * its rows.
 */
#include <cmath>
#include <limits>
#include <string>

#include "engine/compute/compare.h"
#include "engine/compute/math.h"
#include "engine/frame/column_view.h"
#include "capi/helper.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::test;

TEST(Filters, FilterFrameCarriesValidityAndText) {
  Frame f;
  ASSERT_TRUE(add_block(f, id_name_block({1, 2, 3}, {"a", "bb", "c"})).ok());
  // Row 1 of the id column becomes NULL; since the mask drops row 1, the kept rows 0 and 2 both
  // read valid.
  f.blocks[0].columns[0].validity.emplace(Buffer<uint8_t>{1, 0, 1});
  const uint8_t mask[] = {1, 0, 3};  // any non-zero byte keeps its row
  auto s = filter_frame(f, mask);
  ASSERT_TRUE(s.ok()) << s.error();
  ASSERT_EQ(s->total_rows, 2u);
  const Block& b = s->blocks[0];
  EXPECT_EQ(i64_values(b.columns[0]), (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(std::vector<uint8_t>(b.columns[0].validity->begin(), b.columns[0].validity->end()),
            (std::vector<uint8_t>{1, 1}));
  EXPECT_EQ(text_values(b.columns[1]), (std::vector<std::string>{"a", "c"}));
  // An all-zero mask gives zero rows and no blocks at all, not one empty block.
  const uint8_t none[] = {0, 0, 0};
  auto z = filter_frame(f, none);
  ASSERT_TRUE(z.ok());
  EXPECT_EQ(z->total_rows, 0u);
  EXPECT_TRUE(z->blocks.empty());
  // A mask shorter than the frame is refused, and the message names both lengths.
  const uint8_t shortmask[] = {1};
  auto bad = filter_frame(f, shortmask);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Mask length 1 != DataFrame length 3");
}

TEST(Filters, MaskedRowsMatchSerialLoopOnEveryColumnKind) {
  // Two large blocks and a small one; texts of 0..40 bytes (both copy paths,
  // at range edges), validity, booleans; mask bytes of any non-zero value,
  // whole ranges dropped and whole ranges kept.
  Frame f;
  struct Row { int64_t id; uint8_t flag; std::string s; uint8_t valid; };
  std::vector<Row> ref;
  const std::vector<std::size_t> sizes = {200'003, 7, 150'000};
  for (std::size_t bi = 0; bi < sizes.size(); ++bi) {
    std::vector<int64_t> ids;
    std::vector<uint8_t> flags, valid;
    std::vector<std::string> texts;
    for (std::size_t r = 0; r < sizes[bi]; ++r) {
      // g is the row's index across all blocks, so `ref` holds every row in frame order.
      const std::size_t g = ref.size();
      // Spreads ids over about -50,000..50,000; e.g. g = 1 gives 7919 - 50000 = -42081.
      ids.push_back(static_cast<int64_t>(g * 7919 % 100'003) - 50'000);
      flags.push_back(g % 3 == 0);
      // Text lengths run 0..40; e.g. g = 2 gives 62 % 41 = 21 copies of 'c'.
      texts.push_back(std::string((g * 31) % 41, static_cast<char>('a' + g % 26)));
      valid.push_back(g % 5 != 0);
      ref.push_back({ids.back(), flags.back(), texts.back(), valid.back()});
    }
    std::vector<Column> cols;
    cols.push_back(make_i64_column(ids));
    cols.push_back(make_bool_column(flags));
    cols.push_back(make_text_column(texts));
    // Only the text column has a NULL list, with every fifth row NULL.
    cols.back().validity.emplace(ByteBuffer(valid.data(), valid.size()));
    ASSERT_TRUE(add_block(f, make_block({"id", "flag", "s"}, std::move(cols))).ok());
  }
  std::vector<uint8_t> mask(ref.size());
  const uint8_t marks[] = {0, 1, 0x80, 0, 2, 0x10, 0, 0xFF};
  // The hash picks one of eight marks, four of them non-zero with different values, so roughly
  // half the rows are kept.
  for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = marks[(i * 2654435761u >> 7) % 8];
  // Rows 40,000..109,999 lie inside the first block (rows 0..200,002).
  std::fill(mask.begin() + 40'000, mask.begin() + 110'000, 0);    // ranges keeping nothing
  // Rows 250,000..319,999 lie inside the third block, which starts at row 200,010.
  std::fill(mask.begin() + 250'000, mask.begin() + 320'000, 1);   // ranges keeping everything
  auto out = filter_frame(f, mask);
  ASSERT_TRUE(out.ok()) << out.error();
  std::vector<int64_t> ids;
  std::vector<uint8_t> flags, valid;
  std::vector<std::string> texts;
  for (const auto& b : out->blocks) {
    // Every output column must pass its own consistency check, not just hold the right values.
    for (const auto& c : b.columns) EXPECT_TRUE(c.check().ok());
    auto i = i64_values(b.columns[0]);
    ids.insert(ids.end(), i.begin(), i.end());
    flags.insert(flags.end(), b.columns[1].data.begin(), b.columns[1].data.end());
    auto t = text_values(b.columns[2]);
    texts.insert(texts.end(), t.begin(), t.end());
    ASSERT_TRUE(b.columns[2].validity.has_value());
    valid.insert(valid.end(), b.columns[2].validity->begin(), b.columns[2].validity->end());
  }
  std::vector<int64_t> want_ids;
  std::vector<uint8_t> want_flags, want_valid;
  std::vector<std::string> want_texts;
  // The expected values come from a serial walk that keeps row i when its mask byte is non-zero.
  for (std::size_t i = 0; i < ref.size(); ++i)
    if (mask[i]) {
      want_ids.push_back(ref[i].id);
      want_flags.push_back(ref[i].flag);
      want_texts.push_back(ref[i].s);
      want_valid.push_back(ref[i].valid);
    }
  EXPECT_EQ(out->total_rows, want_ids.size());
  EXPECT_EQ(ids, want_ids);
  EXPECT_EQ(flags, want_flags);
  EXPECT_EQ(texts, want_texts);
  EXPECT_EQ(valid, want_valid);
}

TEST(Filters, ManySmallBlocksKeepTheirOrderAndTheFirstError) {
  // A frame cut into many small blocks (as a Parquet or CSV load gives):
  // blocks are filtered side by side, yet the result is one block per block
  // that keeps rows, in order, and the error is that of the first damaged
  // block that keeps rows.
  Frame f;
  std::vector<int64_t> want;
  std::vector<std::string> want_names;
  std::vector<uint8_t> mask;
  const std::size_t blocks = 300;
  for (std::size_t b = 0; b < blocks; ++b) {
    // Every seventh block, starting at block 3, has a single row; the others have 1000..1004 rows.
    const std::size_t rows = b % 7 == 3 ? 1 : 1000 + b % 5;
    std::vector<int64_t> ids;
    std::vector<std::string> names;
    for (std::size_t r = 0; r < rows; ++r) {
      const int64_t id = static_cast<int64_t>(mask.size());
      ids.push_back(id);
      names.push_back(std::string(static_cast<std::size_t>(id % 13), 'a' + static_cast<char>(id % 26)));
      // Blocks 10..19 keep nothing; the others keep about one row in three.
      const uint8_t keep = (b < 10 || b >= 20) && (id * 2654435761u >> 9) % 3 == 0;
      mask.push_back(keep);
      if (keep) {
        want.push_back(id);
        want_names.push_back(names.back());
      }
    }
    ASSERT_TRUE(add_block(f, id_name_block(ids, names)).ok());
  }
  auto out = filter_frame(f, mask);
  ASSERT_TRUE(out.ok()) << out.error();
  std::vector<int64_t> got;
  std::vector<std::string> got_names;
  std::size_t kept_blocks = 0;
  for (std::size_t b = 0; b < blocks; ++b) {
    uint64_t start = 0;
    // The block's first global row is the sum of the rows of the blocks before it.
    for (std::size_t k = 0; k < b; ++k) start += f.blocks[k].rows;
    bool keeps = false;
    // A block counts as kept if any of its mask bytes is non-zero.
    for (uint64_t r = 0; r < f.blocks[b].rows; ++r) keeps = keeps || mask[start + r];
    kept_blocks += keeps;
  }
  EXPECT_EQ(out->blocks.size(), kept_blocks);
  for (const auto& b : out->blocks) {
    auto i = i64_values(b.columns[0]);
    got.insert(got.end(), i.begin(), i.end());
    auto t = text_values(b.columns[1]);
    got_names.insert(got_names.end(), t.begin(), t.end());
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(got_names, want_names);
  EXPECT_EQ(out->total_rows, want.size());

  // Damage a block that keeps nothing (ignored), then two that keep rows:
  // the earlier one's error is reported.
  auto damage = [&](std::size_t b) {
    // Swaps two text offsets and then forces o[1] above o[2], so the offsets decrease even when
    // the two were equal.
    auto& o = *f.blocks[b].columns[1].offsets;
    std::swap(o[1], o[2]);
    if (o[1] <= o[2]) o[1] = o[2] + 1;
  };
  damage(15);
  // Block 15 keeps no rows, so its damage goes unchecked and the filter still succeeds.
  ASSERT_TRUE(filter_frame(f, mask).ok());
  // Block 250 is damaged too, but block 120 comes earlier, so its "Offsets decrease" error is the
  // one reported.
  f.blocks[250].columns[0].data.resize(8);  // data shorter than its rows
  damage(120);
  auto bad = filter_frame(f, mask);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Offsets decrease");
}

TEST(Filters, DamagedBlocksFailOnlyWhenTheyKeepRows) {
  Frame f;
  ASSERT_TRUE(add_block(f, id_name_block({1, 2}, {"ab", "c"})).ok());
  ASSERT_TRUE(add_block(f, id_name_block({3, 4}, {"d", "e"})).ok());
  (*f.blocks[1].columns[1].offsets)[1] = 2;  // offsets 0, 2, 1: they decrease
  (*f.blocks[1].columns[1].offsets)[2] = 1;
  // keep_first keeps only the rows of the intact first block; keep_all also reaches the damaged
  // second one.
  std::vector<uint8_t> keep_first = {1, 1, 0, 0}, keep_all = {1, 1, 1, 1};
  auto ok = filter_frame(f, keep_first);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->total_rows, 2u);
  auto bad = filter_frame(f, keep_all);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Offsets decrease");
}

// The packed filter keeps the same cells as the block-by-block one, in one
// block, and falls back to it (errors included) where it cannot pack.
TEST(Filters, PackedFilterMatchesTheBlockwiseOne) {
  // Blocks of i (Int64), f (Float64, NULL flags in every other block), b
  // (Boolean) and t (Utf8).
  auto make = [](const std::vector<uint64_t>& sizes) {
    Frame f;
    uint64_t row = 0;
    for (std::size_t k = 0; k < sizes.size(); ++k) {
      std::vector<int64_t> i;
      std::vector<double> d;
      std::vector<uint8_t> b;
      std::vector<std::string> t;
      ByteBuffer flags;
      for (uint64_t r = 0; r < sizes[k]; ++r, ++row) {
        i.push_back(static_cast<int64_t>(row));
        d.push_back(static_cast<double>(row) / 2);
        b.push_back(row % 3 == 0);
        t.push_back("t" + std::to_string(row));
        flags.push_back(row % 4 != 1);
      }
      std::vector<Column> cols;
      cols.push_back(make_i64_column(i));
      cols.push_back(make_f64_column(d));
      cols.push_back(make_bool_column(b));
      cols.push_back(make_text_column(t));
      // Only even-numbered blocks give column f a NULL list, where row % 4 == 1 is NULL; the
      // packed result must match that mix.
      if (k % 2 == 0) cols[1].validity.emplace(std::move(flags));
      EXPECT_TRUE(add_block(f, make_block({"i", "f", "b", "t"}, std::move(cols))).ok());
    }
    return f;
  };
  struct Case {
    const char* what;
    std::vector<uint64_t> sizes;
    std::vector<std::size_t> cols;
    int mask;  // 0 none, 1 all, 2 every third row, 3 only the last row
    bool packed;
  };
  // When `packed` is true, the packed result must be exactly one block; the other cases only have
  // to match the block-by-block cells.
  const Case cases[] = {
      {"fixed columns, some rows", {1000, 700, 1024, 3}, {1, 0, 2}, 2, true},
      {"fixed columns, every row", {500, 500, 500}, {0, 1}, 1, true},
      {"fixed columns, last row only", {500, 500, 500}, {1}, 3, true},
      {"fixed columns, no row", {500, 500}, {0, 1}, 0, false},
      {"one block", {2000}, {0, 1}, 2, false},
      {"a text column", {300, 300}, {0, 3}, 2, false},
      {"many blocks over several runs", std::vector<uint64_t>(300, 1024), {2, 1, 0}, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Frame f = make(c.sizes);
    ByteBuffer mask(f.total_rows);
    for (uint64_t r = 0; r < f.total_rows; ++r)
      mask[r] = c.mask == 1 || (c.mask == 2 && r % 3 == 0) || (c.mask == 3 && r + 1 == f.total_rows);
    auto a = filter_frame_columns(f, mask.span(), c.cols);
    auto p = filter_frame_columns_packed(f, mask.span(), c.cols);
    // The block-by-block result is the reference; the packed one must agree on row count, names,
    // types and every cell.
    ASSERT_TRUE(a.ok() && p.ok());
    ASSERT_EQ(a->total_rows, p->total_rows);
    ASSERT_EQ(a->schema->column_names, p->schema->column_names);
    ASSERT_EQ(a->schema->column_types, p->schema->column_types);
    if (c.packed) {
      EXPECT_EQ(p->blocks.size(), 1u);
    }
    for (std::size_t j = 0; j < c.cols.size(); ++j) {
      // Both results are read through `FlatColumn` by global row, so differing block layouts
      // compare equal.
      const FlatColumn x = FlatColumn::of(*a, j), y = FlatColumn::of(*p, j);
      ASSERT_EQ(x.has_validity(), y.has_validity());
      for (uint64_t r = 0; r < a->total_rows; ++r) {
        // Every accessor is compared on every row, whatever the column's type.
        ASSERT_EQ(x.valid(r), y.valid(r)) << "column " << j << " row " << r;
        ASSERT_EQ(x.i64(r), y.i64(r)) << "column " << j << " row " << r;
        ASSERT_EQ(x.byte(r), y.byte(r)) << "column " << j << " row " << r;
        ASSERT_EQ(x.text(r), y.text(r)) << "column " << j << " row " << r;
      }
    }
  }
  // A damaged block, a short mask: the block-by-block answer, word for word.
  Frame bad = make({100, 100, 100});
  // The middle block's first column keeps 80 bytes, ten Int64 values, for its 100 rows.
  bad.blocks[1].columns[0].data.resize(80);
  ByteBuffer all(300, 1);
  auto a = filter_frame_columns(bad, all.span(), {0, 1});
  auto p = filter_frame_columns_packed(bad, all.span(), {0, 1});
  ASSERT_FALSE(a.ok());
  ASSERT_FALSE(p.ok());
  // The packed filter must give the same error message as the block-by-block filter.
  EXPECT_EQ(a.error(), p.error());
  // The length check comes first, so a 10-byte mask against 300 rows reports the length and not
  // the damaged block.
  auto s = filter_frame_columns_packed(bad, all.span().subspan(0, 10), {0});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "Mask length 10 != DataFrame length 300");
}
