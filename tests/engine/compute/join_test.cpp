// Hash join: pair order, result layout, keys compared by value and type
// rules.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "compute/budget_scope.h"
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

// ---- fixed-width results written straight from the probe ------------------------

namespace {

// A side of blocks of uneven sizes: key (Int64 or Float64, NULL where
// `null_key`), id, a Boolean and a Float64 payload with NULLs in some blocks
// only.
Frame fixed_side(const std::vector<double>& keys, bool float_key, const std::vector<uint64_t>& cuts,
                 uint64_t null_every, const char* prefix) {
  Frame f;
  uint64_t start = 0;
  for (std::size_t k = 0; start < keys.size(); ++k) {
    const uint64_t e = std::min<uint64_t>(keys.size(), start + cuts[k % cuts.size()]);
    std::vector<int64_t> ik, id;
    std::vector<double> fk, pay;
    std::vector<uint8_t> flag, key_valid, pay_valid;
    for (uint64_t r = start; r < e; ++r) {
      ik.push_back(static_cast<int64_t>(keys[r]));
      fk.push_back(keys[r]);
      id.push_back(static_cast<int64_t>(r));
      flag.push_back(r % 3 == 0);
      pay.push_back(static_cast<double>(r) / 4);
      key_valid.push_back(null_every == 0 || r % null_every != 1);
      pay_valid.push_back(r % 5 != 2);
    }
    std::vector<Column> c;
    c.push_back(with_validity(float_key ? make_f64_column(fk) : make_i64_column(ik), key_valid));
    c.push_back(make_i64_column(id));
    c.push_back(make_bool_column(flag));
    c.push_back(k % 2 ? with_validity(make_f64_column(pay), pay_valid) : make_f64_column(pay));
    const std::string p = prefix;
    EXPECT_TRUE(add_block(f, make_block({p + "k", p + "id", p + "b", p + "x"}, std::move(c))).ok());
    start = e;
  }
  return f;
}

}  // namespace

// Every shape of build (distinct integers in a narrow span, a wide span,
// repeated keys, float keys, NULLs) gives the pairs a plain nested look-up
// gives, with every column's values and NULL flags taken from the pair's rows.
TEST(HashJoin, FixedWidthResultsMatchTheirSourceRows) {
  auto range = [](int64_t n, int64_t step, int64_t shift) {
    std::vector<double> v;
    for (int64_t i = 0; i < n; ++i) v.push_back(static_cast<double>(((i * 7919) % n) * step + shift));
    return v;
  };
  std::vector<double> probe;
  for (int64_t i = 0; i < 200000; ++i) probe.push_back(static_cast<double>((i * 104729) % 60000 - 5000));
  struct Case {
    const char* what;
    std::vector<double> right;
    bool float_key;
    uint64_t null_every;
  };
  std::vector<Case> cases;
  cases.push_back({"distinct keys in a narrow span", range(50000, 1, -1000), false, 0});
  cases.push_back({"distinct keys with NULLs", range(50000, 1, 0), false, 7});
  cases.push_back({"distinct keys in a wide span", range(50000, 1000, 0), false, 0});
  cases.push_back({"repeated keys", [&] {
                     auto v = range(50000, 1, 0);
                     for (auto& x : v) x = std::floor(x / 3);
                     return v;
                   }(), false, 11});
  cases.push_back({"integral float keys", range(50000, 1, 0), true, 0});
  cases.push_back({"float keys, one not integral", [&] {
                     auto v = range(50000, 1, 0);
                     v[17] = 0.5;
                     return v;
                   }(), true, 0});
  const Frame left = fixed_side(probe, false, {70000, 3, 65536}, 13, "l");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Frame right = fixed_side(c.right, c.float_key, {4096, 1000, 1}, c.null_every, "r");
    auto out = hash_join_frames(left, right, "lk", "rk");
    ASSERT_TRUE(out.ok()) << out.error();
    // The pairs a nested look-up gives: left order, then right order.
    std::multimap<double, uint64_t> by_key;
    for (uint64_t r = 0; r < c.right.size(); ++r)
      if (c.null_every == 0 || r % c.null_every != 1) by_key.insert({c.right[r], r});
    std::vector<std::pair<uint64_t, uint64_t>> want;
    for (uint64_t l = 0; l < probe.size(); ++l) {
      if (l % 13 == 1) continue;
      auto [b, e] = by_key.equal_range(probe[l]);
      for (auto it = b; it != e; ++it) want.push_back({l, it->second});
    }
    ASSERT_EQ(out->total_rows, want.size());
    ASSERT_EQ(out->blocks.size(), 1u);
    const Block& ob = out->blocks[0];
    for (std::size_t col = 0; col < 8; ++col) {
      const bool from_left = col < 4;
      const Frame& src = from_left ? left : right;
      const FlatColumn s = FlatColumn::of(src, col % 4);
      const FlatColumn o = FlatColumn::of(*out, col);
      // NULL flags are carried exactly where the source has some.
      EXPECT_EQ(ob.columns[col].validity.has_value(), s.has_validity()) << "column " << col;
      for (uint64_t i = 0; i < want.size(); ++i) {
        const uint64_t r = from_left ? want[i].first : want[i].second;
        ASSERT_EQ(o.valid(i), s.valid(r)) << "column " << col << " row " << i;
        if (col % 4 == 2) ASSERT_EQ(o.byte(i), s.byte(r)) << "column " << col << " row " << i;
        else ASSERT_EQ(o.i64(i), s.i64(r)) << "column " << col << " row " << i;
      }
    }
  }
}

