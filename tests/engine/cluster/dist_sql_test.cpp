// Distributed SQL: the query planned for the workers and the merge of their
// partial results (the queries over worker processes, through the exports,
// are tested in tests/capi/cluster_test.cpp).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/cluster/dist_sql.h"
#include "engine/sql/bind.h"
#include "test_util.h"

namespace sorvan::test {
namespace {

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

  auto rows = cluster::plan_distributed("SELECT id AS k FROM t WHERE x = 'a' ORDER BY k DESC LIMIT 2");
  ASSERT_TRUE(rows.ok());
  EXPECT_FALSE(rows->aggregate);
  EXPECT_NE(rows->worker_sql.find("SELECT * FROM t WHERE x = 'a' ORDER BY \"id\" DESC LIMIT 2"), std::string::npos)
      << rows->worker_sql;
}

TEST(DistributedPlan, WorkersComputeEachAggregateCallOnce) {
  struct Case {
    const char* sql;
    std::vector<std::string> partial_calls;  // in the worker query's order
  };
  const std::vector<Case> cases = {
      {"SELECT k, SUM(v) AS s, AVG(v) AS a FROM t GROUP BY k", {"COUNT(\"v\")", "SUM(\"v\")"}},
      {"SELECT MIN(v) AS lo, MAX(v) AS hi FROM t", {"COUNT(\"v\")", "MIN(\"v\")", "MAX(\"v\")"}},
      {"SELECT STDDEV(v) AS d, SUM(v) AS s, COUNT(v) AS c FROM t", {"COUNT(\"v\")", "SUM(\"v\")", "STDDEV(\"v\")"}},
      // Different columns, or COUNT(*) next to COUNT(v), stay apart.
      {"SELECT SUM(v) AS a, SUM(w) AS b, COUNT(*) AS n, COUNT(v) AS c FROM t",
       {"COUNT(\"v\")", "SUM(\"v\")", "COUNT(\"w\")", "SUM(\"w\")", "COUNT(*)"}},
  };
  for (const auto& cs : cases) {
    auto q = cluster::plan_distributed(cs.sql);
    ASSERT_TRUE(q.ok()) << cs.sql << ": " << q.error();
    ASSERT_EQ(q->partials.size(), cs.partial_calls.size()) << cs.sql << " -> " << q->worker_sql;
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
}

}  // namespace
}  // namespace sorvan::test
