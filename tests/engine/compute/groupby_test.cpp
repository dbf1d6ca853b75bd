// Hash group-by: exact keys, first-appearance order, reductions, many-block
// frames and key numbering.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <unordered_map>

#include "engine/compute/aggkind.h"
#include "engine/compute/compare.h"
#include "engine/compute/groupby.h"
#include "engine/compute/hash_kit.h"
#include "capi/helper.h"
#include "sorvan.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::test;

namespace {

std::vector<double> f64_at(const Frame& f, std::size_t col) { return f64_values(f.blocks.at(0).columns.at(col)); }

}  // namespace

TEST(AggKindNames, ParseIsCaseInsensitiveAndExact) {
  struct Case {
    const char* name;
    AggKind kind;
  } cases[] = {{"sum", AggKind::Sum},       {"SUM", AggKind::Sum},      {"Avg", AggKind::Mean},
               {"mean", AggKind::Mean},     {"AVERAGE", AggKind::Mean}, {"min", AggKind::Min},
               {"Max", AggKind::Max},       {"count", AggKind::Count},  {"std", AggKind::Std},
               {"StdDev", AggKind::Std},    {"", AggKind::Unknown},     {" sum", AggKind::Unknown},
               {"median", AggKind::Unknown}};
  for (auto& c : cases) EXPECT_EQ(parse_agg_kind(c.name), c.kind) << c.name;
  EXPECT_EQ(static_cast<int>(AggKind::Std), 5);
  EXPECT_EQ(static_cast<int>(AggKind::Unknown), 6);
}

TEST(GroupBy, TextKeysInFirstAppearanceOrder) {
  std::vector<Column> cols;
  cols.push_back(make_text_column({"b", "a", "b", "c"}));
  cols.push_back(make_f64_column(std::vector<double>{1, 2, 3, 4}));
  Frame f = frame_of({"k", "v"}, std::move(cols));
  auto out = group_by_aggregate(f, {"k"}, {{"v", AggKind::Sum}, {"v", AggKind::Count}});
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->schema->column_names, (std::vector<std::string>{"k", "v", "v"}));
  EXPECT_EQ(out->schema->column_types[2], ColumnType::int64());
  EXPECT_EQ(text_values(out->blocks[0].columns[0]), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(f64_at(*out, 1), (std::vector<double>{4, 2, 4}));
  EXPECT_EQ(i64_values(out->blocks[0].columns[2]), (std::vector<int64_t>{2, 1, 1}));
  EXPECT_EQ(out->total_rows, 3u);
  EXPECT_FALSE(out->blocks[0].columns[0].validity.has_value());
}

TEST(GroupBy, KeysAreExact) {
  // Texts that a joined-text key would confuse: a NUL inside a value, invalid
  // UTF-8 sequences, the literal "__null__", and pairs that join alike.
  Frame f;
  {
    std::vector<Column> c2;
    c2.push_back(make_text_column({std::string("x\0y", 3), "x", "\xff", "\xfe", "__null__", "a", std::string("a\0b", 3)}));
    c2.push_back(make_text_column({"", "y", "", "", "", std::string("b\0c", 3), "c"}));
    c2.push_back(make_f64_column(std::vector<double>{1, 1, 1, 1, 1, 1, 1}));
    f = frame_of({"a", "b", "v"}, std::move(c2));
  }
  auto one = group_by_aggregate(f, {"a"}, {{"v", AggKind::Count}});
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->total_rows, 7u);
  auto two = group_by_aggregate(f, {"a", "b"}, {{"v", AggKind::Count}});
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->total_rows, 7u);
  EXPECT_EQ(text_values(two->blocks[0].columns[0])[2], "\xff");
}

TEST(GroupBy, FloatKeysByValue) {
  std::vector<double> keys = {12.0, 0.000025, 1e16, 0.0, -0.0, NAN, -NAN, 12.0, std::nan("7")};
  std::vector<Column> cols;
  cols.push_back(make_f64_column(keys));
  cols.push_back(make_i64_column(std::vector<int64_t>{1, 1, 1, 1, 1, 1, 1, 1, 1}));
  Frame f = frame_of({"k", "n"}, std::move(cols));
  auto out = group_by_aggregate(f, {"k"}, {{"n", AggKind::Sum}});
  ASSERT_TRUE(out.ok());
  // 12.0, 2.5e-5, 1e16, one group for 0.0 and -0.0 (keyed by its first
  // row's 0.0), and one group for every NaN.
  ASSERT_EQ(out->total_rows, 5u);
  auto k = f64_at(*out, 0);
  EXPECT_FALSE(std::signbit(k[3]));
  EXPECT_TRUE(std::isnan(k[4]));
  EXPECT_EQ(f64_at(*out, 1), (std::vector<double>{2, 1, 1, 2, 3}));
}

