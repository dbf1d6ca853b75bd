// Hash join: pair order, result layout, keys compared by value and type
// rules.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/compute/join.h"
#include "engine/frame/column_view.h"
#include "capi/helper.h"
#include "sorvan.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::test;

namespace {

// Number of pairs of a join of two one-column frames.
uint64_t pairs(Column l, Column r) {
  Frame lf = frame_of_column("k", std::move(l));
  Frame rf = frame_of_column("k", std::move(r));
  auto out = hash_join_frames(lf, rf, "k", "k");
  EXPECT_TRUE(out.ok()) << out.error();
  return out.ok() ? out->total_rows : 0;
}

}  // namespace

TEST(HashJoin, MultiBlockLeftGivesOneBlockAndCarriesNullFlags) {
  Frame left;
  for (auto keys : {std::vector<int64_t>{7, 8}, std::vector<int64_t>{1, 2}, std::vector<int64_t>{9}}) {
    std::vector<Column> c;
    Column k = make_i64_column(keys);
    k.validity.emplace(keys.size(), uint8_t{1});
    (*k.validity)[1 % keys.size()] = 0;  // a NULL key matches nothing, whatever its slot holds
    c.push_back(std::move(k));
    ASSERT_TRUE(add_block(left, make_block({"k"}, std::move(c))).ok());
  }
  Frame right;
  for (auto keys : {std::vector<int64_t>{2}, std::vector<int64_t>{1, 2}}) {
    std::vector<Column> c;
    c.push_back(make_i64_column(keys));
    c.push_back(make_text_column(std::vector<std::string>(keys.size(), "r")));
    ASSERT_TRUE(add_block(right, make_block({"rk", "s"}, std::move(c))).ok());
  }
  auto out = hash_join_frames(left, right, "k", "rk");
  ASSERT_TRUE(out.ok()) << out.error();
  ASSERT_EQ(out->blocks.size(), 1u);
  const auto& b = out->blocks[0];
  // Left keys 7, NULL(8), 1, NULL(2), NULL(9): only 1 matches (the right's one 1).
  EXPECT_EQ(i64_values(b.columns[0]), (std::vector<int64_t>{1}));
  ASSERT_TRUE(b.columns[0].validity.has_value());
  EXPECT_EQ(std::vector<uint8_t>(b.columns[0].validity->begin(), b.columns[0].validity->end()),
            (std::vector<uint8_t>{1}));
  EXPECT_FALSE(b.columns[1].validity.has_value());
  EXPECT_EQ(text_values(b.columns[2]), (std::vector<std::string>{"r"}));
}

TEST(HashJoin, NumericKeysCompareByValue) {
  auto f = [](std::vector<double> v) { return make_f64_column(v); };
  auto i = [](std::vector<int64_t> v) { return make_i64_column(v); };
  auto d = [](std::vector<int64_t> v, uint8_t s) { return make_i64_column(v, ColumnType::decimal(s)); };
  const double big = 9007199254740992.0;  // 2^53
  struct Case {
    const char* what;
    Column l, r;
    uint64_t want;
  };
  std::vector<Case> cases;
  cases.push_back({"2.5 does not join 2.0", f({2.5}), f({2.0}), 0});
  cases.push_back({"2.5 joins 2.5", f({2.5}), f({2.5}), 1});
  cases.push_back({"NaN joins nothing", f({NAN, 0.0}), f({NAN, 0.0}), 1});
  cases.push_back({"-0.0 equals 0.0", f({-0.0}), f({0.0}), 1});
  cases.push_back({"int vs integral float", i({3, 4}), f({3.0, 4.5}), 1});
  cases.push_back({"int beyond 2^53 vs float", i({9007199254740993}), f({big}), 0});
  cases.push_back({"int 2^53 vs float", i({9007199254740992}), f({big}), 1});
  cases.push_back({"decimal 1.00 joins int 1, not 100", d({100, 10000}, 2), i({1}), 1});
  cases.push_back({"decimal 1.50 joins float 1.5", d({150}, 2), f({1.5}), 1});
  cases.push_back({"decimal 0.10 vs float 0.1 (not exact)", d({10}, 2), f({0.1}), 0});
  cases.push_back({"float 1e300 vs int", f({1e300}), i({0}), 0});
  for (auto& c : cases) EXPECT_EQ(pairs(std::move(c.l), std::move(c.r)), c.want) << c.what;
}

