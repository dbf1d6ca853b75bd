#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <string>

#include "engine/compute/sort.h"
#include "compute/sort_checks.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::test;

namespace {

std::vector<uint64_t> vec(const Buffer<uint64_t>& b) { return std::vector<uint64_t>(b.begin(), b.end()); }

}  // namespace

TEST(Sort, TiesKeepInputOrderBothWays) {
  // Small and large inputs alike: equal keys keep their order.
  for (std::size_t n : {5u, 20u, 21u, 5000u}) {
    std::vector<int64_t> keys(n), ids(n);
    for (std::size_t i = 0; i < n; ++i) {
      keys[i] = static_cast<int64_t>(i % 3);
      ids[i] = static_cast<int64_t>(i);
    }
    std::vector<Column> cols;
    cols.push_back(make_i64_column(keys));
    cols.push_back(make_i64_column(ids));
    Frame f = std::move(frame_from_block(make_block({"k", "i"}, std::move(cols)))).value();
    for (bool desc : {false, true}) {
      auto s = sort_frame(f, "k", desc);
      ASSERT_TRUE(s.ok());
      auto k = i64_values(s->blocks[0].columns[0]);
      auto i = i64_values(s->blocks[0].columns[1]);
      for (std::size_t r = 1; r < n; ++r) {
        ASSERT_TRUE(desc ? k[r - 1] >= k[r] : k[r - 1] <= k[r]) << n;
        if (k[r - 1] == k[r]) {
          ASSERT_LT(i[r - 1], i[r]) << n << (desc ? " desc" : " asc");
        }
      }
    }
  }
}

TEST(Sort, TypedKeys) {
  // Int64 beyond 2^53 keeps its order.
  const int64_t big = (int64_t{1} << 53);
  EXPECT_EQ(vec(argsort_column(frame_of_column("k", make_i64_column(std::vector<int64_t>{big + 1, big, -big})), 0, false)),
            (std::vector<uint64_t>{2, 1, 0}));
  // Dates and timestamps as integers, negatives first.
  EXPECT_EQ(vec(argsort_column(frame_of_column("d", make_i64_column(std::vector<int64_t>{5, -1, 0}, ColumnType::date())), 0, false)),
            (std::vector<uint64_t>{1, 2, 0}));
  EXPECT_EQ(vec(argsort_column(frame_of_column("d", make_i64_column(std::vector<int64_t>{5, -300, 7}, ColumnType::decimal(2))), 0, true)),
            (std::vector<uint64_t>{2, 0, 1}));
  // Booleans as 0/1 (any non-zero byte is 1).
  EXPECT_EQ(vec(argsort_column(frame_of_column("b", make_bool_column(std::vector<uint8_t>{2, 0, 1, 0})), 0, false)),
            (std::vector<uint64_t>{1, 3, 0, 2}));
  // Texts bytewise (UTF-8 bytes above ASCII sort after it).
  EXPECT_EQ(vec(argsort_column(frame_of_column("t", make_text_column({"b", "\xC3\xA9", "a", "", "ab"})), 0, false)),
            (std::vector<uint64_t>{3, 2, 4, 0, 1}));
  EXPECT_EQ(vec(argsort_column(frame_of_column("t", make_text_column({"b", "a", "b"})), 0, true)), (std::vector<uint64_t>{0, 2, 1}));
}

TEST(Sort, FloatTotalOrder) {
  const std::vector<double> v = {3.0, kNaN, -0.0, 0.0, -std::numeric_limits<double>::infinity(), 1.0, kNaN, -2.0};
  EXPECT_EQ(vec(argsort_f64(v, false)), (std::vector<uint64_t>{4, 7, 2, 3, 5, 0, 1, 6}));
  EXPECT_EQ(vec(argsort_f64(v, true)), (std::vector<uint64_t>{1, 6, 0, 5, 2, 3, 7, 4}));
  EXPECT_TRUE(argsort_f64({}, false).empty());
  EXPECT_EQ(vec(argsort_f64(std::vector<double>{1.0}, true)), (std::vector<uint64_t>{0}));
}

TEST(Sort, WideAndNarrowKeyRanges) {
  // Exercises radix passes over full 64-bit keys and over a few bits, and
  // a few wide keys repeated many times (groups of equal keys split by
  // their top digits and left in row order).
  std::mt19937_64 rng(7);
  std::vector<int64_t> few_wide(50);
  for (auto& x : few_wide) x = static_cast<int64_t>(rng());
  for (uint64_t range : {uint64_t{2}, uint64_t{1000}, ~uint64_t{0}, uint64_t{0}}) {
    std::vector<int64_t> v(70000);
    for (auto& x : v)
      x = range == 0 ? few_wide[rng() % few_wide.size()]
                     : static_cast<int64_t>(range == ~uint64_t{0} ? rng() : rng() % range);
    Frame f = frame_of_column("k", make_i64_column(v));
    for (bool desc : {false, true}) {
      auto order = argsort_column(f, 0, desc);
      EXPECT_TRUE(stably_sorted(v, order, [&](int64_t a, int64_t b) { return desc ? b < a : a < b; })) << range;
    }
  }
}

