// Distributed SQL: the query planned for the workers, the merge of their
// partial results, and the aggregates over two worker processes checked
// value by value against one process (the queries through the exports are
// tested in tests/capi/cluster_test.cpp).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "cluster_fixture.h"
#include "engine/cluster/dist_sql.h"
#include "engine/compute/groupby.h"
#include "engine/sql/bind.h"
#include "engine/sql/execute.h"
#include "test_util.h"

namespace sorvan::test {
namespace {

// Workers keep only the WHERE. HAVING, ORDER BY and LIMIT need the merged totals, so finish_sql
// applies the HAVING as a WHERE over them and orders by the quoted alias.
TEST(DistributedPlan, WorkerQueryDropsOrderLimitAndHaving) {
  auto q = cluster::plan_distributed(
      "SELECT region, SUM(amount) AS total FROM sales WHERE amount > 0 GROUP BY region HAVING total > 5 "
      "ORDER BY total DESC LIMIT 3");
  ASSERT_TRUE(q.ok()) << q.error();
  EXPECT_TRUE(q->aggregate);
  EXPECT_EQ(q->worker_sql.find("ORDER"), std::string::npos) << q->worker_sql;
  EXPECT_EQ(q->worker_sql.find("LIMIT"), std::string::npos) << q->worker_sql;
  EXPECT_EQ(q->worker_sql.find("HAVING"), std::string::npos) << q->worker_sql;
  EXPECT_NE(q->worker_sql.find("WHERE amount > 0"), std::string::npos) << q->worker_sql;
  EXPECT_NE(q->finish_sql.find("WHERE total > 5 ORDER BY \"total\" DESC LIMIT 3"), std::string::npos) << q->finish_sql;
  // The worker query is one the SQL engine accepts.
  EXPECT_TRUE(plan_sql(q->worker_sql).ok()) << q->worker_sql;

  // Without aggregates, each worker selects every column, keeps its WHERE, and keeps the ordering
  // and limit with the alias k read back as "id". Each worker therefore sends at most 2 rows.
  auto rows = cluster::plan_distributed("SELECT id AS k FROM t WHERE x = 'a' ORDER BY k DESC LIMIT 2");
  ASSERT_TRUE(rows.ok());
  EXPECT_FALSE(rows->aggregate);
  EXPECT_NE(rows->worker_sql.find("SELECT * FROM t WHERE x = 'a' ORDER BY \"id\" DESC LIMIT 2"), std::string::npos)
      << rows->worker_sql;
}

// Each distinct function and argument pair is computed once for all the aggregates that need it.
// AVG(v) reuses the COUNT and SUM that SUM(v) already brings. MIN, MAX and STDDEV bring a COUNT of
// their column too.
TEST(DistributedPlan, WorkersComputeEachAggregateCallOnce) {
  struct Case {
    const char* sql;
    std::vector<std::string> partial_calls;  // in the worker query's order
  };
  const std::vector<Case> cases = {
      {"SELECT k, SUM(v) AS s, AVG(v) AS a FROM t GROUP BY k", {"COUNT(\"v\")", "SUM(\"v\")"}},
      {"SELECT MIN(v) AS lo, MAX(v) AS hi FROM t", {"COUNT(\"v\")", "MIN(\"v\")", "MAX(\"v\")"}},
      {"SELECT STDDEV(v) AS d, SUM(v) AS s, COUNT(v) AS c FROM t",
       {"COUNT(\"v\")", "SUM(\"v\")", "MIN(\"v\")", "MAX(\"v\")", "STDDEV(\"v\")"}},
      // Different columns, or COUNT(*) next to COUNT(v), stay apart.
      {"SELECT SUM(v) AS a, SUM(w) AS b, COUNT(*) AS n, COUNT(v) AS c FROM t",
       {"COUNT(\"v\")", "SUM(\"v\")", "COUNT(\"w\")", "SUM(\"w\")", "COUNT(*)"}},
  };
  for (const auto& cs : cases) {
    auto q = cluster::plan_distributed(cs.sql);
    ASSERT_TRUE(q.ok()) << cs.sql << ": " << q.error();
    ASSERT_EQ(q->partials.size(), cs.partial_calls.size()) << cs.sql << " -> " << q->worker_sql;
    // The search resumes past each match, so the calls must appear in the worker query in the
    // listed order.
    std::size_t at = 0;
    for (const auto& call : cs.partial_calls) {
      const auto found = q->worker_sql.find(call, at);
      ASSERT_NE(found, std::string::npos) << cs.sql << ": " << call << " in " << q->worker_sql;
      at = found + call.size();
    }
    EXPECT_TRUE(plan_sql(q->worker_sql).ok()) << q->worker_sql;
  }
}

TEST(DistributedPlan, MergeRefusesPartialsThatDisagree) {
  auto q = cluster::plan_distributed("SELECT g, SUM(x) AS s FROM t GROUP BY g");
  ASSERT_TRUE(q.ok());
  // A partial has the key g, then the count and sum columns the merge reads for SUM(x). The two
  // partials differ only in the key's type, Utf8 against Int64.
  auto partial = [](ColumnType key) {
    Column k = key == ColumnType::utf8() ? make_text_column({"a"}) : make_i64_column(std::vector<int64_t>{1});
    return *frame_from_block(make_block({"g", "__sv_1_c", "__sv_1_s"},
                                        {std::move(k), make_i64_column(std::vector<int64_t>{1}),
                                         make_f64_column(std::vector<double>{2})}));
  };
  std::vector<Frame> parts;
  parts.push_back(partial(ColumnType::utf8()));
  parts.push_back(partial(ColumnType::int64()));
  auto merged = cluster::merge_partials(std::move(parts), *q);
  ASSERT_FALSE(merged.ok());
  EXPECT_NE(merged.error().find("Partial results disagree"), std::string::npos) << merged.error();

  // A count is never read from anything but an Int64 of at least 0.
  auto counted = [](Column count) {
    std::vector<Frame> one;
    one.push_back(*frame_from_block(make_block({"g", "__sv_1_c", "__sv_1_s"},
                                               {make_text_column({"a"}), std::move(count),
                                                make_f64_column(std::vector<double>{2})})));
    return one;
  };
  // A count below 0 is refused, naming the column and the value.
  auto negative = cluster::merge_partials(counted(make_i64_column(std::vector<int64_t>{-1})), *q);
  ASSERT_FALSE(negative.ok());
  EXPECT_EQ(negative.error(), "Partial column '__sv_1_c' holds the count -1");
  // A Float64 count is refused by its type, whatever its value.
  auto floating = cluster::merge_partials(counted(make_f64_column(std::vector<double>{1e300})), *q);
  ASSERT_FALSE(floating.ok());
  EXPECT_EQ(floating.error(), "Partial column '__sv_1_c' is Float64, not an Int64 count");
}

// Two workers, each holding one part of every table.
class DistributedAggregates : public ::testing::Test {
 protected:
  // Each worker's address goes to the connection in worker order. down gets one zero entry a
  // worker to match.
  void SetUp() override {
    workers_ = start_workers(2);
    for (auto& w : workers_) {
      ASSERT_TRUE(w->ok());
      c_.addresses.push_back(w->address());
    }
    c_.down.assign(2, 0);
  }
  // Table part a goes to worker 0 and part b to worker 1, so every query needs both.
  void store(const std::string& name, const Frame& a, const Frame& b) {
    ASSERT_TRUE(store_frame(c_.addresses[0], name, a).ok());
    ASSERT_TRUE(store_frame(c_.addresses[1], name, b).ok());
  }