TEST(HashJoin, TextKeysAreBytewise) {
  Column l = make_text_column({"a", std::string("a\0b", 3), "\xff\xfe", " a", "{\"x\":1}"});
  Column r = make_text_column({std::string("a\0b", 3), "\xff\xfe", "a", "{\"x\": 1}"});
  EXPECT_EQ(pairs(std::move(l), std::move(r)), 3u);
  EXPECT_EQ(pairs(make_text_column({"{}"}, ColumnType::json()), make_text_column({"{}"}, ColumnType::json())), 1u);
}

TEST(HashJoin, EmptySidesAndTypeRules) {
  Frame keys = frame_of_column("k", make_i64_column(std::vector<int64_t>{1, 2}));
  Frame other = frame_of_column("k", make_i64_column(std::vector<int64_t>{5}));
  auto none = hash_join_frames(keys, other, "k", "k");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->schema->column_names.size(), 2u);
  EXPECT_TRUE(none->blocks.empty());
  EXPECT_EQ(none->total_rows, 0u);

  Frame schemaless;
  auto e = hash_join_frames(schemaless, keys, "x", "y");
  ASSERT_TRUE(e.ok());
  EXPECT_TRUE(e->schema->column_names.empty());

  Frame no_blocks;
  no_blocks.schema = keys.schema;
  auto nb = hash_join_frames(keys, no_blocks, "k", "k");
  ASSERT_TRUE(nb.ok());
  EXPECT_EQ(nb->total_rows, 0u);
  EXPECT_EQ(nb->schema->column_names.size(), 2u);

  auto err = [](Column l, Column r) {
    Frame lf = frame_of_column("k", std::move(l));
    Frame rf = frame_of_column("k", std::move(r));
    auto out = hash_join_frames(lf, rf, "k", "k");
    return out.ok() ? std::string("ok") : out.error();
  };
  EXPECT_EQ(err(make_i64_column(std::vector<int64_t>{1}), make_i64_column(std::vector<int64_t>{1}, ColumnType::decimal(2))),
            "Join key type Decimal(2) not supported");
  EXPECT_EQ(err(make_text_column({"a"}), make_text_column({"a"}, ColumnType::json())), "Join key mismatch: Utf8 vs Json");
  EXPECT_EQ(err(make_text_column({"a"}), make_i64_column(std::vector<int64_t>{1})), "Join key mismatch: Utf8 vs Int64");
  EXPECT_EQ(err(make_i64_column(std::vector<int64_t>{1}, ColumnType::date()),
                make_i64_column(std::vector<int64_t>{1}, ColumnType::date())),
            "Join key type Date not supported");
  EXPECT_EQ(hash_join_frames(keys, other, "K", "k").error(), "Left join key 'K' not found");
  EXPECT_EQ(hash_join_frames(keys, other, "k", "z").error(), "Right join key 'z' not found");
}