TEST(GroupBy, ReductionRules) {
  std::vector<Column> cols;
  cols.push_back(make_i64_column(std::vector<int64_t>{1, 1, 1, 1, 2, 3, 3}));
  cols.push_back(make_f64_column(std::vector<double>{1, 2, 3, 4, 7, NAN, 5}));
  Column dec = make_i64_column(std::vector<int64_t>{150, 250, 0, 0, 1, 0, 0}, ColumnType::decimal(2));
  cols.push_back(std::move(dec));
  cols.push_back(make_text_column({"10", " 2 ", "", "inf", "1e3", "+4", "nan"}));
  Frame f = frame_of({"k", "v", "d", "s"}, std::move(cols));
  auto out = group_by_aggregate(f, {"k"},
                                {{"v", AggKind::Std},
                                 {"v", AggKind::Min},
                                 {"v", AggKind::Max},
                                 {"v", AggKind::Mean},
                                 {"d", AggKind::Sum},
                                 {"s", AggKind::Min},
                                 {"s", AggKind::Max}});
  ASSERT_TRUE(out.ok()) << out.error();
  auto std_ = f64_at(*out, 1);
  EXPECT_DOUBLE_EQ(std_[0], std::sqrt(5.0 / 3.0));
  EXPECT_EQ(std_[1], 0.0);  // one row
  EXPECT_EQ(f64_at(*out, 2), (std::vector<double>{1, 7, 5}));  // NaN skipped by Min
  EXPECT_EQ(f64_at(*out, 3), (std::vector<double>{4, 7, 5}));
  EXPECT_EQ(f64_at(*out, 4)[0], 2.5);
  EXPECT_DOUBLE_EQ(f64_at(*out, 5)[0], 4.0);  // 1.50 + 2.50
  EXPECT_EQ(f64_at(*out, 6)[0], 0.0);          // "10", " 2 ", "" -> 0, "inf"
  EXPECT_EQ(f64_at(*out, 7)[0], std::numeric_limits<double>::infinity());
  EXPECT_EQ(f64_at(*out, 6)[2], 4.0);  // "+4", "nan" skipped
}

TEST(GroupBy, ManyBlocksManyGroupsMatchASimpleModel) {
  // Enough rows for several parallel pieces; keys and values from a formula.
  const int64_t n = 400000;
  Frame f;
  for (int64_t start = 0; start < n; start += 70000) {
    std::vector<int64_t> k, k2;
    std::vector<std::string> t;
    std::vector<double> v;
    for (int64_t i = start; i < std::min(n, start + 70000); ++i) {
      k.push_back((i * 7919) % 5003);
      k2.push_back(i % 3);
      t.push_back("t" + std::to_string((i * 31) % 997));
      v.push_back(static_cast<double>(i % 100));
    }
    std::vector<Column> cols;
    cols.push_back(make_i64_column(k));
    cols.push_back(make_i64_column(k2));
    cols.push_back(make_text_column(t));
    cols.push_back(make_f64_column(v));
    ASSERT_TRUE(add_block(f, make_block({"k", "k2", "t", "v"}, std::move(cols))).ok());
  }
  auto out = group_by_aggregate(f, {"k", "k2"}, {{"v", AggKind::Sum}, {"v", AggKind::Count}});
  ASSERT_TRUE(out.ok());
  std::map<std::pair<int64_t, int64_t>, std::pair<double, int64_t>> model;
  std::vector<std::pair<int64_t, int64_t>> order;
  for (int64_t i = 0; i < n; ++i) {
    auto key = std::make_pair((i * 7919) % 5003, i % 3);
    if (!model.count(key)) order.push_back(key);
    model[key].first += static_cast<double>(i % 100);
    model[key].second += 1;
  }
  ASSERT_EQ(out->total_rows, order.size());
  const auto& b = out->blocks[0];
  for (std::size_t g = 0; g < order.size(); ++g) {
    ASSERT_EQ(b.columns[0].values<int64_t>()[g], order[g].first) << g;
    ASSERT_EQ(b.columns[1].values<int64_t>()[g], order[g].second) << g;
    ASSERT_EQ(b.columns[2].values<double>()[g], model[order[g]].first) << g;
    ASSERT_EQ(b.columns[3].values<int64_t>()[g], model[order[g]].second) << g;
  }
  // One key column: every reduction against the model, groups in order.
  auto one = group_by_aggregate(f, {"k"},
                                {{"v", AggKind::Mean}, {"v", AggKind::Min}, {"v", AggKind::Max}, {"v", AggKind::Std}});
  ASSERT_TRUE(one.ok());
  std::map<int64_t, std::vector<double>> vals;
  std::vector<int64_t> korder;
  for (int64_t i = 0; i < n; ++i) {
    auto& list = vals[(i * 7919) % 5003];
    if (list.empty()) korder.push_back((i * 7919) % 5003);
    list.push_back(static_cast<double>(i % 100));
  }
  ASSERT_EQ(one->total_rows, korder.size());
  const auto& c = one->blocks[0].columns;
  for (std::size_t g = 0; g < korder.size(); ++g) {
    const auto& list = vals[korder[g]];
    double sum = 0, q = 0;
    for (double x : list) sum += x;
    const double mean = sum / list.size();
    for (double x : list) q += (x - mean) * (x - mean);
    ASSERT_EQ(c[0].values<int64_t>()[g], korder[g]) << g;
    ASSERT_DOUBLE_EQ(c[1].values<double>()[g], mean) << g;
    ASSERT_EQ(c[2].values<double>()[g], *std::min_element(list.begin(), list.end())) << g;
    ASSERT_EQ(c[3].values<double>()[g], *std::max_element(list.begin(), list.end())) << g;
    ASSERT_NEAR(c[4].values<double>()[g], std::sqrt(q / (list.size() - 1)), 1e-9) << g;
  }
  auto by_text = group_by_aggregate(f, {"t"}, {{"v", AggKind::Count}});
  ASSERT_TRUE(by_text.ok());
  EXPECT_EQ(by_text->total_rows, 997u);
  EXPECT_EQ(text_values(by_text->blocks[0].columns[0])[1], "t31");
}

