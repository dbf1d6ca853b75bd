// The comparison masks and mask filters against a plain row-by-row rule, at
// the lengths and positions where their wide loops hand over to the tails.
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/shared_store.h"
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

TEST(CompareMasks, IntegerMasksDropNullRowsAcrossManyBlocks) {
  // 70 blocks of 1000 rows (more rows than one parallel range), NULL flags
  // in every third block: every form of comparison clears exactly the NULL
  // rows, whichever road it takes (a whole-number operand, a fraction, NaN,
  // an operand beyond the Int64 range, two columns).
  Frame f;
  std::vector<int64_t> a, b;
  std::vector<uint8_t> va, vb;
  for (int blk = 0; blk < 70; ++blk) {
    std::vector<int64_t> x, y;
    std::vector<uint8_t> fx, fy;
    for (int r = 0; r < 1000; ++r) {
      const int64_t row = blk * 1000 + r;
      x.push_back(row % 9 - 4);
      y.push_back(row % 5 - 2);
      fx.push_back(blk % 3 != 0 || r % 4 != 0);
      fy.push_back(blk % 3 != 1 || r % 6 != 0);
    }
    a.insert(a.end(), x.begin(), x.end());
    b.insert(b.end(), y.begin(), y.end());
    va.insert(va.end(), fx.begin(), fx.end());
    vb.insert(vb.end(), fy.begin(), fy.end());
    std::vector<Column> cols;
    cols.push_back(blk % 3 == 0 ? with_validity(make_i64_column(x), fx) : make_i64_column(x));
    cols.push_back(blk % 3 == 1 ? with_validity(make_i64_column(y), fy) : make_i64_column(y));
    ASSERT_TRUE(add_block(f, make_block({"a", "b"}, std::move(cols))).ok());
  }
  auto pa = column_pieces(f, "a");
  auto pb = column_pieces(f, "b");
  ASSERT_TRUE(pa.ok() && pb.ok());
  for (uint32_t code = 0; code <= 5; ++code) {
    const CompareOp op = *compare_op_from_code(code);
    for (double s : {1.0, 2.5, -0.5, kNaN, 1e30, -1e30}) {
      ByteBuffer m = compare_int_pieces_with_f64(*pa, op, s);
      ASSERT_EQ(m.size(), a.size());
      for (std::size_t j = 0; j < a.size(); ++j)
        ASSERT_EQ(m[j], va[j] && scalar_rule(op, static_cast<double>(a[j]), s) ? 1 : 0)
            << "op " << code << " scalar " << s << " row " << j;
    }
    auto pair = compare_pieces(*pa, *pb, op);
    ASSERT_TRUE(pair.ok());
    for (std::size_t j = 0; j < a.size(); ++j)
      ASSERT_EQ((*pair)[j], va[j] && vb[j] && scalar_rule(op, static_cast<double>(a[j]), static_cast<double>(b[j])) ? 1 : 0)
          << "op " << code << " pair row " << j;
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

namespace {

// A block of `rows` rows starting at frame row `first`: Int64 id (NULL flags
// where `nulls`), Float64, Boolean and Utf8 texts of 0 to 40 bytes.
Block small_filter_block(uint64_t first, uint64_t rows, bool nulls) {
  std::vector<int64_t> ids;
  std::vector<double> xs;
  std::vector<uint8_t> flags, valid;
  std::vector<std::string> texts;
  for (uint64_t r = first; r < first + rows; ++r) {
    ids.push_back(static_cast<int64_t>(r));
    xs.push_back(static_cast<double>(r) * 0.5);
    flags.push_back(r % 3 == 0);
    valid.push_back(r % 5 != 0);
    texts.push_back(std::string(r * 7 % 41, static_cast<char>('a' + r % 26)));
  }
  std::vector<Column> cols;
  cols.push_back(nulls ? with_validity(make_i64_column(ids), valid) : make_i64_column(ids));
  cols.push_back(make_f64_column(xs));
  cols.push_back(make_bool_column(flags));
  cols.push_back(make_text_column(texts));
  return make_block({"id", "x", "b", "s"}, std::move(cols));
}

// Every buffer of two blocks, byte for byte.
void expect_same_block(const Block& got, const Block& want, const std::string& where) {
  ASSERT_EQ(got.rows, want.rows) << where;
  ASSERT_EQ(got.column_names, want.column_names) << where;
  ASSERT_EQ(got.columns.size(), want.columns.size()) << where;
  for (std::size_t c = 0; c < got.columns.size(); ++c) {
    const Column& g = got.columns[c];
    const Column& w = want.columns[c];
    EXPECT_TRUE(g.check().ok()) << where << " column " << c;
    EXPECT_EQ(g.len, w.len) << where << " column " << c;
    // Compared as a whole without printing megabytes on a failure.
    EXPECT_TRUE(as_text(g.data) == as_text(w.data)) << where << " column " << c << ": data bytes differ";
    EXPECT_TRUE(offsets_of(g) == offsets_of(w)) << where << " column " << c << ": offsets differ";
    EXPECT_TRUE(validity_of(g) == validity_of(w)) << where << " column " << c << ": NULL flags differ";
  }
}

}  // namespace

TEST(Filters, ManyBlocksMatchEachBlockFilteredAlone) {
  // Runs of small blocks (one of them past a kept-row slice, one of them
  // past the small-block size, so a run mixes both kinds), NULL flags in some
  // blocks, blocks that keep nothing, everything or a scattered part. Each
  // block of the result must be what filtering that block alone gives.
  const std::vector<uint64_t> sizes = {1, 7, 1024, 1024, 4097, 300, 1024, 70000, 1024, 5, 1024, 20000, 1024, 1024};
  Frame f;
  uint64_t rows = 0;
  for (std::size_t b = 0; b < sizes.size(); ++b) {
    ASSERT_TRUE(add_block(f, small_filter_block(rows, sizes[b], b % 3 == 1)).ok());
    rows += sizes[b];
  }
  struct MaskCase {
    const char* name;
    // row of the frame, its block, its place in the block, the block's rows
    uint8_t (*keep)(uint64_t row, std::size_t block, uint64_t in_block, uint64_t block_rows);
  };
  const MaskCase cases[] = {
      {"scattered", [](uint64_t r, std::size_t, uint64_t, uint64_t) -> uint8_t { return (r * 2654435761u >> 7) % 10 == 0; }},
      {"every row", [](uint64_t, std::size_t, uint64_t, uint64_t) -> uint8_t { return 0x80; }},
      {"none", [](uint64_t, std::size_t, uint64_t, uint64_t) -> uint8_t { return 0; }},
      {"odd blocks only", [](uint64_t r, std::size_t b, uint64_t, uint64_t) -> uint8_t { return b % 2 == 1 && r % 4 != 1; }},
      {"last row of each block", [](uint64_t, std::size_t, uint64_t j, uint64_t n) -> uint8_t { return j + 1 == n; }},
  };
  for (const MaskCase& mc : cases) {
    std::vector<uint8_t> mask(rows);
    uint64_t at = 0;
    for (std::size_t b = 0; b < sizes.size(); ++b) {
      for (uint64_t r = 0; r < sizes[b]; ++r) mask[at + r] = mc.keep(at + r, b, r, sizes[b]);
      at += sizes[b];
    }
    auto out = filter_frame(f, mask);
    ASSERT_TRUE(out.ok()) << mc.name << ": " << out.error();
    std::size_t next = 0;
    uint64_t kept = 0;
    at = 0;
    for (std::size_t b = 0; b < sizes.size(); ++b) {
      Frame alone;
      Block copy = f.blocks[b];
      ASSERT_TRUE(add_block(alone, std::move(copy)).ok());
      auto want = filter_frame(alone, std::span<const uint8_t>(mask.data() + at, sizes[b]));
      at += sizes[b];
      ASSERT_TRUE(want.ok()) << want.error();
      if (want->blocks.empty()) continue;
      ASSERT_LT(next, out->blocks.size()) << mc.name << " block " << b;
      expect_same_block(out->blocks[next++], want->blocks[0], std::string(mc.name) + " block " + std::to_string(b));
      kept += want->total_rows;
    }
    EXPECT_EQ(next, out->blocks.size()) << mc.name;
    EXPECT_EQ(out->total_rows, kept) << mc.name;
    EXPECT_EQ(out->schema, f.schema) << mc.name;
  }
  // Only some columns, in another order.
  std::vector<uint8_t> mask(rows);
  for (uint64_t r = 0; r < rows; ++r) mask[r] = r % 9 == 4;
  auto part = filter_frame_columns(f, mask, {3, 0});
  ASSERT_TRUE(part.ok()) << part.error();
  auto whole = filter_frame(f, mask);
  ASSERT_TRUE(whole.ok()) << whole.error();
  ASSERT_EQ(part->blocks.size(), whole->blocks.size());
  EXPECT_EQ(part->schema->column_names, (std::vector<std::string>{"s", "id"}));
  for (std::size_t b = 0; b < part->blocks.size(); ++b) {
    Block want;
    want.rows = whole->blocks[b].rows;
    for (std::size_t c : {3, 0}) {
      want.column_names.push_back(whole->blocks[b].column_names[c]);
      want.columns.push_back(whole->blocks[b].columns[c]);
    }
    expect_same_block(part->blocks[b], want, "columns s, id block " + std::to_string(b));
  }
}

TEST(Filters, DamagedSmallBlocksFailOnlyWhenTheyKeepRows) {
  // Forty blocks of 1000 rows (runs of several blocks): damage in blocks
  // 12 and 31; the first damaged block that keeps a row names the error.
  struct Damage {
    const char* name;
    void (*apply)(Block& b);
    const char* error;
  };
  const Damage kinds[] = {
      {"decreasing offsets", [](Block& b) { (*b.columns[3].offsets)[500] = (*b.columns[3].offsets)[499] - 1; },
       "Offsets decrease"},
      {"short data", [](Block& b) { b.columns[1].data.resize(100); }, "Column data shorter than its rows"},
      {"short validity", [](Block& b) { b.columns[0].validity.emplace(ByteBuffer(10)); }, "Validity shorter than its rows"},
      {"missing column", [](Block& b) { b.columns.pop_back(); }, "Block is missing a schema column"},
  };
  for (const Damage& d : kinds) {
    Frame f;
    for (uint64_t b = 0; b < 40; ++b) ASSERT_TRUE(add_block(f, small_filter_block(b * 1000, 1000, false)).ok());
    d.apply(f.blocks[12]);
    d.apply(f.blocks[31]);
    std::vector<uint8_t> mask(40000, 0);
    for (uint64_t r = 0; r < 40000; r += 13) mask[r] = 1;
    // The damaged blocks keep nothing: they are left out, the rest filtered.
    for (uint64_t r = 12000; r < 13000; ++r) mask[r] = 0;
    for (uint64_t r = 31000; r < 32000; ++r) mask[r] = 0;
    auto out = filter_frame_columns(f, mask, {0, 1, 3});
    ASSERT_TRUE(out.ok()) << d.name << ": " << out.error();
    EXPECT_EQ(out->blocks.size(), 38u) << d.name;
    // The later damaged block keeps a row: its error.
    mask[31999] = 1;
    out = filter_frame_columns(f, mask, {0, 1, 3});
    ASSERT_FALSE(out.ok()) << d.name;
    EXPECT_EQ(out.error(), d.error) << d.name;
    // Both keep rows: still that error, from the first of them.
    mask[12000] = 1;
    out = filter_frame_columns(f, mask, {0, 1, 3});
    ASSERT_FALSE(out.ok()) << d.name;
    EXPECT_EQ(out.error(), d.error) << d.name;
  }
}

TEST(Filters, ThousandsOfSmallBlocksKeepOrderAndShareTheirStores) {
  // 5,000 blocks of 40 rows (several runs of blocks, thousands of kept
  // blocks): the result's blocks come in block order with their own rows, and
  // every output buffer of a run borrows one store, held exactly once by each
  // buffer that borrows it, so the frame can be released from any thread.
  constexpr uint64_t kBlocks = 5000, kRows = 40;
  Frame f;
  for (uint64_t b = 0; b < kBlocks; ++b) ASSERT_TRUE(add_block(f, small_filter_block(b * kRows, kRows, b % 7 == 3)).ok());
  std::vector<uint8_t> mask(kBlocks * kRows);
  std::vector<std::vector<int64_t>> want;  // the kept ids of each block that keeps a row
  for (uint64_t b = 0; b < kBlocks; ++b) {
    std::vector<int64_t> ids;
    for (uint64_t r = b * kRows; r < (b + 1) * kRows; ++r) {
      // Every fifth block keeps nothing; the others a scattered tenth or so.
      mask[r] = b % 5 != 2 && (r * 2654435761u >> 9) % 9 == 0;
      if (mask[r]) ids.push_back(static_cast<int64_t>(r));
    }
    if (!ids.empty()) want.push_back(std::move(ids));
  }
  auto out = filter_frame(f, mask);
  ASSERT_TRUE(out.ok()) << out.error();
  ASSERT_GT(want.size(), 2048u);
  ASSERT_EQ(out->blocks.size(), want.size());
  uint64_t kept = 0;
  std::map<const SharedStore*, std::size_t> borrowers;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const Block& b = out->blocks[i];
    ASSERT_EQ(b.rows, want[i].size()) << "block " << i;
    const int64_t* ids = reinterpret_cast<const int64_t*>(b.columns[0].data.data());
    ASSERT_TRUE(std::vector<int64_t>(ids, ids + b.rows) == want[i]) << "block " << i;
    kept += b.rows;
    for (const Column& c : b.columns) {
      for (const SharedStore* s : {c.data.store(), c.offsets ? c.offsets->store() : nullptr,
                                   c.validity ? c.validity->store() : nullptr})
        if (s) ++borrowers[s];
      EXPECT_TRUE(c.data.store() != nullptr || c.data.size() == 0) << "block " << i;
    }
  }
  EXPECT_EQ(out->total_rows, kept);
  ASSERT_GT(borrowers.size(), 1u);
  for (const auto& [store, count] : borrowers) EXPECT_EQ(store->holders(), count);
  std::thread([frame = std::move(out).value()]() mutable { frame = Frame(); }).join();
}
