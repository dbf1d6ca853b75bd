#include <cmath>
#include <limits>
#include <string>

#include "engine/compute/compare.h"
#include "engine/compute/math.h"
#include "engine/frame/column_view.h"
#include "capi/helper.h"
#include "sorvan.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::test;

namespace {


// One column spread over `parts` blocks of roughly equal size.
template <class T>
Frame column_frame(const std::string& name, const std::vector<T>& v, std::size_t parts = 1,
                   ColumnType t = ColumnType::int64()) {
  Frame f;
  std::size_t per = parts ? (v.size() + parts - 1) / parts : v.size();
  for (std::size_t p = 0; p < parts; ++p) {
    std::size_t b = std::min(v.size(), p * per), e = std::min(v.size(), b + per);
    std::vector<T> part(v.begin() + b, v.begin() + e);
    std::vector<Column> cols;
    if constexpr (std::is_same_v<T, double>) cols.push_back(make_f64_column(part));
    else if constexpr (std::is_same_v<T, uint8_t>) cols.push_back(make_bool_column(part));
    else cols.push_back(make_i64_column(part, t));
    EXPECT_TRUE(add_block(f, make_block({name}, std::move(cols))).ok());
  }
  return f;
}

std::vector<uint8_t> mask_of(sorvan_frame* m) {
  EXPECT_NE(m, nullptr);
  if (!m) return {};
  EXPECT_EQ(m->schema->column_names, std::vector<std::string>{"filter_mask"});
  EXPECT_EQ(m->blocks.size(), 1u);
  const Column& c = m->blocks[0].columns[0];
  EXPECT_EQ(c.dtype.tag, TypeTag::Boolean);
  std::vector<uint8_t> out(c.data.begin(), c.data.end());
  sorvan_free_manager(m);
  return out;
}

}  // namespace

TEST(Aggregates, Int64Column) {
  Frame f = column_frame<int64_t>("x", {2, 4, 4, 4, 5, 5, 7, 9}, 3);
  EXPECT_EQ(sorvan_agg_count(&f, "x"), 8.0);
  EXPECT_EQ(sorvan_agg_sum(&f, "x"), 40.0);
  EXPECT_EQ(sorvan_agg_mean(&f, "x"), 5.0);
  EXPECT_EQ(sorvan_agg_min(&f, "x"), 2.0);
  EXPECT_EQ(sorvan_agg_max(&f, "x"), 9.0);
  EXPECT_DOUBLE_EQ(sorvan_agg_std(&f, "x"), std::sqrt(32.0 / 7.0));
  EXPECT_DOUBLE_EQ(sorvan_math_stddev(&f, "x"), std::sqrt(32.0 / 7.0));
}

