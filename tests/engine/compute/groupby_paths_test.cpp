// Every group-by path gives what the hash group-by gives: the chunked
// group-by whatever the chunk, the streamed SRVN group-by whatever the row
// groups and key shape, over NaN, infinities and values at the edge of the
// double range; and a Decimal column's sum is exact on every path (SQL and
// pivot included).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/compute/functions/decimal.h"
#include "engine/compute/groupby.h"
#include "engine/compute/groupby_chunked.h"
#include "engine/compute/groupby_stream.h"
#include "engine/compute/reshape/reshape.h"
#include "engine/sql/execute.h"
#include "formats/srvn/srvn_write_frame.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::test;

namespace {

constexpr double kPathInf = std::numeric_limits<double>::infinity();

// A group's values in row order.
struct PathGroup {
  int64_t key;
  std::vector<double> values;
};

// (A sum that overflows and then comes back, as 1e308, 1e308, -1e308,
// -1e308 does, depends on how the rows are cut into parts, as it does across
// the hash group-by's own row ranges: no such group here.)
const std::vector<PathGroup> kPathGroups = {
    {1, {kPathInf, 1}},
    {2, {kNaN, 1}},
    {3, {1e308, -1e308}},                  // finite sum, squared deviations overflow
    {4, {-kPathInf, 2, 3}},
    {6, {kPathInf, -kPathInf}},
    {7, {kNaN}},                           // one value: Std 0, Min +inf, Max -inf
    {8, {5}},
    {9, {1e308, -1e308, 1e308}},
    {10, {1, 2, 3, 4}},
    {11, {-kPathInf, -kPathInf, 1}},
    {12, {1e308, 1e308, 1}},               // the sum overflows however it is cut
    {13, {kNaN, kNaN, 2}},
};

// One block per row (so that row groups can be of any size), columns k
// (Int64), s (its text) and v; rows round-robin over the groups when
// `interleaved` (each group spread over many chunks), else group by group.
Frame path_groups_frame(bool interleaved) {
  std::vector<std::pair<int64_t, double>> rows;
  if (interleaved) {
    for (std::size_t i = 0;; ++i) {
      bool any = false;
      for (const PathGroup& g : kPathGroups)
        if (i < g.values.size()) {
          rows.push_back({g.key, g.values[i]});
          any = true;
        }
      if (!any) break;
    }
  } else {
    for (const PathGroup& g : kPathGroups)
      for (double v : g.values) rows.push_back({g.key, v});
  }
  Frame frame;
  for (const auto& [k, v] : rows) {
    std::vector<Column> c;
    c.push_back(make_i64_column(std::vector<int64_t>{k}));
    c.push_back(make_text_column({"g" + std::to_string(k)}));
    c.push_back(make_f64_column(std::vector<double>{v}));
    EXPECT_TRUE(add_block(frame, make_block({"k", "s", "v"}, std::move(c))).ok());
  }
  return frame;
}

// NaN matches NaN, infinities match exactly, finite values up to rounding.
void expect_same_path_value(double want, double got, const std::string& where) {
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << where << ": " << got;
  } else if (std::isinf(want)) {
    EXPECT_EQ(got, want) << where;
  } else {
    EXPECT_NEAR(got, want, 1e-12 * std::max(1.0, std::fabs(want))) << where;
  }
}

// The aggregate columns (after `keys` key columns) of two results, row by
// row.
void expect_same_path_aggregates(const Frame& want, const Frame& got, std::size_t keys, const std::string& path) {
  ASSERT_EQ(got.total_rows, want.total_rows) << path;
  ASSERT_EQ(got.schema->column_types.size(), want.schema->column_types.size()) << path;
  for (std::size_t c = 1; c < want.schema->column_types.size(); ++c) {
    auto a = merged_column_at(want, c);
    auto b = merged_column_at(got, c + keys - 1);
    ASSERT_TRUE(a.ok() && b.ok()) << path;
    ASSERT_EQ(type_name(b->dtype), type_name(a->dtype)) << path << " column " << c;
    for (uint64_t r = 0; r < want.total_rows; ++r) {
      const std::string where = path + " column " + want.schema->column_names[c] + "#" + std::to_string(c) +
                                " group " + std::to_string(kPathGroups[r].key);
      ASSERT_EQ(b->is_valid(r), a->is_valid(r)) << where;
      if (a->dtype.tag == TypeTag::Int64)
        EXPECT_EQ(b->value_at<int64_t>(r), a->value_at<int64_t>(r)) << where;
      else
        expect_same_path_value(a->value_at<double>(r), b->value_at<double>(r), where);
    }
  }
}

const std::vector<AggSpec> kPathKinds = {{"v", AggKind::Sum}, {"v", AggKind::Mean},  {"v", AggKind::Min},
                                        {"v", AggKind::Max}, {"v", AggKind::Count}, {"v", AggKind::Std}};

}  // namespace

