// Chunked group-by: for any chunk size, the groups, their order and every
// aggregate equal the in-memory group-by's (Count Int64; means and standard
// deviations exact across chunks).
#include "engine/compute/groupby_chunked.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "engine/compute/groupby.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::test;

namespace {

// Rows with a text key (with NULLs), an Int64 key, values with NULLs, large
// offsets (so a naive sum of squares would lose the spread) and NaN-free
// floats.
Frame group_fixture(std::size_t n) {
  std::vector<std::string> city;
  std::vector<int64_t> year, qty;
  std::vector<double> price;
  std::vector<uint8_t> city_valid, price_valid;
  for (std::size_t r = 0; r < n; ++r) {
    // City is one letter a to e from (r*7) % 5, or "" when r % 11 == 4, and is NULL when r % 13 ==
    // 6. For example, r = 4 gives "" and r = 6 gives NULL.
    city.push_back(r % 11 == 4 ? "" : std::string(1, static_cast<char>('a' + (r * 7) % 5)));
    city_valid.push_back(r % 13 != 6);
    year.push_back(2000 + static_cast<int64_t>(r % 3));
    // Qty ranges over -5..11. Price is 1e9 plus 0.00..1.00 in steps of 0.01, and is NULL when r %
    // 9 == 2.
    qty.push_back(static_cast<int64_t>((r * 31) % 17) - 5);
    price.push_back(1e9 + static_cast<double>((r * 37) % 101) * 0.01);
    price_valid.push_back(r % 9 != 2);
  }
  std::vector<Column> cols;
  Column c = make_text_column(city);
  c.validity.emplace(city_valid.data(), n);
  cols.push_back(std::move(c));
  cols.push_back(make_i64_column(year));
  cols.push_back(make_i64_column(qty));
  Column p = make_f64_column(price);
  p.validity.emplace(price_valid.data(), n);
  cols.push_back(std::move(p));
  return frame_of({"city", "year", "qty", "price"}, std::move(cols));
}

// Compares names, row counts and type names, then every cell: validity, then text exactly, Float64
// within 1e-9 times max(1, |x|), and anything else as Int64.
void expect_close_frames(const Frame& want, const Frame& got) {
  ASSERT_EQ(got.schema->column_names, want.schema->column_names);
  ASSERT_EQ(got.total_rows, want.total_rows);
  for (std::size_t c = 0; c < want.schema->column_names.size(); ++c) {
    EXPECT_EQ(type_name(got.schema->column_types[c]), type_name(want.schema->column_types[c])) << c;
    auto a = merged_column_at(want, c);
    auto b = merged_column_at(got, c);
    ASSERT_TRUE(a.ok() && b.ok());
    for (uint64_t r = 0; r < want.total_rows; ++r) {
      ASSERT_EQ(a->is_valid(r), b->is_valid(r)) << "column " << c << " row " << r;
      if (!a->is_valid(r)) continue;
      if (a->dtype.is_variable()) {
        EXPECT_EQ(a->text(r), b->text(r));
      } else if (a->dtype.tag == TypeTag::Float64) {
        const double x = a->value_at<double>(r), y = b->value_at<double>(r);
        EXPECT_NEAR(y, x, 1e-9 * std::max(1.0, std::fabs(x))) << "column " << c << " row " << r;
      } else {
        EXPECT_EQ(a->value_at<int64_t>(r), b->value_at<int64_t>(r)) << "column " << c << " row " << r;
      }
    }
  }
}

}  // namespace

// Chunk sizes of 1, 7 and 64, then 499 and 500 around the 500-row count, then one far above it.
// Each run must leave the scratch directory empty.
TEST(ChunkedGroupBy, EqualsTheInMemoryGroupByForEveryChunkSize) {
  TempDir scratch;
  const Frame frame = group_fixture(500);
  const std::vector<AggSpec> all_kinds = {{"price", AggKind::Sum}, {"qty", AggKind::Mean},  {"qty", AggKind::Min},
                                          {"price", AggKind::Max}, {"price", AggKind::Std}, {"price", AggKind::Count},
                                          {"qty", AggKind::Std},   {"price", AggKind::Mean}};
  const std::vector<std::vector<std::string>> keys = {{"city"}, {"year"}, {"city", "year"}};
  for (const auto& group : keys)
    for (int64_t chunk : {1, 7, 64, 499, 500, 1000000}) {
      SCOPED_TRACE(group[0] + " chunk " + std::to_string(chunk));
      auto want = group_by_aggregate(frame, group, all_kinds);
      ASSERT_TRUE(want.ok());
      auto got = chunked_group_by(frame, group, all_kinds, {chunk, scratch.path().string()});
      ASSERT_TRUE(got.ok()) << got.error();
      expect_close_frames(*want, *got);
      EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));
    }
}