TEST(Sort, CrowdedKeysAmongWideOnes) {
  // 1.5 million keys: some crowded into a narrow range with many repeats,
  // the rest spread over the whole range; a NULL now and then. One in twenty
  // crowded makes one bucket of the first split larger than the rest, split
  // again; seven in eight crowded leave the split nothing to gain, and the
  // passes over the whole list take the keys. Every order is a stable sort
  // of the values, NULL rows last in row order.
  for (const uint64_t crowded_in_160 : {8u, 140u}) {
    SCOPED_TRACE(crowded_in_160);
    std::mt19937_64 rng(11);
    const std::size_t n = 1500000;
    std::vector<int64_t> v(n);
    std::vector<uint8_t> valid(n);
    for (std::size_t i = 0; i < n; ++i) {
      const uint64_t h = rng();
      v[i] = h % 160 >= crowded_in_160 ? static_cast<int64_t>(rng()) : int64_t{1} << 40 | static_cast<int64_t>(h % 5000);
      valid[i] = h % 97 != 5;
    }
    Column c = make_i64_column(v);
    c.validity.emplace(valid.data(), n);
    Frame f = frame_of_column("k", std::move(c));
    for (bool desc : {false, true}) {
      SCOPED_TRACE(desc ? "descending" : "ascending");
      const Buffer<uint64_t> order = argsort_column(f, 0, desc);
      const std::size_t values = n - static_cast<std::size_t>(std::count(valid.begin(), valid.end(), 0));
      ASSERT_EQ(order.size(), n);
      // The values first, sorted; then the NULL rows ascending.
      std::vector<uint64_t> head(order.begin(), order.begin() + values);
      for (uint64_t p : head) ASSERT_TRUE(valid[p]);
      for (std::size_t i = 1; i < values; ++i) {
        const int64_t a = v[head[i - 1]], b = v[head[i]];
        ASSERT_TRUE(desc ? a >= b : a <= b) << i;
        if (a == b) {
          ASSERT_LT(head[i - 1], head[i]) << i;
        }
      }
      for (std::size_t i = values + 1; i < n; ++i) ASSERT_LT(order[i - 1], order[i]);
    }
  }
}

TEST(Sort, TakeRowsReadsDamagedBlocksAsTheyAre) {
  // A block whose values stop short (the rest read as zero), one whose text
  // offsets fall or run past the bytes (those rows read empty), texts ending
  // right at the end of their bytes (short and long), gathered through every
  // column together and through one column alone.
  Frame f;
  Block a = id_name_block({10, 20, 30}, {"abc", "0123456789abcdefXYZ", "q"});
  Block b = id_name_block({40, 50, 60}, {"xy", "zz", "w"});
  ASSERT_TRUE(add_block(f, std::move(a)).ok());
  ASSERT_TRUE(add_block(f, std::move(b)).ok());
  f.blocks[0].columns[0].data.resize(16);     // the third value is missing
  (*f.blocks[1].columns[1].offsets)[1] = 5;   // row 0 takes every byte; row 1's offsets fall
  (*f.blocks[1].columns[1].offsets)[3] = 99;  // row 2 runs past the bytes
  const std::vector<uint64_t> pos = {2, 1, 0, 3, 4, 5, 7, 1, 2};
  auto r = take_rows(f, pos);
  ASSERT_TRUE(r.ok()) << r.error();
  const Column& id = r->blocks[0].columns[0];
  const Column& name = r->blocks[0].columns[1];
  EXPECT_EQ(i64_values(id), (std::vector<int64_t>{0, 20, 10, 40, 50, 60, 0, 20, 0}));
  EXPECT_EQ(text_values(name),
            (std::vector<std::string>{"q", "0123456789abcdefXYZ", "abc", "xyzzw", "", "", "", "0123456789abcdefXYZ", "q"}));
  EXPECT_TRUE(name.check().ok());
  auto one = take_column(f, 1, pos);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(text_values(*one), text_values(name));
  auto bad = take_column(f, 5, pos);
  EXPECT_FALSE(bad.ok());
}