TEST(GroupByPaths, NonFiniteAndHugeValuesAgreeOnEveryPath) {
  TempDir dir;
  for (bool interleaved : {true, false}) {
    SCOPED_TRACE(interleaved ? "interleaved rows" : "rows group by group");
    const Frame frame = path_groups_frame(interleaved);
    auto want = group_by_aggregate(frame, {"k"}, kPathKinds);
    ASSERT_TRUE(want.ok()) << want.error();
    ASSERT_EQ(want->total_rows, kPathGroups.size());
    // The reference itself, on the cases that name the rule.
    const Column& std_col = want->blocks[0].columns[6];
    EXPECT_TRUE(std::isnan(std_col.value_at<double>(0)));
    EXPECT_TRUE(std::isnan(std_col.value_at<double>(1)));
    EXPECT_EQ(std_col.value_at<double>(2), kPathInf);
    EXPECT_EQ(std_col.value_at<double>(5), 0.0);
    EXPECT_EQ(std_col.value_at<double>(7), kPathInf);
    EXPECT_EQ(want->blocks[0].columns[1].value_at<double>(10), kPathInf);

    for (int64_t chunk : {1, 2, 3, 1000}) {
      auto got = chunked_group_by(frame, {"k"}, kPathKinds, {chunk, dir.path().string()});
      ASSERT_TRUE(got.ok()) << got.error();
      expect_same_path_aggregates(*want, *got, 1, "chunk " + std::to_string(chunk));
    }
    // The streamed group-by: one Int64 key (rows folded one by one) and one
    // text key (row groups folded as parts).
    for (uint64_t group_rows : {uint64_t{1}, uint64_t{2}, uint64_t{1} << 20}) {
      const std::string path = dir.file("g" + std::to_string(group_rows) + ".srvn");
      srvn_write_frame(frame, path, group_rows);
      for (const char* key : {"k", "s"}) {
        auto got = streaming_group_by(path, {key}, kPathKinds);
        ASSERT_TRUE(got.ok()) << got.error();
        expect_same_path_aggregates(*want, *got, 1,
                               std::string("streamed by ") + key + ", row groups of " + std::to_string(group_rows));
      }
    }
  }
}

TEST(GroupByPaths, DecimalSumsAreExactOnEveryPath) {
  TempDir dir;
  // Decimal(2) 12.34, -0.01, NULL, 99999999.99, 0.00, -12.34: the exact sum
  // is 99999999.98, which adding the scaled floats misses.
  const std::vector<int64_t> units = {1234, -1, 77, 9999999999, 0, -1234};
  const std::vector<uint8_t> valid = {1, 1, 0, 1, 1, 1};
  Frame frame;
  for (std::size_t r = 0; r < units.size(); ++r) {
    std::vector<Column> c;
    c.push_back(make_i64_column(std::vector<int64_t>{1}));
    c.push_back(make_text_column({"a"}));
    c.push_back(with_validity(make_i64_column(std::vector<int64_t>{units[r]}, ColumnType::decimal(2)), {valid[r]}));
    ASSERT_TRUE(add_block(frame, make_block({"g", "s", "d"}, std::move(c))).ok());
  }
  const double sum = 99999999.98, mean = 99999999.98 / 5;
  auto reference = decimal_sum(frame, "d");
  ASSERT_TRUE(reference.ok());
  ASSERT_EQ(*reference, sum);

  const std::vector<AggSpec> aggs = {{"d", AggKind::Sum}, {"d", AggKind::Mean}};
  // (path, its result, the column of the sum and of the mean)
  struct Got {
    std::string path;
    Result<Frame> frame;
    std::size_t sum_col, mean_col;
  };
  std::vector<Got> got;
  got.push_back({"hash group-by", group_by_aggregate(frame, {"g"}, aggs), 1, 2});
  for (int64_t chunk : {1, 2, 1000})
    got.push_back({"chunk " + std::to_string(chunk), chunked_group_by(frame, {"g"}, aggs, {chunk, dir.path().string()}), 1, 2});
  for (uint64_t group_rows : {uint64_t{1}, uint64_t{4}, uint64_t{1} << 20}) {
    const std::string path = dir.file("d" + std::to_string(group_rows) + ".srvn");
    srvn_write_frame(frame, path, group_rows);
    for (const char* key : {"g", "s"})
      got.push_back({std::string("streamed by ") + key + ", row groups of " + std::to_string(group_rows),
                     streaming_group_by(path, {key}, aggs), 1, 2});
  }
  got.push_back({"SQL", execute_sql(frame, "SELECT SUM(d) AS s, AVG(d) AS m FROM t"), 0, 1});
  got.push_back({"SQL GROUP BY", execute_sql(frame, "SELECT g, SUM(d) AS s, AVG(d) AS m FROM t GROUP BY g"), 1, 2});
  got.push_back({"SQL WHERE, GROUP BY",
                 execute_sql(frame, "SELECT g, SUM(d) AS s, AVG(d) AS m FROM t WHERE g >= 0 GROUP BY g"), 1, 2});
  got.push_back({"pivot sum", pivot_table(frame, "g", "s", "d", AggKind::Sum), 1, 1});
  got.push_back({"pivot mean", pivot_table(frame, "g", "s", "d", AggKind::Mean), 1, 1});
  for (auto& g : got) {
    SCOPED_TRACE(g.path);
    ASSERT_TRUE(g.frame.ok()) << g.frame.error();
    ASSERT_EQ(g.frame->total_rows, 1u);
    const Block& b = g.frame->blocks[0];
    if (g.path != "pivot mean") {
      EXPECT_EQ(b.columns[g.sum_col].value_at<double>(0), sum);
    }
    if (g.path != "pivot sum") {
      EXPECT_EQ(b.columns[g.mean_col].value_at<double>(0), mean);
    }
  }
}