// The mean is 1e9 + 2.5 and the deviations are ±0.5 and ±1.5. Their squares sum to 5, and
// sqrt(5/3) = 1.2909944487358056. Result column 1 is the Std and column 2 the Mean.
TEST(ChunkedGroupBy, StdAcrossChunksIsExactWhereSumsOfSquaresFail) {
  TempDir scratch;
  // Values around 1e9 with a spread of about 1: the sample deviation of
  // 1e9 + {1, 2, 3, 4} is 1.2909944487358056 whatever the chunks.
  auto frame = frame_of({"k", "v"}, [] {
    std::vector<Column> c;
    c.push_back(make_i64_column(std::vector<int64_t>{1, 1, 1, 1}));
    c.push_back(make_f64_column(std::vector<double>{1e9 + 1, 1e9 + 2, 1e9 + 3, 1e9 + 4}));
    return c;
  }());
  for (int64_t chunk : {1, 2, 3}) {
    auto got = chunked_group_by(frame, {"k"}, {{"v", AggKind::Std}, {"v", AggKind::Mean}}, {chunk, scratch.path().string()});
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_NEAR(got->blocks[0].columns[1].value_at<double>(0), 1.2909944487358056, 1e-9);
    EXPECT_DOUBLE_EQ(got->blocks[0].columns[2].value_at<double>(0), 1e9 + 2.5);
  }
}

TEST(ChunkedGroupBy, RefusalsAndFailuresLeaveNoFileBehind) {
  TempDir scratch;
  const Frame frame = group_fixture(40);
  // Same schema, no blocks: the column checks must still refuse before any rows are read.
  Frame empty;
  empty.schema = frame.schema;
  struct Case {
    const Frame* frame;
    std::vector<std::string> group;
    std::vector<AggSpec> aggs;
    int64_t chunk;
    std::string error;
  };
  // A group name that looks like a JSON list is taken as a plain name. The empty-aggregation
  // refusal is checked at two chunk sizes.
  const Case cases[] = {
      {&empty, {"nope"}, {{"qty", AggKind::Sum}}, 10, "GroupBy: group column 'nope' not found"},
      {&frame, {"city"}, {}, 10, "GroupBy: at least one aggregation spec must be specified."},
      {&frame, {"city"}, {}, 100, "GroupBy: at least one aggregation spec must be specified."},
      {&frame, {}, {{"qty", AggKind::Sum}}, 10, "GroupBy: at least one group column must be specified."},
      {&frame, {"[\"city\"]"}, {{"qty", AggKind::Sum}}, 10, "GroupBy: group column '[\"city\"]' not found"},
      {&frame, {"city"}, {{"nope", AggKind::Sum}}, 10, "GroupBy: agg column 'nope' not found"},
  };
  for (const Case& c : cases) {
    auto r = chunked_group_by(*c.frame, c.group, c.aggs, {c.chunk, scratch.path().string()});
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));
  }
  // A frame without rows is no refusal: the result columns without rows.
  auto none = chunked_group_by(empty, {"city"}, {{"qty", AggKind::Sum}}, {10, scratch.path().string()});
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_EQ(none->total_rows, 0u);
  EXPECT_EQ(none->schema->column_names, (std::vector<std::string>{"city", "qty"}));
  EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));
  // Broken text in the second half: the first partial was already written.
  Frame broken;
  ASSERT_TRUE(add_block(broken, make_block({"k", "v"}, [] {
                std::vector<Column> c;
                c.push_back(make_text_column({"a", "b", "a"}));
                c.push_back(make_i64_column(std::vector<int64_t>{1, 2, 3}));
                return c;
              }())).ok());
  ASSERT_TRUE(add_block(broken, make_block({"k", "v"}, [] {
                std::vector<Column> c;
                c.push_back(make_text_column({"a", "b"}));
                (*c[0].offsets)[1] = 9;
                c.push_back(make_i64_column(std::vector<int64_t>{4, 5}));
                return c;
              }())).ok());
  // A chunk of 3 matches the first block's three rows, so the failure comes from the second
  // block's offset 9.
  auto r = chunked_group_by(broken, {"k"}, {{"v", AggKind::Sum}}, {3, scratch.path().string()});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Offsets outside the column data");
  EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));
}

// Ids are given in order of first appearance. For columns a and b, (x, yz) and (xy, z) join to the
// same text "xyz" but must get ids 0 and 1, so keys are compared as tuples.
TEST(GroupKeyNumbering, ExactTuplesNullsNaNAndSignedZero) {
  std::vector<Column> cols;
  cols.push_back(make_text_column({"x", "xy", "x", "", "", "x"}));
  cols.push_back(make_text_column({"yz", "z", "yz", "", "", "yz"}));
  Column f = make_f64_column(std::vector<double>{0.0, std::nan(""), -0.0, 1, std::nan(""), 0.0});
  // Row 3 is NULL even though its stored value is 1.
  f.validity.emplace(std::vector<uint8_t>{1, 1, 1, 0, 1, 1}.data(), 6);
  cols.push_back(std::move(f));
  const Frame frame = frame_of({"a", "b", "f"}, std::move(cols));
  const std::size_t ab[] = {0, 1}, fa[] = {2}, abf[] = {0, 1, 2};
  struct Case {
    std::span<const std::size_t> cols;
    std::vector<uint32_t> ids;
  } cases[] = {
      {ab, {0, 1, 0, 2, 2, 0}},   // (x, yz) and (xy, z) apart
      {fa, {0, 1, 0, 2, 1, 0}},   // -0.0 = 0.0, NaN alike, NULL its own key
      {abf, {0, 1, 0, 2, 3, 0}},  // ("", "", NULL) differs from ("", "", NaN)
  };
  for (const Case& c : cases) {
    auto num = number_group_keys(frame, c.cols);
    ASSERT_TRUE(num.ok());
    EXPECT_EQ(std::vector<uint32_t>(num->id_of_row.begin(), num->id_of_row.end()), c.ids);
  }
}