TEST(Sort, TakeRowsCarriesValidityAndBytes) {
  Frame f;
  ASSERT_TRUE(add_block(f, id_name_block({1, 2}, {"ok", "bad\xFF"})).ok());
  ASSERT_TRUE(add_block(f, id_name_block({3}, {"z"})).ok());
  f.blocks[0].columns[0].validity.emplace(ByteBuffer{1, 0});
  std::vector<uint64_t> pos = {2, 1, 1, 0, 9};
  auto r = take_rows(f, pos);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->blocks.size(), 1u);
  EXPECT_EQ(r->total_rows, 5u);
  const Column& id = r->blocks[0].columns[0];
  const Column& name = r->blocks[0].columns[1];
  EXPECT_EQ(i64_values(id), (std::vector<int64_t>{3, 2, 2, 1, 0}));
  ASSERT_TRUE(id.validity.has_value());
  EXPECT_EQ(std::vector<uint8_t>(id.validity->begin(), id.validity->end()), (std::vector<uint8_t>{1, 0, 0, 1, 0}));
  EXPECT_EQ(text_values(name), (std::vector<std::string>{"z", "bad\xFF", "bad\xFF", "ok", ""}));
  EXPECT_TRUE(name.check().ok());

  // Zero rows: one empty block, same schema.
  Frame empty;
  empty.schema = f.schema;
  auto e = take_rows(empty, {});
  ASSERT_TRUE(e.ok());
  ASSERT_EQ(e->blocks.size(), 1u);
  EXPECT_EQ(e->blocks[0].rows, 0u);
  EXPECT_EQ(e->blocks[0].columns.size(), 2u);
  EXPECT_TRUE(e->blocks[0].columns[1].check().ok());
  EXPECT_EQ(e->schema, f.schema);
}

TEST(Sort, TakeRowsGathersAcrossManyBlocks) {
  // Blocks of uneven sizes (some empty), validity on some blocks only, and
  // enough positions to run the gathers in parallel; every row checked
  // against the block it came from.
  std::mt19937_64 rng(7);
  Frame f;
  struct Row { int64_t id; uint8_t valid; bool flag; std::string text; };
  std::vector<Row> ref;
  const std::vector<uint64_t> sizes = {0, 1, 70000, 0, 3, 90001, 17, 0, 120000, 2};
  for (std::size_t bi = 0; bi < sizes.size(); ++bi) {
    std::vector<int64_t> ids;
    std::vector<uint8_t> valid, flags;
    std::vector<std::string> texts;
    for (uint64_t r = 0; r < sizes[bi]; ++r) {
      ids.push_back(static_cast<int64_t>(ref.size()) * 3 - 5);
      valid.push_back(bi % 3 == 2 ? (r % 7 != 0) : 1);
      flags.push_back(r % 5 == 1);
      texts.push_back(r % 11 == 0 ? "" : "b" + std::to_string(bi) + "r" + std::to_string(r));
      ref.push_back({ids.back(), valid.back(), flags.back() != 0, texts.back()});
    }
    std::vector<Column> cols;
    cols.push_back(make_i64_column(ids));
    if (bi % 3 == 2) cols.back().validity.emplace(ByteBuffer(valid.data(), valid.size()));
    cols.push_back(make_bool_column(flags));
    cols.push_back(make_text_column(texts));
    ASSERT_TRUE(add_block(f, make_block({"id", "flag", "s"}, std::move(cols))).ok());
  }
  std::vector<uint64_t> pos(300000);
  for (auto& p : pos) p = rng() % (ref.size() + 50);  // a few past the end
  for (std::size_t k = 1000; k < 90000; ++k) pos[k] = k + 60000;  // a run crossing block edges
  auto r = take_rows(f, pos);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->blocks.size(), 1u);
  const Column& id = r->blocks[0].columns[0];
  const Column& flag = r->blocks[0].columns[1];
  const Column& s = r->blocks[0].columns[2];
  ASSERT_TRUE(id.validity && s.validity && flag.validity);  // positions past the end are NULL rows
  for (const Column* c : {&id, &flag, &s}) EXPECT_TRUE(c->check().ok());
  std::size_t bad = 0;
  for (std::size_t k = 0; k < pos.size() && bad < 5; ++k) {
    const bool in = pos[k] < ref.size();
    const Row want = in ? ref[pos[k]] : Row{0, 0, false, ""};
    if (id.values<int64_t>()[k] != want.id || (*id.validity)[k] != want.valid || flag.data[k] != want.flag ||
        (*flag.validity)[k] != (in ? 1 : 0) || s.text(k) != want.text) {
      ADD_FAILURE() << "position " << k << " (row " << pos[k] << ")";
      ++bad;
    }
  }
}

