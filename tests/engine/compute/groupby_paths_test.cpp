// Every group-by path gives what the hash group-by gives: the chunked
// group-by whatever the chunk, the streamed SRVN group-by whatever the row
// groups and key shape, over NaN, infinities and values at the edge of the
// double range; Decimal and Int64 sums are exact on every path (SQL and
// pivot included); one table of values checked against its true results on
// every path (the SQL aggregates, the pivot and the frame aggregates too).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "engine/compute/functions/decimal.h"
#include "engine/compute/groupby.h"
#include "engine/compute/groupby_chunked.h"
#include "engine/compute/groupby_stream.h"
#include "engine/compute/math.h"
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

// ---- one table of values, every path ---------------------------------------

namespace {

constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();

// A group's rows: v (Float64, nullopt for NULL) and i (Int64).
struct TableGroup {
  int64_t key;
  std::vector<std::optional<double>> v;
  std::vector<int64_t> i;
};

// Values far from zero (the spread of 1e9 + 1..4 is lost to a sum of
// squares), NaN, infinities, NULLs, one value, no value, and an Int64 group
// whose exact sum is 0 but whose float sum is not.
const std::vector<TableGroup> kTableGroups = {
    {1, {1e9 + 1, 1e9 + 2, 1e9 + 3, 1e9 + 4}, {1, 2, 3, 4}},
    {2, {1, kNaN, 3}, {0, 0, 0}},
    {3, {kPathInf, 2}, {5, 5}},
    {4, {std::nullopt, 5, std::nullopt, 7}, {1, 1, 1, 1}},
    {5, {42}, {7}},
    {6, {std::nullopt, std::nullopt}, {3, 4}},
    {7, {2, 2, 2, 2, 2}, {-1, kI64Min, kI64Max, 1, 1}},
};

// Per group and spec: the value, or nullopt for NULL.
using Expected = std::vector<std::optional<double>>;
// Specs: Sum, Mean, Min, Max, Count, Std of v; Sum, Mean, Count of i.
const std::vector<AggSpec> kTableSpecs = {{"v", AggKind::Sum},   {"v", AggKind::Mean}, {"v", AggKind::Min},
                                          {"v", AggKind::Max},   {"v", AggKind::Count}, {"v", AggKind::Std},
                                          {"i", AggKind::Sum},   {"i", AggKind::Mean}, {"i", AggKind::Count}};
const char* const kTableSql =
    "SUM(v) AS a0, AVG(v) AS a1, MIN(v) AS a2, MAX(v) AS a3, COUNT(v) AS a4, STD(v) AS a5, SUM(i) AS a6, "
    "AVG(i) AS a7, COUNT(i) AS a8";

const std::vector<Expected> kTableExpected = {
    {4e9 + 10, 1e9 + 2.5, 1e9 + 1, 1e9 + 4, 4, 1.2909944487358056, 10, 2.5, 4},
    {kNaN, kNaN, 1, 3, 3, kNaN, 0, 0, 3},
    {kPathInf, kPathInf, 2, kPathInf, 2, kNaN, 10, 5, 2},
    {12, 6, 5, 7, 2, std::sqrt(2.0), 4, 1, 4},
    {42, 42, 42, 42, 1, 0, 7, 7, 1},
    {std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0, std::nullopt, 7, 3.5, 2},
    {10, 2, 2, 2, 5, 0, 0, 0, 5},
};

// Rows round-robin over the groups (every chunk cut crosses groups), one
// block per row; columns k, s (k as text), c (one text for every row: the
// pivot's single column key), v, i.
Frame table_frame() {
  Frame frame;
  for (std::size_t r = 0;; ++r) {
    bool any = false;
    for (const TableGroup& g : kTableGroups) {
      if (r >= g.v.size()) continue;
      any = true;
      std::vector<Column> c;
      c.push_back(make_i64_column(std::vector<int64_t>{g.key}));
      c.push_back(make_text_column({"g" + std::to_string(g.key)}));
      c.push_back(make_text_column({"x"}));
      c.push_back(with_validity(make_f64_column(std::vector<double>{g.v[r].value_or(0.0)}), {g.v[r] ? uint8_t{1} : uint8_t{0}}));
      c.push_back(make_i64_column(std::vector<int64_t>{g.i[r]}));
      EXPECT_TRUE(add_block(frame, make_block({"k", "s", "c", "v", "i"}, std::move(c))).ok());
    }
    if (!any) break;
  }
  return frame;
}

std::optional<double> cell_number(const Column& c, uint64_t r) {
  if (!c.is_valid(r)) return std::nullopt;
  return c.dtype.tag == TypeTag::Int64 ? static_cast<double>(c.value_at<int64_t>(r)) : c.value_at<double>(r);
}

// NULL matches NULL, NaN NaN, infinities and the Int64 sums exactly, the
// rest up to rounding (the spread of group 1 within 1e-6).
void expect_table_value(const std::optional<double>& want, const std::optional<double>& got, const std::string& where) {
  ASSERT_EQ(got.has_value(), want.has_value()) << where;
  if (!want) return;
  if (std::isnan(*want)) {
    EXPECT_TRUE(std::isnan(*got)) << where << ": " << *got;
  } else if (std::isinf(*want) || *want == 0) {
    EXPECT_EQ(*got, *want) << where;
  } else {
    EXPECT_NEAR(*got, *want, 1e-6 * std::max(1.0, std::fabs(*want)) * 1e-3) << where;
  }
}

// The spec columns (from column `first` on) of a grouped result, one row per
// group in kTableGroups order.
void expect_table(const Result<Frame>& got, std::size_t first, const std::string& path) {
  ASSERT_TRUE(got.ok()) << path << ": " << got.error();
  ASSERT_EQ(got->total_rows, kTableGroups.size()) << path;
  for (std::size_t s = 0; s < kTableSpecs.size(); ++s) {
    auto col = merged_column_at(*got, first + s);
    ASSERT_TRUE(col.ok()) << path;
    for (std::size_t g = 0; g < kTableGroups.size(); ++g)
      expect_table_value(kTableExpected[g][s], cell_number(*col, g),
                         path + ", group " + std::to_string(kTableGroups[g].key) + ", spec " + std::to_string(s));
  }
}

}  // namespace