TEST(Aggregates, Float64WithNaN) {
  Frame f = column_frame<double>("x", {1.0, kNaN, 3.0});
  EXPECT_EQ(sorvan_agg_max(&f, "x"), 3.0);
  EXPECT_EQ(sorvan_agg_min(&f, "x"), 1.0);
  EXPECT_TRUE(std::isnan(sorvan_agg_sum(&f, "x")));
  EXPECT_TRUE(std::isnan(sorvan_agg_mean(&f, "x")));
  EXPECT_EQ(sorvan_agg_count(&f, "x"), 3.0);

  Frame all_nan = column_frame<double>("x", {kNaN, kNaN});
  EXPECT_EQ(sorvan_agg_max(&all_nan, "x"), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(sorvan_agg_min(&all_nan, "x"), std::numeric_limits<double>::infinity());
}

TEST(Aggregates, EmptyAndOneRowColumns) {
  Frame ef = column_frame<double>("x", {});
  Frame ei = column_frame<int64_t>("x", {});
  EXPECT_EQ(sorvan_agg_count(&ef, "x"), 0.0);
  EXPECT_TRUE(std::signbit(sorvan_agg_sum(&ef, "x")));  // -0.0
  EXPECT_EQ(sorvan_agg_sum(&ei, "x"), 0.0);
  EXPECT_EQ(sorvan_agg_mean(&ef, "x"), 0.0);
  EXPECT_EQ(sorvan_agg_std(&ef, "x"), 0.0);
  EXPECT_TRUE(std::isnan(sorvan_agg_min(&ef, "x")));
  EXPECT_TRUE(std::isnan(sorvan_agg_max(&ef, "x")));
  EXPECT_EQ(sorvan_agg_min(&ei, "x"), 0.0);
  EXPECT_EQ(sorvan_agg_max(&ei, "x"), 0.0);

  Frame one = column_frame<double>("x", {4.5});
  EXPECT_EQ(sorvan_agg_mean(&one, "x"), 4.5);
  EXPECT_EQ(sorvan_agg_std(&one, "x"), 0.0);
  EXPECT_EQ(sorvan_math_stddev(&one, "x"), 0.0);
}

TEST(Aggregates, Int64SumDoesNotWrap) {
  const int64_t big = std::numeric_limits<int64_t>::max();
  Frame f = column_frame<int64_t>("x", {big, big, 2}, 2);
  EXPECT_EQ(sorvan_agg_sum(&f, "x"), 2.0 * 9223372036854775807.0);
  EXPECT_GT(sorvan_agg_mean(&f, "x"), 0.0);
}

TEST(Aggregates, BooleanUsesZeroOne) {
  Frame f = column_frame<uint8_t>("b", {1, 0, 2, 1});
  EXPECT_EQ(sorvan_agg_sum(&f, "b"), 3.0);
  EXPECT_EQ(sorvan_agg_mean(&f, "b"), 0.75);
  EXPECT_EQ(sorvan_agg_min(&f, "b"), 0.0);
  EXPECT_EQ(sorvan_agg_max(&f, "b"), 1.0);
  EXPECT_DOUBLE_EQ(sorvan_agg_std(&f, "b"), 0.5);
}

TEST(Aggregates, NonNumericTypesGiveZero) {
  Frame d = column_frame<int64_t>("d", {5, 6}, 1, ColumnType::date());
  Frame t = column_frame<int64_t>("d", {5, 6}, 1, ColumnType::decimal(2));
  for (Frame* f : {&d, &t}) {
    EXPECT_EQ(sorvan_agg_count(f, "d"), 2.0);
    EXPECT_EQ(sorvan_agg_sum(f, "d"), 0.0);
    EXPECT_EQ(sorvan_agg_mean(f, "d"), 0.0);
    EXPECT_EQ(sorvan_agg_min(f, "d"), 0.0);
    EXPECT_EQ(sorvan_agg_max(f, "d"), 0.0);
    EXPECT_EQ(sorvan_agg_std(f, "d"), 0.0);
    EXPECT_EQ(sorvan_math_stddev(f, "d"), 0.0);
  }
}

TEST(Aggregates, ErrorsAndMessages) {
  Frame f = column_frame<int64_t>("x", {1, 2});
  testing::internal::CaptureStderr();
  EXPECT_EQ(sorvan_agg_sum(&f, "nope"), 0.0);
  EXPECT_EQ(sorvan_math_stddev(&f, "nope"), 0.0);
  EXPECT_EQ(sorvan_agg_sum(nullptr, "x"), 0.0);
  EXPECT_EQ(sorvan_agg_sum(&f, nullptr), 0.0);
  EXPECT_EQ(sorvan_agg_mean(&f, "\xFF"), 0.0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[SorvaN Aggregation] Error extracting 'nope': Column 'nope' not found\n");
}

TEST(Aggregates, ManyBlocksMatchOneBlock) {
  std::vector<int64_t> v(300001);
  std::vector<double> d(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    v[i] = static_cast<int64_t>(i * 7919 % 100003) - 50000;
    d[i] = static_cast<double>(v[i]) * 0.25;
  }
  Frame one = column_frame<int64_t>("x", v, 1), many = column_frame<int64_t>("x", v, 7);
  Frame fone = column_frame<double>("x", d, 1), fmany = column_frame<double>("x", d, 7);
  for (auto fn : {sorvan_agg_sum, sorvan_agg_mean, sorvan_agg_min, sorvan_agg_max, sorvan_agg_std}) {
    EXPECT_EQ(fn(&one, "x"), fn(&many, "x"));
    EXPECT_NEAR(fn(&fone, "x"), fn(&fmany, "x"), 1e-6);
  }
  auto as = column_as_f64(many, "x");
  ASSERT_TRUE(as.ok());
  ASSERT_EQ(as->size(), v.size());
  EXPECT_EQ((*as)[123456], static_cast<double>(v[123456]));
}

TEST(Filters, ScalarCompareFloat) {
  Frame f = column_frame<double>("x", {1.0, kNaN, 3.0});
  EXPECT_EQ(mask_of(sorvan_filter_compare_scalar(&f, "x", 0, 1, 2, 2.0)), (std::vector<uint8_t>{0, 0, 1}));
  EXPECT_EQ(mask_of(sorvan_filter_compare_scalar(&f, "x", 0, 1, 1, 2.0)), (std::vector<uint8_t>{1, 1, 1}));
  EXPECT_EQ(mask_of(sorvan_filter_compare_scalar(&f, "x", 0, 1, 0, kNaN)), (std::vector<uint8_t>{0, 0, 0}));
  // An integer operand becomes the nearest double: 2^53 + 1 -> 2^53.
  Frame g = column_frame<double>("x", {9007199254740992.0});
  EXPECT_EQ(mask_of(sorvan_filter_compare_scalar(&g, "x", 9007199254740993LL, 0, 0, 0.0)),
            (std::vector<uint8_t>{1}));
}

TEST(Filters, ScalarCompareInt) {
  Frame f = column_frame<int64_t>("x", {2, 3, 0});
  // value_kind 1: the float operand compares by value (x > 2.9 keeps 3); NaN equals nothing.
  EXPECT_EQ(mask_of(sorvan_filter_compare_scalar(&f, "x", 99, 1, 2, 2.9)), (std::vector<uint8_t>{0, 1, 0}));
  EXPECT_EQ(mask_of(sorvan_filter_compare_scalar(&f, "x", 99, 1, 0, kNaN)), (std::vector<uint8_t>{0, 0, 0}));
  // Any other value_kind uses int_value.
  EXPECT_EQ(mask_of(sorvan_filter_compare_scalar(&f, "x", 3, 2, 5, 0.0)), (std::vector<uint8_t>{1, 1, 1}));
  EXPECT_EQ(mask_of(sorvan_filter_compare_scalar(&f, "x", 3, 0, 3, 0.0)), (std::vector<uint8_t>{0, 1, 0}));
  EXPECT_EQ(saturating_i64(1e300), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(saturating_i64(-std::numeric_limits<double>::infinity()), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(saturating_i64(-2.9), -2);
}

TEST(Filters, EveryOpOnColumns) {
  Frame l = column_frame<int64_t>("a", {1, 2, 3}, 2);
  Frame r = column_frame<int64_t>("b", {2, 2, 2}, 3);
  const std::vector<std::vector<uint8_t>> want = {{0, 1, 0}, {1, 0, 1}, {0, 0, 1}, {0, 1, 1}, {1, 0, 0}, {1, 1, 0}};
  for (uint32_t op = 0; op < 6; ++op)
    EXPECT_EQ(mask_of(sorvan_filter_compare(&l, "a", &r, "b", op)), want[op]) << "op " << op;
  Frame lf = column_frame<double>("a", {1.0, -0.0, kNaN});
  Frame rf = column_frame<double>("b", {1.0, 0.0, kNaN});
  EXPECT_EQ(mask_of(sorvan_filter_compare(&lf, "a", &rf, "b", 0)), (std::vector<uint8_t>{1, 1, 0}));
}

TEST(Filters, CompareErrors) {
  Frame i = column_frame<int64_t>("a", {1, 2});
  Frame d = column_frame<double>("b", {1.0, 2.0});
  Frame s = column_frame<int64_t>("c", {1, 2, 3});
  Frame dt = column_frame<int64_t>("t", {1, 2}, 1, ColumnType::date());
  testing::internal::CaptureStderr();
  EXPECT_EQ(sorvan_filter_compare(&i, "a", &d, "b", 0), nullptr);
  EXPECT_EQ(sorvan_filter_compare(&i, "nope", &s, "nope", 0), nullptr);  // rows checked first
  EXPECT_EQ(sorvan_filter_compare(&i, "a", &i, "a", 6), nullptr);
  EXPECT_EQ(sorvan_filter_compare(&i, "a", &i, "zz", 0), nullptr);
  EXPECT_EQ(sorvan_filter_compare(nullptr, "a", &i, "a", 0), nullptr);
  EXPECT_EQ(sorvan_filter_compare_scalar(&i, "a", 0, 0, static_cast<uint32_t>(-1), 0), nullptr);
  EXPECT_EQ(sorvan_filter_compare_scalar(&i, "zz", 0, 0, 0, 0), nullptr);
  EXPECT_EQ(sorvan_filter_compare_scalar(&dt, "t", 0, 0, 0, 0), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[SorvaN Filter] Error: Unsupported comparison types: Int64 vs Float64\n"
            "[SorvaN Filter] Error: Row count mismatch in comparison.\n"
            "[SorvaN Filter] Error: Column type Date not supported for scalar comparison yet.\n");
  Frame one = column_frame<int64_t>("a", {1}), two = column_frame<int64_t>("a", {1, 2});
  auto bad = compare_pieces(column_pieces_at(one, 0), column_pieces_at(two, 0), CompareOp::Eq);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Filter length mismatch: 1 vs 2");
}

TEST(Filters, FilterFrameCarriesValidityAndText) {
  Frame f;
  ASSERT_TRUE(add_block(f, id_name_block({1, 2, 3}, {"a", "bb", "c"})).ok());
  f.blocks[0].columns[0].validity.emplace(Buffer<uint8_t>{1, 0, 1});
  const uint8_t mask[] = {1, 0, 3};  // any non-zero byte keeps its row
  auto s = filter_frame(f, mask);
  ASSERT_TRUE(s.ok()) << s.error();
  ASSERT_EQ(s->total_rows, 2u);
  const VastaBlock& b = s->blocks[0];
  EXPECT_EQ(i64_values(b.columns[0]), (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(std::vector<uint8_t>(b.columns[0].validity->begin(), b.columns[0].validity->end()),
            (std::vector<uint8_t>{1, 1}));
  EXPECT_EQ(text_values(b.columns[1]), (std::vector<std::string>{"a", "c"}));
  const uint8_t none[] = {0, 0, 0};
  auto z = filter_frame(f, none);
  ASSERT_TRUE(z.ok());
  EXPECT_EQ(z->total_rows, 0u);
  EXPECT_TRUE(z->blocks.empty());
  const uint8_t shortmask[] = {1};
  auto bad = filter_frame(f, shortmask);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Mask length 1 != DataFrame length 3");
}

TEST(Filters, ApplyMaskFromThreeBlocks) {
  Frame f;
  ASSERT_TRUE(add_block(f, id_name_block({1, 2, 3}, {"a", "bb", "ccc"})).ok());
  ASSERT_TRUE(add_block(f, id_name_block({4, 5}, {"d", "e"})).ok());
  ASSERT_TRUE(add_block(f, id_name_block({6, 7, 8}, {"f", "g", "h"})).ok());
  f.blocks[0].columns[1].validity.emplace(ByteBuffer{1, 0, 1});
  sorvan_frame* m = sorvan_filter_compare_scalar(&f, "id", 3, 0, 1, 0.0);  // id != 3
  ASSERT_NE(m, nullptr);
  // Only the first block keeps rows.
  sorvan_frame* mid = sorvan_filter_compare_scalar(&f, "id", 3, 0, 5, 0.0);  // id <= 3
  sorvan_frame* out = sorvan_apply_filter(&f, mid, "filter_mask");
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->total_rows, 3u);
  ASSERT_EQ(out->blocks.size(), 1u);  // blocks that keep nothing are left out
  EXPECT_EQ(out->schema, f.schema);
  EXPECT_EQ(text_values(out->blocks[0].columns[1]), (std::vector<std::string>{"a", "bb", "ccc"}));
  EXPECT_EQ(std::vector<uint8_t>(out->blocks[0].columns[1].validity->begin(), out->blocks[0].columns[1].validity->end()),
            (std::vector<uint8_t>{1, 0, 1}));
  sorvan_free_manager(out);

  out = sorvan_apply_filter(&f, m, "filter_mask");
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->total_rows, 7u);
  EXPECT_EQ(out->blocks.size(), 3u);
  uint64_t sum = 0;
  for (const auto& b : out->blocks) sum += b.rows;
  EXPECT_EQ(sum, 7u);
  EXPECT_EQ(i64_values(out->blocks[0].columns[0]), (std::vector<int64_t>{1, 2}));
  sorvan_free_manager(out);
  sorvan_free_manager(m);
  sorvan_free_manager(mid);
}

TEST(Filters, ApplyMaskRulesAndErrors) {
  Frame f = column_frame<int64_t>("x", {10, 20, 30});
  // Non-zero bytes keep the row; the mask frame's blocks need not match.
  Frame m = column_frame<uint8_t>("m", {0, 2, 1}, 2);
  sorvan_frame* out = sorvan_apply_filter(&f, &m, "m");
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(i64_values(out->blocks[0].columns[0]), (std::vector<int64_t>{20, 30}));
  sorvan_free_manager(out);

  Frame zeros = column_frame<uint8_t>("m", {0, 0, 0});
  out = sorvan_apply_filter(&f, &zeros, "m");
  ASSERT_NE(out, nullptr);
  EXPECT_TRUE(out->blocks.empty());
  EXPECT_EQ(out->total_rows, 0u);
  EXPECT_EQ(out->schema, f.schema);
  sorvan_free_manager(out);

  Frame empty;
  empty.schema = f.schema;
  Frame empty_mask = column_frame<uint8_t>("m", {});
  out = sorvan_apply_filter(&empty, &empty_mask, "m");
  ASSERT_NE(out, nullptr);
  EXPECT_TRUE(out->blocks.empty());
  sorvan_free_manager(out);

  Frame int_mask = column_frame<int64_t>("m", {1, 1, 1});
  Frame short_mask = column_frame<uint8_t>("m", {1});
  testing::internal::CaptureStderr();
  EXPECT_EQ(sorvan_apply_filter(&f, &int_mask, "m"), nullptr);
  EXPECT_EQ(sorvan_apply_filter(&f, &short_mask, "m"), nullptr);
  EXPECT_EQ(sorvan_apply_filter(&f, &zeros, "nope"), nullptr);
  EXPECT_EQ(sorvan_apply_filter(nullptr, &zeros, "m"), nullptr);
  EXPECT_EQ(sorvan_apply_filter(&f, &zeros, nullptr), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[SorvaN] Filter Error: Mask column must be Boolean\n"
            "[SorvaN] Filter Error: Mask length 1 != DataFrame length 3\n"
            "Column 'nope' not found\n");
}

TEST(Filters, LargeFilterMatchesSerialLoop) {
  const std::size_t n = 1'000'003;
  std::vector<int64_t> ids(n);
  std::vector<std::string> names(n);
  for (std::size_t i = 0; i < n; ++i) {
    ids[i] = static_cast<int64_t>((i * 2654435761u) % 1000);
    names[i] = std::to_string(ids[i]);
  }
  Frame f;
  ASSERT_TRUE(add_block(f, id_name_block(ids, names)).ok());
  sorvan_frame* m = sorvan_filter_compare_scalar(&f, "id", 500, 0, 4, 0.0);
  sorvan_frame* out = sorvan_apply_filter(&f, m, "filter_mask");
  ASSERT_NE(out, nullptr);
  std::vector<int64_t> want_ids;
  std::vector<std::string> want_names;
  for (std::size_t i = 0; i < n; ++i)
    if (ids[i] < 500) { want_ids.push_back(ids[i]); want_names.push_back(names[i]); }
  ASSERT_EQ(out->blocks.size(), 1u);
  EXPECT_EQ(i64_values(out->blocks[0].columns[0]), want_ids);
  EXPECT_EQ(text_values(out->blocks[0].columns[1]), want_names);
  EXPECT_TRUE(out->blocks[0].columns[1].check().ok());
  sorvan_free_manager(out);
  sorvan_free_manager(m);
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
      const std::size_t g = ref.size();
      ids.push_back(static_cast<int64_t>(g * 7919 % 100'003) - 50'000);
      flags.push_back(g % 3 == 0);
      texts.push_back(std::string((g * 31) % 41, static_cast<char>('a' + g % 26)));
      valid.push_back(g % 5 != 0);
      ref.push_back({ids.back(), flags.back(), texts.back(), valid.back()});
    }
    std::vector<Column> cols;
    cols.push_back(make_i64_column(ids));
    cols.push_back(make_bool_column(flags));
    cols.push_back(make_text_column(texts));
    cols.back().validity.emplace(ByteBuffer(valid.data(), valid.size()));
    ASSERT_TRUE(add_block(f, make_block({"id", "flag", "s"}, std::move(cols))).ok());
  }
  std::vector<uint8_t> mask(ref.size());
  const uint8_t marks[] = {0, 1, 0x80, 0, 2, 0x10, 0, 0xFF};
  for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = marks[(i * 2654435761u >> 7) % 8];
  std::fill(mask.begin() + 40'000, mask.begin() + 110'000, 0);    // ranges keeping nothing
  std::fill(mask.begin() + 250'000, mask.begin() + 320'000, 1);   // ranges keeping everything
  auto out = filter_frame(f, mask);
  ASSERT_TRUE(out.ok()) << out.error();
  std::vector<int64_t> ids;
  std::vector<uint8_t> flags, valid;
  std::vector<std::string> texts;
  for (const auto& b : out->blocks) {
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
    for (std::size_t k = 0; k < b; ++k) start += f.blocks[k].rows;
    bool keeps = false;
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
    auto& o = *f.blocks[b].columns[1].offsets;
    std::swap(o[1], o[2]);
    if (o[1] <= o[2]) o[1] = o[2] + 1;
  };
  damage(15);
  ASSERT_TRUE(filter_frame(f, mask).ok());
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
    ASSERT_TRUE(a.ok() && p.ok());
    ASSERT_EQ(a->total_rows, p->total_rows);
    ASSERT_EQ(a->schema->column_names, p->schema->column_names);
    ASSERT_EQ(a->schema->column_types, p->schema->column_types);
    if (c.packed) { EXPECT_EQ(p->blocks.size(), 1u); }
    for (std::size_t j = 0; j < c.cols.size(); ++j) {
      const FlatColumn x = FlatColumn::of(*a, j), y = FlatColumn::of(*p, j);
      ASSERT_EQ(x.has_validity(), y.has_validity());
      for (uint64_t r = 0; r < a->total_rows; ++r) {
        ASSERT_EQ(x.valid(r), y.valid(r)) << "column " << j << " row " << r;
        ASSERT_EQ(x.i64(r), y.i64(r)) << "column " << j << " row " << r;
        ASSERT_EQ(x.byte(r), y.byte(r)) << "column " << j << " row " << r;
        ASSERT_EQ(x.text(r), y.text(r)) << "column " << j << " row " << r;
      }
    }
  }
  // A damaged block, a short mask: the block-by-block answer, word for word.
  Frame bad = make({100, 100, 100});
  bad.blocks[1].columns[0].data.resize(80);
  ByteBuffer all(300, 1);
  auto a = filter_frame_columns(bad, all.span(), {0, 1});
  auto p = filter_frame_columns_packed(bad, all.span(), {0, 1});
  ASSERT_FALSE(a.ok());
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(a.error(), p.error());
  auto s = filter_frame_columns_packed(bad, all.span().subspan(0, 10), {0});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "Mask length 10 != DataFrame length 300");
}