TEST(Sort, NullRowsLastAtScale) {
  // 250,000 rows in blocks of uneven sizes: some blocks without flags, one all
  // NULL, one whose flag list stops 10 rows short (those rows are NULL, as the
  // row gather reads them). The split into values and NULL rows runs over
  // many chunks, the values through the radix passes and the parallel text
  // sort; the NULL slots hold values from the key range.
  std::mt19937_64 rng(11);
  const std::vector<std::size_t> sizes = {0, 70001, 3, 90000, 1, 89995};
  std::vector<double> fk;
  std::vector<int64_t> ik;
  std::vector<std::string> sk;
  std::vector<uint8_t> valid;
  Frame f;
  for (std::size_t bi = 0; bi < sizes.size(); ++bi) {
    const bool flags = bi != 2;
    std::vector<double> fb;
    std::vector<int64_t> ib, idb;
    std::vector<std::string> sb;
    std::vector<uint8_t> vb;
    for (std::size_t r = 0; r < sizes[bi]; ++r) {
      const int64_t k = static_cast<int64_t>(rng() % 1001) - 500;
      idb.push_back(static_cast<int64_t>(fk.size()));
      fb.push_back(k % 97 == 0 ? kNaN : static_cast<double>(k) / 8.0);
      ib.push_back(k * 1'000'000'007);
      sb.push_back("t" + std::to_string(k));
      vb.push_back(bi == 4 ? 0 : flags ? rng() % 5 != 0 : 1);
      if (bi == 5 && r + 10 >= sizes[bi]) vb.back() = 0;
      fk.push_back(fb.back());
      ik.push_back(ib.back());
      sk.push_back(sb.back());
      valid.push_back(vb.back());
    }
    std::vector<Column> cols;
    cols.push_back(make_f64_column(fb));
    cols.push_back(make_i64_column(ib));
    cols.push_back(make_text_column(sb));
    cols.push_back(make_i64_column(idb));
    if (flags)
      for (std::size_t c = 0; c < 3; ++c)
        cols[c].validity.emplace(vb.data(), bi == 5 ? vb.size() - 10 : vb.size());
    ASSERT_TRUE(add_block(f, make_block({"f", "i", "s", "id"}, std::move(cols))).ok());
  }
  // The values stably by key, then the NULL rows in row order.
  auto want = [&](auto less) {
    std::vector<uint64_t> values, nulls;
    for (uint64_t r = 0; r < valid.size(); ++r) (valid[r] ? values : nulls).push_back(r);
    std::stable_sort(values.begin(), values.end(), less);
    values.insert(values.end(), nulls.begin(), nulls.end());
    return values;
  };
  for (bool desc : {false, true}) {
    SCOPED_TRACE(desc ? "descending" : "ascending");
    EXPECT_EQ(vec(argsort_column(f, 0, desc)), want([&](uint64_t a, uint64_t b) {
                return desc ? total_less(fk[b], fk[a]) : total_less(fk[a], fk[b]);
              }));
    EXPECT_EQ(vec(argsort_column(f, 1, desc)),
              want([&](uint64_t a, uint64_t b) { return desc ? ik[b] < ik[a] : ik[a] < ik[b]; }));
    EXPECT_EQ(vec(argsort_column(f, 2, desc)),
              want([&](uint64_t a, uint64_t b) { return desc ? sk[b] < sk[a] : sk[a] < sk[b]; }));
  }
}

TEST(Sort, NullFlagsOfAKey) {
  // Flags over a row range across blocks; none NULL reads as no flags.
  Frame f;
  std::vector<Column> a;
  a.push_back(with_validity(make_i64_column(std::vector<int64_t>{1, 2, 3}), {1, 0, 1}));
  ASSERT_TRUE(add_block(f, make_block({"k"}, std::move(a))).ok());
  std::vector<Column> b;
  b.push_back(make_i64_column(std::vector<int64_t>{4, 5}));
  ASSERT_TRUE(add_block(f, make_block({"k"}, std::move(b))).ok());
  std::vector<Column> c;
  c.push_back(with_validity(make_i64_column(std::vector<int64_t>{6, 7, 8}), {1, 1}));  // row 8 past the flags
  ASSERT_TRUE(add_block(f, make_block({"k"}, std::move(c))).ok());
  auto flags = [&](uint64_t begin, uint64_t count) {
    ByteBuffer v = sort_key_validity(f, 0, begin, count);
    return std::vector<uint8_t>(v.begin(), v.end());
  };
  EXPECT_EQ(flags(0, UINT64_MAX), (std::vector<uint8_t>{1, 0, 1, 1, 1, 1, 1, 0}));
  EXPECT_EQ(flags(1, 3), (std::vector<uint8_t>{0, 1, 1}));
  EXPECT_TRUE(flags(2, 4).empty());  // rows 2 .. 5 all hold a value
  EXPECT_EQ(flags(6, 99), (std::vector<uint8_t>{1, 0}));
  EXPECT_TRUE(flags(9, 5).empty());
  EXPECT_TRUE(sort_key_validity(f, 7).empty());  // no such column: every row reads as zero
}