// Keys at the ends of the 64-bit range: a dense span near INT64_MIN must
// not catch INT64_MAX (its distance wraps), and a span as wide as the range
// takes the hash table.
TEST(HashJoin, IntegerKeysAtTheEndsOfTheRange) {
  const int64_t lo = std::numeric_limits<int64_t>::min(), hi = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(pairs(make_i64_column(std::vector<int64_t>{hi, lo + 1, -1, lo}),
                  make_i64_column(std::vector<int64_t>{lo, lo + 1, lo + 2})),
            2u);
  EXPECT_EQ(pairs(make_i64_column(std::vector<int64_t>{hi, lo, 0, hi - 1}), make_i64_column(std::vector<int64_t>{lo, hi})),
            2u);
  EXPECT_EQ(pairs(make_i64_column(std::vector<int64_t>{5, 5, 6}), make_i64_column(std::vector<int64_t>{5, 5})), 4u);
}

// A dense build under a result with text columns (the pair lists), probed
// with float keys: integral floats find their integer, others nothing.
TEST(HashJoin, DenseBuildUnderTextColumnsAndFloatProbeKeys) {
  Frame left = frame_of_column("k", make_f64_column(std::vector<double>{2.0, 0.5, 3.0, kNaN, -1.0, 2.0}));
  Frame right = frame_of({"rk", "s"}, [] {
    std::vector<Column> c;
    c.push_back(make_i64_column(std::vector<int64_t>{3, 2, 1}));
    c.push_back(make_text_column({"c", "b", "a"}));
    return c;
  }());
  auto out = hash_join_frames(left, right, "k", "rk");
  ASSERT_TRUE(out.ok()) << out.error();
  ASSERT_EQ(out->blocks.size(), 1u);
  const Block& b = out->blocks[0];
  EXPECT_EQ(f64_values(b.columns[0]), (std::vector<double>{2.0, 3.0, 2.0}));
  EXPECT_EQ(i64_values(b.columns[1]), (std::vector<int64_t>{2, 3, 2}));
  EXPECT_EQ(text_values(b.columns[2]), (std::vector<std::string>{"b", "c", "b"}));
}

TEST(HashJoin, ResultsPastTheMemoryBudgetAreRefusedBeforeTheyAreBuilt) {
  // 100 rows on one key joined with themselves: 10000 result rows. A row
  // takes 8 bytes per fixed-width column, a NULL flag per column that has
  // them, per text column 4 of offset and its mean text bytes ("ab": 2), and
  // 8 bytes of row numbers when a text column has it gathered from pairs.
  std::vector<int64_t> keys(100, 7);
  std::vector<std::string> texts(100, "ab");
  const Frame numbers = frame_of({"k", "v"}, [&] {
    std::vector<Column> c;
    c.push_back(make_i64_column(keys));
    c.push_back(make_f64_column(std::vector<double>(100, 1.5)));
    return c;
  }());
  const Frame with_text = frame_of({"k", "t"}, [&] {
    std::vector<Column> c;
    c.push_back(make_i64_column(keys));
    c.push_back(make_text_column(texts));
    return c;
  }());
  const Frame text_key = frame_of_column("k", make_text_column(texts));
  Frame nullable = numbers;
  nullable.blocks[0].columns[1].validity.emplace(std::size_t{100}, uint8_t{1});
  struct Case {
    const char* what;
    const Frame* frame;
    uint64_t bytes;  // the result's size
  } cases[] = {
      {"fixed-width columns, written straight from the probe", &numbers, 10000 * (4 * 8)},
      {"a column with NULL flags", &nullable, 10000 * (4 * 8 + 2)},
      {"a text column, gathered from pairs", &with_text, 10000 * (8 + 2 * (8 + 4 + 2))},
      {"text keys", &text_key, 10000 * (8 + 2 * (4 + 2))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      BudgetScope budget(c.bytes - 1);
      auto r = hash_join_frames(*c.frame, *c.frame, "k", "k");
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), "the result of 10000 rows would take " + std::to_string(c.bytes) +
                               " bytes, more than the memory budget of " + std::to_string(c.bytes - 1) + " bytes");
    }
    BudgetScope budget(c.bytes);
    auto r = hash_join_frames(*c.frame, *c.frame, "k", "k");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->total_rows, 10000u);
  }
}
