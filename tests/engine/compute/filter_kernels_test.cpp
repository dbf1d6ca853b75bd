// The comparison masks and mask filters against a plain row-by-row rule, at
// the lengths and positions where their wide loops hand over to the tails.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/compute/compare.h"
#include "engine/frame/column_view.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::test;

namespace {

// The rule spelled with the quiet comparison functions: NaN compares unequal
// and unordered to everything, -0 equals +0.
bool scalar_rule(CompareOp op, double a, double b) {
  const bool equal = std::islessequal(a, b) && std::isgreaterequal(a, b);
  switch (op) {
    case CompareOp::Eq: return equal;
    case CompareOp::Neq: return !equal;
    case CompareOp::Gt: return std::isgreater(a, b);
    case CompareOp::Gte: return std::isgreaterequal(a, b);
    case CompareOp::Lt: return std::isless(a, b);
    case CompareOp::Lte: return std::islessequal(a, b);
  }
  return false;
}

}  // namespace

TEST(CompareMasks, DoubleScalarMasksFollowTheRowRule) {
  // Blocks of 1, 8, 13, 100 and 81 rows (pieces that start and end inside
  // the eight-row steps), NaN, both zeros and infinities, NULLs in one block.
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> pool = {90.0, 90.5, -0.0, 0.0, nan, inf, -inf, 89.999, 1e300, -7.25};
  Frame f;
  std::vector<double> all;
  std::vector<uint8_t> valid;
  const std::vector<std::size_t> sizes = {1, 8, 13, 100, 81};
  for (std::size_t b = 0; b < sizes.size(); ++b) {
    std::vector<double> v;
    std::vector<uint8_t> flags;
    for (std::size_t r = 0; r < sizes[b]; ++r) {
      v.push_back(pool[(all.size() * 7 + r) % pool.size()]);
      flags.push_back(b != 3 || r % 3 != 0);
      all.push_back(v.back());
      valid.push_back(flags.back());
    }
    std::vector<Column> cols;
    cols.push_back(make_f64_column(v));
    if (b == 3) cols.back().validity.emplace(ByteBuffer(flags.data(), flags.size()));
    ASSERT_TRUE(add_block(f, make_block({"x"}, std::move(cols))).ok());
  }
  auto pieces = column_pieces(f, "x");
  ASSERT_TRUE(pieces.ok());
  for (double s : {90.0, 0.0, -0.0, nan, inf, -inf}) {
    for (uint32_t code = 0; code <= 5; ++code) {
      const CompareOp op = *compare_op_from_code(code);
      ByteBuffer mask = compare_pieces_scalar(*pieces, op, s);
      ASSERT_EQ(mask.size(), all.size());
      for (std::size_t j = 0; j < all.size(); ++j)
        ASSERT_EQ(mask[j], valid[j] && scalar_rule(op, all[j], s) ? 1 : 0)
            << "op " << code << " scalar " << s << " row " << j << " value " << all[j];
    }
  }
}

TEST(Filters, DecreasingTextOffsetsFailWhereverTheyLie) {
  // 70 rows: the offsets are checked four at a time with two rows left over;
  // a decrease anywhere, kept rows or not, fails the block.
  std::vector<int64_t> ids;
  std::vector<std::string> names;
  for (int64_t r = 0; r < 70; ++r) {
    ids.push_back(r);
    names.push_back(std::string(static_cast<std::size_t>(1 + r % 5), 'a'));
  }
  std::vector<uint8_t> first_only(70, 0), every(70, 1);
  first_only[0] = 1;
  for (std::size_t at : {0u, 5u, 33u, 67u, 68u, 69u}) {
    Frame f;
    ASSERT_TRUE(add_block(f, id_name_block(ids, names)).ok());
    auto& o = *f.blocks[0].columns[1].offsets;
    if (at == 0)
      o[0] = o[1] + 1;  // above its successor
    else
      o[at + 1] = o[at] - 1;  // below its predecessor
    for (const auto* m : {&first_only, &every}) {
      auto out = filter_frame(f, *m);
      ASSERT_FALSE(out.ok()) << "decrease after row " << at;
      EXPECT_EQ(out.error(), "Offsets decrease");
    }
  }
  // Undamaged, the same block keeps exactly the chosen texts.
  Frame f;
  ASSERT_TRUE(add_block(f, id_name_block(ids, names)).ok());
  std::vector<uint8_t> mask(70);
  std::vector<std::string> want;
  for (std::size_t r = 0; r < 70; ++r) {
    mask[r] = r % 4 == 1 || r >= 68 ? static_cast<uint8_t>(0x40) : 0;
    if (mask[r]) want.push_back(names[r]);
  }
  auto out = filter_frame(f, mask);
  ASSERT_TRUE(out.ok()) << out.error();
  ASSERT_EQ(out->blocks.size(), 1u);
  EXPECT_TRUE(out->blocks[0].columns[1].check().ok());
  EXPECT_EQ(text_values(out->blocks[0].columns[1]), want);
}

TEST(Filters, ManyTextColumnsKeepTheirOwnBytes) {
  // Six text columns (more than the per-range slots kept on the stack) and
  // NULL flags on one of them, over 9000 rows: several slices of kept-row
  // lists inside one range.
  const std::size_t n = 9000, ntext = 6;
  std::vector<std::string> names;
  std::vector<std::vector<std::string>> texts(ntext);
  std::vector<Column> cols;
  for (std::size_t t = 0; t < ntext; ++t) {
    names.push_back("t" + std::to_string(t));
    for (std::size_t r = 0; r < n; ++r)
      texts[t].push_back(std::string((r * (t + 3)) % 23, static_cast<char>('a' + (r + t) % 26)));
    cols.push_back(make_text_column(texts[t]));
  }
  ByteBuffer flags(n);
  for (std::size_t r = 0; r < n; ++r) flags[r] = r % 7 != 0;
  cols[4].validity.emplace(flags);
  Frame f;
  ASSERT_TRUE(add_block(f, make_block(names, std::move(cols))).ok());
  std::vector<uint8_t> mask(n);
  for (std::size_t r = 0; r < n; ++r) mask[r] = (r * 2654435761u >> 11) % 4 == 0 || (r >= 4000 && r < 4200);
  auto out = filter_frame(f, mask);
  ASSERT_TRUE(out.ok()) << out.error();
  ASSERT_EQ(out->blocks.size(), 1u);
  const Block& b = out->blocks[0];
  for (std::size_t t = 0; t < ntext; ++t) {
    std::vector<std::string> want;
    std::vector<uint8_t> want_flags;
    for (std::size_t r = 0; r < n; ++r)
      if (mask[r]) {
        want.push_back(texts[t][r]);
        want_flags.push_back(flags[r]);
      }
    EXPECT_TRUE(b.columns[t].check().ok());
    EXPECT_EQ(text_values(b.columns[t]), want) << "column " << t;
    if (t == 4)
      EXPECT_EQ(std::vector<uint8_t>(b.columns[t].validity->begin(), b.columns[t].validity->end()), want_flags);
    else
      EXPECT_FALSE(b.columns[t].validity.has_value());
  }
}