TEST(HashJoin, LargeJoinMatchesNestedLoopCounts) {
  // Enough rows for several parallel pieces on both sides.
  std::vector<int64_t> l, r;
  for (int64_t i = 0; i < 300000; ++i) l.push_back((i * 37) % 20011);
  for (int64_t i = 0; i < 150000; ++i) r.push_back((i * 11) % 30011);
  std::map<int64_t, uint64_t> rc;
  for (auto k : r) rc[k]++;
  uint64_t want = 0;
  for (auto k : l) want += rc.count(k) ? rc[k] : 0;
  std::vector<int64_t> lpos_v(l.size());
  for (std::size_t i = 0; i < lpos_v.size(); ++i) lpos_v[i] = static_cast<int64_t>(i);
  Frame lf = frame_of({"k", "lpos"}, [&] {
    std::vector<Column> c;
    c.push_back(make_i64_column(l));
    c.push_back(make_i64_column(lpos_v));
    return c;
  }());
  Frame rf = frame_of({"k", "pos"}, [&] {
    std::vector<Column> c;
    c.push_back(make_i64_column(r));
    std::vector<int64_t> pos(r.size());
    for (std::size_t i = 0; i < pos.size(); ++i) pos[i] = static_cast<int64_t>(i);
    c.push_back(make_i64_column(pos));
    return c;
  }());
  auto out = hash_join_frames(lf, rf, "k", "k");
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out->total_rows, want);
  // Left order, then right order within one left row.
  const auto& b = out->blocks[0];
  const int64_t* lk = b.columns[0].values<int64_t>();
  const int64_t* lpos = b.columns[1].values<int64_t>();
  const int64_t* rk = b.columns[2].values<int64_t>();
  const int64_t* pos = b.columns[3].values<int64_t>();
  for (uint64_t i = 0; i < want; ++i) {
    ASSERT_EQ(lk[i], rk[i]);
    if (i > 0) {
      ASSERT_GE(lpos[i], lpos[i - 1]);
      if (lpos[i] == lpos[i - 1]) {
        ASSERT_GT(pos[i], pos[i - 1]);
      }
    }
  }
}

// ---- frames of many equal blocks ------------------------------------------------

namespace {

// id (Int64), key (Int64 or Utf8, NULL every 9th row) and a text payload,
// cut into blocks of `block` rows (0 = one block).
Frame join_side(uint64_t n, uint64_t mod, bool text_key, uint64_t block, uint64_t salt) {
  Frame f;
  for (uint64_t start = 0; start < n; start += block ? block : n) {
    const uint64_t e = block ? std::min(n, start + block) : n;
    std::vector<int64_t> id, key;
    std::vector<std::string> tkey, pay;
    sorvan::ByteBuffer flags;
    for (uint64_t r = start; r < e; ++r) {
      id.push_back(static_cast<int64_t>(r));
      const uint64_t k = (r * 2654435761u + salt) % mod;
      key.push_back(static_cast<int64_t>(k));
      tkey.push_back("k" + std::to_string(k));
      pay.push_back(std::string(r % 5, 'p') + std::to_string(r));
      flags.push_back((r + salt) % 9 != 0);
    }
    std::vector<Column> cols;
    cols.push_back(make_i64_column(id));
    cols.push_back(text_key ? make_text_column(tkey) : make_i64_column(key));
    cols.push_back(make_text_column(pay));
    cols[1].validity.emplace(std::move(flags));
    EXPECT_TRUE(add_block(f, make_block({salt ? "rid" : "lid", salt ? "rk" : "lk", salt ? "rp" : "lp"}, std::move(cols))).ok());
  }
  return f;
}

}  // namespace

TEST(HashJoin, ManyEqualBlocksGiveTheOneBlockResult) {
  for (bool text_key : {false, true}) {
    for (uint64_t block : {64ull, 256ull}) {
      SCOPED_TRACE(::testing::Message() << (text_key ? "text" : "int") << " keys, blocks of " << block);
      const Frame l1 = join_side(5000, 700, text_key, 0, 0), r1 = join_side(800, 700, text_key, 0, 5);
      const Frame lm = join_side(5000, 700, text_key, block, 0), rm = join_side(800, 700, text_key, block, 5);
      auto a = hash_join_frames(l1, r1, "lk", "rk");
      auto b = hash_join_frames(lm, rm, "lk", "rk");
      ASSERT_TRUE(a.ok() && b.ok());
      ASSERT_GT(a->total_rows, 0u);
      ASSERT_EQ(a->total_rows, b->total_rows);
      for (std::size_t c = 0; c < a->schema->column_names.size(); ++c) {
        const FlatColumn x = FlatColumn::of(*a, c), y = FlatColumn::of(*b, c);
        for (uint64_t r = 0; r < a->total_rows; ++r) {
          ASSERT_EQ(x.valid(r), y.valid(r)) << "column " << c << " row " << r;
          if (a->schema->column_types[c].is_variable()) ASSERT_EQ(x.text(r), y.text(r)) << "row " << r;
          else ASSERT_EQ(x.i64(r), y.i64(r)) << "column " << c << " row " << r;
        }
      }
    }
  }
}