TEST(GroupByPaths, ATableOfValuesAgreesOnEveryPath) {
  TempDir dir;
  const Frame frame = table_frame();
  expect_table(group_by_aggregate(frame, {"k"}, kTableSpecs), 1, "hash group-by");
  for (int64_t chunk : {1, 2, 3})
    expect_table(chunked_group_by(frame, {"k"}, kTableSpecs, {chunk, dir.path().string()}), 1,
                 "chunk " + std::to_string(chunk));
  for (uint64_t group_rows : {uint64_t{1}, uint64_t{3}, uint64_t{1} << 20}) {
    const std::string path = dir.file("t" + std::to_string(group_rows) + ".srvn");
    srvn_write_frame(frame, path, group_rows);
    for (const char* key : {"k", "s"})
      expect_table(streaming_group_by(path, {key}, kTableSpecs), 1,
                   std::string("streamed by ") + key + ", row groups of " + std::to_string(group_rows));
  }
  expect_table(execute_sql(frame, std::string("SELECT k, ") + kTableSql + " FROM t GROUP BY k"), 1, "SQL GROUP BY");
  expect_table(execute_sql(frame, std::string("SELECT k, ") + kTableSql + " FROM t WHERE k > 0 GROUP BY k"),
               1, "SQL WHERE, GROUP BY");
  // The SQL aggregates without GROUP BY, and the pivot, one group at a time
  // or one kind at a time.
  for (std::size_t g = 0; g < kTableGroups.size(); ++g) {
    const std::string where = "group " + std::to_string(kTableGroups[g].key);
    auto one = execute_sql(frame, std::string("SELECT ") + kTableSql + " FROM t WHERE k = " +
                                      std::to_string(kTableGroups[g].key));
    ASSERT_TRUE(one.ok()) << one.error();
    ASSERT_EQ(one->total_rows, 1u);
    for (std::size_t s = 0; s < kTableSpecs.size(); ++s) {
      auto col = merged_column_at(*one, s);
      ASSERT_TRUE(col.ok());
      expect_table_value(kTableExpected[g][s], cell_number(*col, 0), "SQL, " + where + ", spec " + std::to_string(s));
    }
    // The frame aggregates over the group's valid values (math.h: 0.0
    // below two values for Std, and without values for Sum).
    auto rows = execute_sql(frame, "SELECT v, i FROM t WHERE k = " + std::to_string(kTableGroups[g].key));
    ASSERT_TRUE(rows.ok()) << rows.error();
    const std::optional<double> std_want = kTableExpected[g][5];
    expect_table_value(std_want.value_or(0.0), agg_std(column_pieces_at(*rows, 0)), "agg_std, " + where);
    expect_table_value(kTableExpected[g][6], agg_sum(column_pieces_at(*rows, 1)), "agg_sum of i, " + where);
    expect_table_value(kTableExpected[g][7], agg_mean(column_pieces_at(*rows, 1)), "agg_mean of i, " + where);
  }
  for (std::size_t s = 0; s < kTableSpecs.size(); ++s) {
    auto pivot = pivot_table(frame, "k", "c", kTableSpecs[s].column, kTableSpecs[s].kind);
    ASSERT_TRUE(pivot.ok()) << pivot.error();
    ASSERT_EQ(pivot->total_rows, kTableGroups.size());
    auto col = merged_column_at(*pivot, 1);
    ASSERT_TRUE(col.ok());
    for (std::size_t g = 0; g < kTableGroups.size(); ++g)
      expect_table_value(kTableExpected[g][s], cell_number(*col, g),
                         "pivot, group " + std::to_string(kTableGroups[g].key) + ", spec " + std::to_string(s));
  }
}