  std::vector<std::unique_ptr<WorkerProcess>> workers_;
  cluster::ClusterConnection c_;
};

// Makes a frame of one block with a single Float64 column named x.
Frame x_frame(std::vector<double> x) { return *frame_from_block(make_block({"x"}, {make_f64_column(x)})); }

TEST_F(DistributedAggregates, StdOfValuesFarFromZeroKeepsTheirSpread) {
  // A sum of squares (about 4e18) would lose the spread entirely.
  store("p", x_frame({1e9 + 1, 1e9 + 2}), x_frame({1e9 + 3, 1e9 + 4}));
  // Sample deviation of 1e9+1 to 1e9+4 is sqrt((2.25 + 0.25 + 0.25 + 2.25) / 3) = sqrt(5/3) ≈
  // 1.2909944. The mean 1e9+2.5 is exact in a double, so it is compared exactly.
  auto got = cluster::run_distributed_sql(c_, "p", "SELECT STD(x) AS s, AVG(x) AS a FROM p");
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_EQ(got->total_rows, 1u);
  EXPECT_NEAR(got->blocks[0].columns[0].value_at<double>(0), 1.2909944, 1e-6);
  EXPECT_EQ(got->blocks[0].columns[1].value_at<double>(0), 1e9 + 2.5);
}

// Groups spread over both workers (and one on a single worker): every
// aggregate, with and without GROUP BY, as one process gives it over all the
// rows: NaN, infinities, NULLs, one value, values far from zero.
TEST_F(DistributedAggregates, EveryAggregateAsOneProcessGivesIt) {
  // Each group tests one case. g=1 holds values far from zero on both workers, g=2 a NaN on the
  // second, and g=3 an infinity. g=4 has a NULL on the first worker and values only on the second,
  // g=5 a single value, and g=6 two 1e308 whose sum passes the double range.
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    int64_t g;
    std::optional<double> x;
  };
  const std::vector<Row> first = {{1, 1e9 + 1}, {2, 1}, {3, inf}, {4, std::nullopt}, {5, 42}, {6, 1e308}, {1, 1e9 + 2}};
  const std::vector<Row> second = {{1, 1e9 + 3}, {2, kNaN}, {3, 2}, {4, 5}, {4, 7}, {6, 1e308}, {1, 1e9 + 4}, {2, 3}};
  // A NULL is stored as 0.0 with validity byte 0.
  auto part = [](const std::vector<Row>& rows) {
    std::vector<int64_t> g;
    std::vector<double> x;
    std::vector<uint8_t> valid;
    for (const Row& r : rows) {
      g.push_back(r.g);
      x.push_back(r.x.value_or(0.0));
      valid.push_back(r.x ? 1 : 0);
    }
    return *frame_from_block(make_block({"g", "x"}, {make_i64_column(g), with_validity(make_f64_column(x), valid)}));
  };
  store("t", part(first), part(second));
  // One frame holding both parts' blocks gives the one-process answer to compare against.
  Frame all = part(first);
  {
    Frame b = part(second);
    for (auto& blk : b.blocks) ASSERT_TRUE(add_block(all, std::move(blk)).ok());
  }
  const char* const aggs = "SUM(x) AS s, AVG(x) AS a, MIN(x) AS lo, MAX(x) AS hi, COUNT(x) AS c, STD(x) AS d";
  // The grouped query is ordered so that rows line up. The filtered queries cover one spread group
  // (g=1), a group with a NULL (g=4) and every row at once.
  for (const std::string& sql : {std::string("SELECT g, ") + aggs + " FROM t GROUP BY g ORDER BY g",
                                std::string("SELECT ") + aggs + " FROM t WHERE g = 1",
                                std::string("SELECT ") + aggs + " FROM t WHERE g = 4",
                                std::string("SELECT ") + aggs + " FROM t"}) {
    auto want = execute_sql(all, sql);
    ASSERT_TRUE(want.ok()) << sql << ": " << want.error();
    auto got = cluster::run_distributed_sql(c_, "t", sql);
    ASSERT_TRUE(got.ok()) << sql << ": " << got.error();
    ASSERT_EQ(got->total_rows, want->total_rows) << sql;
    ASSERT_EQ(got->schema->column_names, want->schema->column_names) << sql;
    for (std::size_t k = 0; k < want->schema->column_names.size(); ++k) {
      auto w = merged_column_at(*want, k);
      auto o = merged_column_at(*got, k);
      ASSERT_TRUE(w.ok() && o.ok());
      ASSERT_EQ(o->dtype, w->dtype) << sql << " column " << k;
      for (uint64_t r = 0; r < want->total_rows; ++r) {
        const std::string where = sql + ", column " + want->schema->column_names[k] + ", row " + std::to_string(r);
        // Validity must agree before any value is compared.
        ASSERT_EQ(o->is_valid(r), w->is_valid(r)) << where;
        if (!w->is_valid(r)) continue;
        // Int64 results, the COUNTs, must match exactly.
        if (w->dtype.tag == TypeTag::Int64) {
          EXPECT_EQ(o->value_at<int64_t>(r), w->value_at<int64_t>(r)) << where;
          continue;
        }
        // NaN must meet NaN and an infinity the same infinity. Other values get a relative
        // tolerance of 1e-9 × max(1, |a|), about 1 near 1e9.
        const double a = w->value_at<double>(r), b = o->value_at<double>(r);
        if (std::isnan(a)) EXPECT_TRUE(std::isnan(b)) << where << ": " << b;
        else if (std::isinf(a)) EXPECT_EQ(b, a) << where;
        else EXPECT_NEAR(b, a, 1e-9 * std::max(1.0, std::fabs(a))) << where;
      }
    }
  }
}

}  // namespace
}  // namespace sorvan::test