TEST(GroupBy, ManyDistinctKeysSumLikeRangesDo) {
  // Keys that recur in every row range (more distinct keys than a range can
  // pre-aggregate) and keys that do not: either way a group's sum is its
  // per-range partial sums (rows in order) added range after range, so the
  // result is exact to the bit, and groups come in first-appearance order.
  const uint64_t n = 300000;
  uint64_t range_rows = 1;
  std::size_t ranges = 0;
  gbkit::RangeGrouping::plan(n, range_rows, ranges);
  ASSERT_GT(ranges, 1u);
  auto value = [](uint64_t i) { return 0.1 * static_cast<double>(i % 997) + 1e-3 * static_cast<double>(i % 7) + 1.0 / 3; };
  std::vector<int64_t> many(n), few(n);
  std::vector<std::string> text(n);
  std::vector<double> v(n);
  std::vector<uint8_t> valid(n);
  for (uint64_t i = 0; i < n; ++i) {
    many[i] = static_cast<int64_t>((i * 7919) % 150001);
    few[i] = static_cast<int64_t>((i * 31) % 1000);
    text[i] = "key_" + std::to_string((i * 104729) % 120011);
    v[i] = value(i);
    valid[i] = i % 11 != 0;
  }
  std::vector<Column> cols;
  cols.push_back(make_i64_column(many));
  cols.push_back(make_i64_column(few));
  cols.push_back(make_text_column(text));
  cols.push_back(make_f64_column(v));
  Column nullable = make_i64_column(many);
  nullable.validity.emplace(valid.data(), n);
  cols.push_back(std::move(nullable));
  Frame f = frame_of({"many", "few", "text", "v", "nullable"}, std::move(cols));

  // The model: group keys as strings, in first-appearance order.
  struct Model {
    std::vector<std::string> order;  // group keys
    std::vector<double> sum, min, max;
    std::vector<int64_t> count;
  };
  auto model_of = [&](auto&& key_of) {
    Model m;
    std::unordered_map<std::string, std::size_t> id;
    for (std::size_t r = 0; r < ranges; ++r) {
      std::unordered_map<std::size_t, double> partial;
      std::vector<std::size_t> seen;
      for (uint64_t i = r * range_rows; i < std::min<uint64_t>(n, (r + 1) * range_rows); ++i) {
        auto [it, fresh] = id.emplace(key_of(i), m.order.size());
        const std::size_t g = it->second;
        if (fresh) {
          m.order.push_back(it->first);
          m.sum.push_back(-0.0);
          m.min.push_back(v[i]);
          m.max.push_back(v[i]);
          m.count.push_back(0);
        }
        auto [p, first_here] = partial.emplace(g, -0.0);
        if (first_here) seen.push_back(g);
        p->second += v[i];
        m.count[g]++;
        m.min[g] = std::min(m.min[g], v[i]);
        m.max[g] = std::max(m.max[g], v[i]);
      }
      for (std::size_t g : seen) m.sum[g] += partial[g];
    }
    return m;
  };
  struct Case {
    std::vector<std::string> keys;
    std::function<std::string(uint64_t)> key_of;
  } cases[] = {
      {{"many"}, [&](uint64_t i) { return std::to_string(many[i]); }},
      {{"few"}, [&](uint64_t i) { return std::to_string(few[i]); }},
      {{"text"}, [&](uint64_t i) { return text[i]; }},
      {{"few", "many"}, [&](uint64_t i) { return std::to_string(few[i]) + "/" + std::to_string(many[i]); }},
      {{"nullable"}, [&](uint64_t i) { return valid[i] ? std::to_string(many[i]) : std::string("NULL"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys.back());
    const Model m = model_of(c.key_of);
    auto out = group_by_aggregate(f, c.keys, {{"v", AggKind::Sum}, {"v", AggKind::Min}, {"v", AggKind::Max}, {"v", AggKind::Count}});
    ASSERT_TRUE(out.ok()) << out.error();
    ASSERT_EQ(out->total_rows, m.order.size());
    const auto& b = out->blocks[0];
    const std::size_t nk = c.keys.size();
    const std::vector<int64_t> first_key = c.keys[0] == "text" ? std::vector<int64_t>{} : i64_values(b.columns[0]);
    const std::vector<std::string> first_text = c.keys[0] == "text" ? text_values(b.columns[0]) : std::vector<std::string>{};
    for (std::size_t g = 0; g < m.order.size(); ++g) {
      const std::string& k = m.order[g];
      if (c.keys[0] == "text") {
        ASSERT_EQ(first_text[g], k) << g;
      } else if (c.keys[0] == "nullable") {
        const bool is_null = b.columns[0].validity && !(*b.columns[0].validity)[g];
        ASSERT_EQ(is_null ? std::string("NULL") : std::to_string(first_key[g]), k) << g;
      } else {
        ASSERT_EQ(std::to_string(first_key[g]), k.substr(0, k.find('/'))) << g;
      }
      ASSERT_EQ(b.columns[nk].values<double>()[g], m.sum[g]) << g;
      ASSERT_EQ(b.columns[nk + 1].values<double>()[g], m.min[g]) << g;
      ASSERT_EQ(b.columns[nk + 2].values<double>()[g], m.max[g]) << g;
      ASSERT_EQ(b.columns[nk + 3].values<int64_t>()[g], m.count[g]) << g;
    }
  }
}

TEST(GroupBy, EngineErrors) {
  std::vector<Column> cols;
  cols.push_back(make_i64_column(std::vector<int64_t>{1}));
  Frame f = frame_of({"a"}, std::move(cols));
  EXPECT_EQ(group_by_aggregate(f, {}, {{"a", AggKind::Sum}}).error(),
            "GroupBy: at least one group column must be specified.");
  EXPECT_EQ(group_by_aggregate(f, {"a"}, {}).error(), "GroupBy: at least one aggregation spec must be specified.");
  EXPECT_EQ(group_by_aggregate(f, {"A"}, {{"a", AggKind::Sum}}).error(), "GroupBy: group column 'A' not found");
  EXPECT_EQ(group_by_aggregate(f, {"a"}, {{"b", AggKind::Sum}}).error(), "GroupBy: agg column 'b' not found");
  Frame empty;
  auto e = group_by_aggregate(empty, {"nope"}, {});
  ASSERT_TRUE(e.ok());
  EXPECT_TRUE(e->schema->column_names.empty());
  EXPECT_TRUE(e->blocks.empty());
}

// ---- frames of many equal blocks ------------------------------------------------

namespace {

// The columns k (Int64, NULL every 11th row), j (Int64, no NULL), d (Float64 keys with -0.0, 0.0
// and NaN), s (Utf8, NULL every 13th row), v (Float64 values, NULL every 7th
// row) of n rows, cut into blocks of `block` rows (0 = one block).
Frame keyed_frame(uint64_t n, uint64_t block) {
  Frame f;
  for (uint64_t start = 0; start < n; start += block ? block : n) {
    const uint64_t e = block ? std::min(n, start + block) : n;
    std::vector<int64_t> k, j;
    std::vector<double> d, v;
    std::vector<std::string> s;
    ByteBuffer kf, sf, vf;
    for (uint64_t r = start; r < e; ++r) {
      k.push_back(static_cast<int64_t>(r * 2654435761u % 97));
      j.push_back(static_cast<int64_t>(r * 2246822519u % 50021) - 25000);
      const double dk[] = {-0.0, 0.0, std::nan(""), 1.5, -2.25};
      d.push_back(dk[r * 31 % 5]);
      s.push_back(r % 5 == 0 ? std::string() : "name_" + std::to_string(r * 40503u % 61) + std::string(r % 3 * 9, 'q'));
      v.push_back(static_cast<double>(r % 1000) / 8 - 40);
      kf.push_back(r % 11 != 3);
      sf.push_back(r % 13 != 4);
      vf.push_back(r % 7 != 2);
    }
    std::vector<Column> cols;
    cols.push_back(make_i64_column(k));
    cols.push_back(make_f64_column(d));
    cols.push_back(make_text_column(s));
    cols.push_back(make_f64_column(v));
    cols.push_back(make_i64_column(j));
    cols[0].validity.emplace(std::move(kf));
    cols[2].validity.emplace(std::move(sf));
    cols[3].validity.emplace(std::move(vf));
    EXPECT_TRUE(add_block(f, make_block({"k", "d", "s", "v", "j"}, std::move(cols))).ok());
  }
  return f;
}

// Two frames hold the same cells, bit for bit (NULL flags included).
void expect_same_cells(const Frame& a, const Frame& b) {
  ASSERT_EQ(a.total_rows, b.total_rows);
  ASSERT_EQ(a.schema->column_names, b.schema->column_names);
  for (std::size_t c = 0; c < a.schema->column_names.size(); ++c) {
    const FlatColumn x = FlatColumn::of(a, c), y = FlatColumn::of(b, c);
    for (uint64_t r = 0; r < a.total_rows; ++r) {
      ASSERT_EQ(x.valid(r), y.valid(r)) << a.schema->column_names[c] << " row " << r;
      if (a.schema->column_types[c].is_variable()) ASSERT_EQ(x.text(r), y.text(r)) << "row " << r;
      else ASSERT_EQ(x.i64(r), y.i64(r)) << a.schema->column_names[c] << " row " << r;
    }
  }
}

}  // namespace

TEST(GroupBy, ManyEqualBlocksGiveTheOneBlockResult) {
  // Frames read in blocks of a power-of-two size are grouped in place; the
  // groups, their order and every aggregate must match the one-block frame.
  const std::vector<AggSpec> aggs = {{"v", AggKind::Sum},  {"v", AggKind::Mean}, {"v", AggKind::Count},
                                     {"v", AggKind::Min},  {"v", AggKind::Max},  {"v", AggKind::Std},
                                     {"v", AggKind::Sum, false}};
  const std::vector<std::vector<std::string>> keys = {{"k"}, {"j"}, {"d"}, {"s"}, {"k", "s"}, {"d", "k"}};
  for (uint64_t n : {1ull, 64ull, 1000ull, 300000ull}) {
    const Frame one = keyed_frame(n, 0);
    for (uint64_t block : {64ull, 1024ull}) {
      const Frame many = keyed_frame(n, block);
      for (const auto& key : keys) {
        SCOPED_TRACE(::testing::Message() << n << " rows, blocks of " << block << ", key " << key[0]
                                          << (key.size() > 1 ? "+" + key[1] : ""));
        auto a = group_by_aggregate(one, key, aggs);
        auto b = group_by_aggregate(many, key, aggs);
        ASSERT_TRUE(a.ok() && b.ok());
        expect_same_cells(*a, *b);
      }
    }
  }
}

TEST(GroupBy, TextKeysAroundThePackedLengthMatchAModel) {
  // Keys of up to 15 bytes are grouped by a packed copy, longer ones by their
  // bytes: keys that differ only in length, in a trailing NUL or in their
  // last byte must stay apart on both roads, and one long key anywhere sends
  // the whole column to the byte road.
  const std::string nul1("a\0", 2), nul2("a\0\0", 3);
  const std::string l15(15, 'z'), l15b = std::string(14, 'z') + "y", l16(16, 'z');
  struct Case {
    const char* what;
    std::vector<std::string> base;  // keys cycled over the rows
    uint64_t n, block;
    bool numbered;  // base[i] gets a row-derived suffix (many distinct keys)
  } cases[] = {
      {"short, tricky", {"", "a", nul1, nul2, "\xff", l15, l15b, "ab", "b"}, 1000, 64, false},
      {"one 16-byte key", {"", "a", nul1, l15, l16, l15b}, 1000, 64, false},
      {"one row", {l15}, 1, 0, false},
      {"many keys, short", {"k_"}, 300000, 1024, true},
      {"many keys, some long", {"k_", "long_key_prefix_"}, 300000, 1024, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Frame f;
    std::vector<std::string> all_keys;
    for (uint64_t start = 0; start < c.n; start += c.block ? c.block : c.n) {
      const uint64_t e = c.block ? std::min(c.n, start + c.block) : c.n;
      std::vector<std::string> s;
      std::vector<double> v;
      for (uint64_t r = start; r < e; ++r) {
        std::string k = c.base[(r * 7) % c.base.size()];
        if (c.numbered) k += std::to_string(r * 2654435761u % 70001);
        s.push_back(k);
        all_keys.push_back(k);
        v.push_back(static_cast<double>(r % 97));
      }
      std::vector<Column> cols;
      cols.push_back(make_text_column(s));
      cols.push_back(make_f64_column(v));
      ASSERT_TRUE(add_block(f, make_block({"s", "v"}, std::move(cols))).ok());
    }
    auto out = group_by_aggregate(f, {"s"}, {{"v", AggKind::Sum}, {"v", AggKind::Count}});
    ASSERT_TRUE(out.ok()) << out.error();
    std::map<std::string, std::pair<double, int64_t>> model;
    std::vector<std::string> order;
    for (uint64_t r = 0; r < c.n; ++r) {
      auto [it, fresh] = model.try_emplace(all_keys[r]);
      if (fresh) order.push_back(all_keys[r]);
      it->second.first += static_cast<double>(r % 97);
      it->second.second += 1;
    }
    ASSERT_EQ(out->total_rows, order.size());
    const FlatColumn keys = FlatColumn::of(*out, 0), sums = FlatColumn::of(*out, 1), counts = FlatColumn::of(*out, 2);
    for (std::size_t g = 0; g < order.size(); ++g) {
      ASSERT_EQ(keys.text(g), order[g]) << g;
      ASSERT_EQ(sums.f64(g), model[order[g]].first) << g;
      ASSERT_EQ(counts.i64(g), model[order[g]].second) << g;
    }
  }
}

TEST(KeyNumbering, IdsFollowFirstAppearanceForEveryKeyKind) {
  // Integer and short text keys are moved with their rows into partitions,
  // other keys are read back from their rows: every road must give each row
  // the id of its key's first appearance, and find() must see every key.
  struct Case {
    uint64_t n, distinct;
  } cases[] = {{1, 1}, {2, 2}, {5000, 3}, {70000, 70000}, {200000, 40009}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.n << " rows, " << c.distinct << " keys");
    std::vector<uint64_t> raw(c.n);
    std::vector<std::string> text(c.n);
    for (uint64_t r = 0; r < c.n; ++r) {
      const uint64_t key = (r * 2654435761u) % c.distinct;
      raw[r] = key * 0x9e3779b97f4a7c15ULL;  // odd factor: distinct as key is
      text[r] = "t" + std::to_string(key);
    }
    std::map<uint64_t, uint32_t> first;
    std::vector<uint32_t> want(c.n);
    for (uint64_t r = 0; r < c.n; ++r) want[r] = first.try_emplace(raw[r], static_cast<uint32_t>(first.size())).first->second;
    auto check = [&](const auto& num, auto&& key_of, auto&& hash_of, auto&& eq) {
      ASSERT_EQ(num.first_row.size(), first.size());
      for (uint64_t r = 0; r < c.n; ++r) {
        ASSERT_EQ(num.id_of_row[r], want[r]) << r;
        ASSERT_EQ(num.find(hash_of(key_of(r)), key_of(r), eq), want[r]) << r;
      }
    };
    auto u64_of = [&](uint64_t r) { return raw[r]; };
    auto mix = [](uint64_t v) { return gbkit::mix64(v); };
    check(gbkit::number_keys<uint64_t>(c.n, u64_of, mix, gbkit::U64Eq{}), u64_of, mix, gbkit::U64Eq{});
    auto packed_of = [&](uint64_t r) { return gbkit::ShortText::pack(text[r]); };
    check(gbkit::number_keys<gbkit::ShortText>(c.n, packed_of, gbkit::hash_short_text, gbkit::ShortTextEq{}),
          packed_of, gbkit::hash_short_text, gbkit::ShortTextEq{});
    auto view_of = [&](uint64_t r) { return std::string_view(text[r]); };
    check(gbkit::number_keys<std::string_view>(c.n, view_of, gbkit::hash_bytes, gbkit::TextEq{}), view_of,
          gbkit::hash_bytes, gbkit::TextEq{});
  }
}

TEST(GroupBy, PartitionRoadMatchesTheRoadWithRowIds) {
  // Keys that recur in every row range are numbered once, by hash partition;
  // without per-row ids (no Std) each partition sums up its own rows, range
  // by range. A Std spec keeps the per-row ids and so the per-range partials:
  // both roads must give the same groups, in the same order, and the same
  // cells to the bit (NULL, NaN, -0.0 and infinite values included), whether
  // the frame is one block or many.
  const uint64_t n = 300000;
  auto value_of = [](uint64_t r) {
    const double odd[] = {std::nan(""), -0.0, std::numeric_limits<double>::infinity(), 1e300, -1e-300};
    return r % 101 == 7 ? odd[r / 101 % 5] : 0.1 * static_cast<double>(r % 997) + 1.0 / 3;
  };
  auto frame_in_blocks = [&](uint64_t block) {
    Frame f;
    for (uint64_t start = 0; start < n; start += block) {
      const uint64_t e = std::min(n, start + block);
      std::vector<int64_t> i64;
      std::vector<double> f64, v;
      std::vector<std::string> text, longer;
      ByteBuffer null_key, null_value;
      for (uint64_t r = start; r < e; ++r) {
        const uint64_t key = r * 2654435761u % 60013;  // about two rows of a key in each range
        i64.push_back(static_cast<int64_t>(key) - 30000);
        f64.push_back(key % 1000 == 0   ? (key % 2000 ? -0.0 : 0.0)
                      : key % 1000 == 1 ? std::nan("")
                                        : static_cast<double>(key) / 4);
        text.push_back("k" + std::to_string(key));
        longer.push_back("a longer key, #" + std::to_string(key));
        v.push_back(value_of(r));
        null_key.push_back(r % 17 != 5);
        null_value.push_back(r % 7 != 2);
      }
      std::vector<Column> cols;
      cols.push_back(make_i64_column(i64));
      cols.push_back(make_f64_column(f64));
      cols.push_back(make_text_column(text));
      cols.push_back(make_text_column(longer));
      cols.push_back(make_i64_column(i64));
      cols.back().validity.emplace(std::move(null_key));
      cols.push_back(make_f64_column(v));
      cols.push_back(make_f64_column(v));
      cols.back().validity.emplace(std::move(null_value));
      EXPECT_TRUE(add_block(f, make_block({"i", "f", "t", "long", "nk", "v", "nv"}, std::move(cols))).ok());
    }
    return f;
  };
  ASSERT_TRUE(gbkit::RangeGrouping::number_once(n, 60013));  // the fixture reaches the partition road
  const std::vector<AggSpec> fast = {{"v", AggKind::Sum},  {"nv", AggKind::Sum}, {"nv", AggKind::Mean},
                                     {"nv", AggKind::Count}, {"v", AggKind::Min},  {"nv", AggKind::Max},
                                     {"nv", AggKind::Sum, false}, {"v", AggKind::Count}, {"v", AggKind::Mean}};
  std::vector<AggSpec> with_ids = fast;
  with_ids.push_back({"nv", AggKind::Std});
  const std::vector<std::vector<std::string>> keys = {{"i"}, {"f"}, {"t"}, {"long"}, {"nk"}, {"t", "i"}};
  for (uint64_t block : {n, uint64_t{1024}, uint64_t{70000}}) {
    const Frame f = frame_in_blocks(block);
    for (const auto& key : keys) {
      SCOPED_TRACE(::testing::Message() << "blocks of " << block << ", key " << key[0] << (key.size() > 1 ? "+" + key[1] : ""));
      auto a = group_by_aggregate(f, key, fast);
      auto b = group_by_aggregate(f, key, with_ids);
      ASSERT_TRUE(a.ok() && b.ok());
      ASSERT_EQ(a->total_rows, b->total_rows);
      EXPECT_GT(a->total_rows, 50000u);
      for (std::size_t c = 0; c < key.size() + fast.size(); ++c) {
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

TEST(KeyNumbering, DenseIntegerRangesNumberAsTheHashTableDoes) {
  // A range whose integer codes lie within a span no wider than its rows is
  // numbered by indexing instead of probing: every range must give the same
  // local ids, tables, groups and first rows as the probing loop (an
  // equality other than U64Eq keeps a grouping on it). Ranges 0 and 2 hold a
  // narrow span, range 1 one wide code, range 3 codes around the top of the
  // unsigned range (negative integers).
  const uint64_t n = 4 * gbkit::RangeGrouping::kMinRangeRows;
  std::vector<uint64_t> code(n);
  for (uint64_t r = 0; r < n; ++r) {
    const uint64_t range = r / gbkit::RangeGrouping::kMinRangeRows;
    const uint64_t narrow = 1000000 + r * 2654435761u % 5003;
    code[r] = range == 1 && r % 1000 == 17 ? uint64_t{1} << 40
              : range == 3                  ? static_cast<uint64_t>(static_cast<int64_t>(r * 40503u % 301) - 150)
                                            : narrow;
  }
  auto key_of = [&](uint64_t r) { return code[r]; };
  auto mix = [](uint64_t v) { return gbkit::mix64(v); };
  struct Seen {
    std::vector<std::vector<uint32_t>> ids;
    std::vector<std::size_t> locals;
  };
  auto run = [&](auto&& eq, Seen& seen) {
    seen.ids.assign(4, {});
    seen.locals.assign(4, 0);
    return gbkit::group_ranges<uint64_t>(n, key_of, mix, eq,
                                         [&](std::size_t r, uint64_t b, uint64_t e, const uint32_t* ids, std::size_t locals) {
                                           seen.ids[r].assign(ids, ids + (e - b));
                                           seen.locals[r] = locals;
                                         });
  };
  Seen dense, probed;
  const gbkit::RangeGrouping a = run(gbkit::U64Eq{}, dense);
  const gbkit::RangeGrouping b = run([](uint64_t x, uint64_t y) { return x == y; }, probed);
  ASSERT_EQ(a.ranges, 4u);
  ASSERT_FALSE(a.by_partition || a.ids_are_groups);
  EXPECT_EQ(dense.ids, probed.ids);
  EXPECT_EQ(dense.locals, probed.locals);
  ASSERT_EQ(a.groups(), b.groups());
  EXPECT_EQ(a.groups(), 5003u + 1 + 301);
  for (uint64_t g = 0; g < a.groups(); ++g) ASSERT_EQ(a.first_row[g], b.first_row[g]) << g;
  for (std::size_t r = 0; r < 4; ++r) {
    ASSERT_EQ(a.to_group[r].size(), b.to_group[r].size());
    for (std::size_t l = 0; l < a.to_group[r].size(); ++l) ASSERT_EQ(a.to_group[r][l], b.to_group[r][l]);
    for (uint64_t row = a.range_begin(r); row < a.range_end(r); ++row)
      ASSERT_EQ(code[a.first_row[a.group_of(row)]], code[row]) << row;
  }
}

TEST(GroupBy, SelectedRowsMatchTheFilteredCopy) {
  // group_by_selected reads the kept rows where they lie: its groups, their
  // order and every cell (NaN, -0.0 and infinite sums included) must be those
  // of group_by_aggregate over the filtered copy, on each road the grouping
  // takes (keys numbered per range or by hash partition) and whatever the
  // blocks.
  const uint64_t n = 300000;
  auto frame_in_blocks = [&](uint64_t block) {
    Frame f;
    for (uint64_t start = 0; start < n; start += block) {
      const uint64_t e = std::min(n, start + block);
      std::vector<int64_t> many, unique, w;
      std::vector<double> fk, v;
      ByteBuffer flag;
      for (uint64_t r = start; r < e; ++r) {
        const uint64_t key = r * 2654435761u % 60013;
        many.push_back(static_cast<int64_t>(key) - 30000);
        unique.push_back(static_cast<int64_t>(r * 7 % n));
        fk.push_back(key % 97 == 0 ? (key % 2 ? -0.0 : 0.0) : key % 97 == 1 ? std::nan("") : static_cast<double>(key % 500) / 4);
        const double odd[] = {std::nan(""), -0.0, std::numeric_limits<double>::infinity(), 1e300, -1e-300};
        v.push_back(r % 101 == 7 ? odd[r / 101 % 5] : 0.1 * static_cast<double>(r % 997) + 1.0 / 3);
        w.push_back(static_cast<int64_t>(r % 1013) - 500);
        flag.push_back(r % 3 == 1);
      }
      std::vector<Column> cols;
      cols.push_back(make_i64_column(many));
      cols.push_back(make_i64_column(unique));
      cols.push_back(make_f64_column(fk));
      cols.push_back(make_bool_column(flag));
      cols.push_back(make_f64_column(v));
      cols.push_back(make_i64_column(w));
      EXPECT_TRUE(add_block(f, make_block({"many", "unique", "fk", "flag", "v", "w"}, std::move(cols))).ok());
    }
    return f;
  };
  const std::vector<AggSpec> aggs = {{"v", AggKind::Sum}, {"v", AggKind::Mean}, {"w", AggKind::Sum},
                                     {"v", AggKind::Min}, {"w", AggKind::Max},  {"v", AggKind::Count},
                                     {"many", AggKind::Count, false}};
  const std::vector<std::size_t> all = {0, 1, 2, 3, 4, 5};
  struct MaskCase {
    const char* name;
    std::function<bool(uint64_t)> keep;
  } masks[] = {{"about half", [](uint64_t r) { return (r * 40503u >> 7) % 2 == 0; }},
               {"every row", [](uint64_t) { return true; }},
               {"one row", [](uint64_t r) { return r == 123457; }},
               {"a tenth, in runs", [](uint64_t r) { return r / 5000 % 10 == 3; }}};
  for (uint64_t block : {n, uint64_t{1024}}) {
    const Frame f = frame_in_blocks(block);
    for (const auto& m : masks) {
      ByteBuffer mask;
      for (uint64_t r = 0; r < n; ++r) mask.push_back(m.keep(r) ? 1 : 0);
      auto copy = filter_frame_columns_packed(f, mask.span(), all);
      ASSERT_TRUE(copy.ok());
      for (const char* key : {"many", "unique", "fk", "flag"}) {
        SCOPED_TRACE(::testing::Message() << "blocks of " << block << ", " << m.name << ", key " << key);
        auto a = group_by_aggregate(*copy, {key}, aggs);
        auto b = group_by_selected(f, mask.span(), {key}, aggs);
        ASSERT_TRUE(a.ok());
        ASSERT_TRUE(b.has_value() && b->ok());
        expect_same_cells(*a, **b);
      }
    }
  }
  // Requests the selection road does not take: nothing done.
  const Frame f = frame_in_blocks(1024);
  ByteBuffer half;
  for (uint64_t r = 0; r < n; ++r) half.push_back(r % 2);
  EXPECT_FALSE(group_by_selected(f, half.span(), {"many", "fk"}, aggs).has_value());
  EXPECT_FALSE(group_by_selected(f, half.span(), {"many"}, {{"v", AggKind::Std}}).has_value());
  EXPECT_FALSE(group_by_selected(f, half.span(), {"nope"}, aggs).has_value());
  EXPECT_FALSE(group_by_selected(f, half.span().first(n - 1), {"many"}, aggs).has_value());
  EXPECT_FALSE(group_by_selected(f, ByteBuffer(n, 0).span(), {"many"}, aggs).has_value());
  const Frame uneven = frame_in_blocks(1000);
  EXPECT_FALSE(group_by_selected(uneven, half.span(), {"many"}, aggs).has_value());
  const Frame nullable = keyed_frame(4096, 1024);  // NULL flags in k and v
  ByteBuffer all_rows(4096, 1);
  EXPECT_FALSE(group_by_selected(nullable, all_rows.span(), {"k"}, {{"j", AggKind::Sum}}).has_value());
  EXPECT_FALSE(group_by_selected(nullable, all_rows.span(), {"j"}, {{"v", AggKind::Sum}}).has_value());
  EXPECT_TRUE(group_by_selected(nullable, all_rows.span(), {"j"}, {{"j", AggKind::Sum}}).has_value());
  EXPECT_FALSE(group_by_selected(nullable, all_rows.span(), {"s"}, {{"j", AggKind::Sum}}).has_value());
}

TEST(KeyNumbering, ShortTextsPackAsTheirBytesPaddedWithTheLength) {
  // Every length up to 15, bytes 0x00 and 0xff included: the packed words are
  // the text's bytes from the start, zero-padded, with the length in the last
  // byte, so equal packs mean equal texts.
  for (std::size_t len = 0; len <= gbkit::ShortText::kMaxLen; ++len) {
    for (const char fill : {'\0', 'x', '\xff'}) {
      std::string s(len, fill);
      for (std::size_t i = 0; i < len; i += 3) s[i] = static_cast<char>('a' + i);
      SCOPED_TRACE(::testing::Message() << "length " << len << ", fill " << static_cast<int>(fill));
      uint8_t want[16] = {};
      std::memcpy(want, s.data(), len);
      want[15] = static_cast<uint8_t>(len);
      // Read from the end of a buffer, so a load past the text would leave it.
      std::vector<char> at_end(s.begin(), s.end());
      const gbkit::ShortText t = gbkit::ShortText::pack(std::string_view(at_end.data(), at_end.size()));
      uint8_t got[16];
      std::memcpy(got, &t.lo, 8);
      std::memcpy(got + 8, &t.hi, 8);
      EXPECT_EQ(std::memcmp(got, want, 16), 0);
    }
  }
}