// The grouping that reads a WHERE mask in place (one block, no NULLs) sums
// integers exactly too.
TEST(GroupByPaths, AnInt64SumUnderWhereIsExact) {
  const Frame frame = frame_of({"k", "i"}, [] {
    std::vector<Column> c;
    c.push_back(make_i64_column(std::vector<int64_t>{7, 7, 7, 7, 7, 8}));
    c.push_back(make_i64_column(std::vector<int64_t>{-1, kI64Min, kI64Max, 1, 1, 5}));
    return c;
  }());
  for (const char* sql : {"SELECT k, SUM(i) AS s, AVG(i) AS a FROM t WHERE k > 0 GROUP BY k",
                          "SELECT k, SUM(i) AS s, AVG(i) AS a FROM t GROUP BY k"}) {
    auto got = execute_sql(frame, sql);
    ASSERT_TRUE(got.ok()) << got.error();
    ASSERT_EQ(got->total_rows, 2u) << sql;
    EXPECT_EQ(got->blocks[0].columns[1].value_at<double>(0), 0.0) << sql;
    EXPECT_EQ(got->blocks[0].columns[2].value_at<double>(0), 0.0) << sql;
    EXPECT_EQ(got->blocks[0].columns[1].value_at<double>(1), 5.0) << sql;
  }
}

// No rows, no groups: every group-by path gives its result columns without
// rows.
TEST(GroupByPaths, AFrameWithoutRowsGivesTheResultColumns) {
  TempDir dir;
  Frame empty;
  empty.schema = table_frame().schema;
  const std::vector<AggSpec> specs = {{"v", AggKind::Sum}, {"i", AggKind::Count}};
  auto expect_empty = [&](const Result<Frame>& got, ColumnType key, const std::string& path) {
    ASSERT_TRUE(got.ok()) << path << ": " << got.error();
    EXPECT_EQ(got->total_rows, 0u) << path;
    ASSERT_EQ(got->schema->column_names, (std::vector<std::string>{"k", "v", "i"})) << path;
    EXPECT_EQ(got->schema->column_types,
              (std::vector<ColumnType>{key, ColumnType::float64(), ColumnType::int64()}))
        << path;
  };
  expect_empty(group_by_aggregate(empty, {"k"}, specs), ColumnType::int64(), "hash group-by");
  for (int64_t chunk : {1, 3})
    expect_empty(chunked_group_by(empty, {"k"}, specs, {chunk, dir.path().string()}), ColumnType::int64(),
                 "chunk " + std::to_string(chunk));
  srvn_write_frame(empty, dir.file("e.srvn"));
  expect_empty(streaming_group_by(dir.file("e.srvn"), {"k"}, specs), ColumnType::utf8(), "streamed");
  // The checks still run.
  EXPECT_EQ(chunked_group_by(empty, {"nope"}, specs, {1, dir.path().string()}).error(),
            "GroupBy: group column 'nope' not found");
}
