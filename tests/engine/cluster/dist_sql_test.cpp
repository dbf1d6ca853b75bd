// Distributed SQL: query planning and the merge, checked against the same
// query run in one process over all the rows.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "cluster/cluster_fixture.h"
#include "engine/cluster/dist_sql.h"
#include "engine/sql/execute.h"
#include "sorvan.h"
#include "test_util.h"

namespace sorvan::test {
namespace {

// region (text, some NULL), amount (Float64), qty (Int64, some NULL), id.
Frame sales(uint64_t rows) {
  std::vector<std::string> region;
  std::vector<double> amount;
  std::vector<int64_t> qty, id;
  const char* names[] = {"north", "south", "east", "west", "centre", "islands", "coast"};
  uint64_t x = 12345;
  for (uint64_t i = 0; i < rows; ++i) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    // A NULL cell holds an empty slot, as a decoded stream gives it.
    region.push_back(i % 13 == 0 ? "" : names[(x >> 33) % 7]);
    amount.push_back(static_cast<double>((x >> 20) % 10000) / 100.0);
    qty.push_back(i >= 5 && (i - 5) % 11 == 0 ? 0 : static_cast<int64_t>((x >> 40) % 9));
    id.push_back(static_cast<int64_t>(i));
  }
  Column r = make_text_column(region);
  Column q = make_i64_column(qty);
  r.validity.emplace(rows, uint8_t{1});
  q.validity.emplace(rows, uint8_t{1});
  for (uint64_t i = 0; i < rows; i += 13) (*r.validity)[i] = 0;
  for (uint64_t i = 5; i < rows; i += 11) (*q.validity)[i] = 0;
  auto f = frame_from_block(make_block({"region", "amount", "qty", "id"},
                                       {std::move(r), make_f64_column(amount), std::move(q), make_i64_column(id)}));
  return std::move(f).value();
}

void expect_same_frame(const Frame& want, const Frame& got, const std::string& what) {
  ASSERT_EQ(got.schema->column_names, want.schema->column_names) << what;
  ASSERT_EQ(got.total_rows, want.total_rows) << what;
  for (std::size_t c = 0; c < want.schema->paired_count(); ++c) {
    EXPECT_EQ(type_name(got.schema->column_types[c]), type_name(want.schema->column_types[c]))
        << what << " column " << want.schema->column_names[c];
    auto w = merged_column_at(want, c);
    auto g = merged_column_at(got, c);
    ASSERT_TRUE(w.ok() && g.ok());
    for (uint64_t r = 0; r < want.total_rows; ++r) {
      const std::string at = what + " column " + want.schema->column_names[c] + " row " + std::to_string(r);
      ASSERT_EQ(g->is_valid(r), w->is_valid(r)) << at;
      if (!w->is_valid(r)) continue;
      if (w->dtype.is_variable()) EXPECT_EQ(g->text(r), w->text(r)) << at;
      else if (w->dtype.tag == TypeTag::Float64) EXPECT_NEAR(g->value_at<double>(r), w->value_at<double>(r),
                                                             1e-9 * std::max(1.0, std::fabs(w->value_at<double>(r)))) << at;
      else if (w->dtype.is_fixed8()) EXPECT_EQ(g->value_at<int64_t>(r), w->value_at<int64_t>(r)) << at;
      else EXPECT_EQ(g->data[r], w->data[r]) << at;
    }
  }
}

class DistributedSql : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { workers_ = new std::vector<std::unique_ptr<WorkerProcess>>(start_workers(3)); }
  static void TearDownTestSuite() {
    delete workers_;
    workers_ = nullptr;
  }
  void SetUp() override {
    for (auto& w : *workers_) ASSERT_TRUE(w->ok());
  }
  static std::vector<std::string> addresses() {
    std::vector<std::string> a;
    for (auto& w : *workers_) a.push_back(w->address());
    return a;
  }
  static sorvan_cluster* connect(const std::vector<std::string>& a) {
    const std::string json = nodes_json(a);
    return sorvan_cluster_connect(json.c_str());
  }
  static double f64_cell(const Frame& f, const std::string& col, uint64_t row = 0) {
    auto c = merged_column(f, col);
    EXPECT_TRUE(c.ok());
    if (c->dtype.tag == TypeTag::Int64) return static_cast<double>(c->value_at<int64_t>(row));
    return c->value_at<double>(row);
  }

  static std::vector<std::unique_ptr<WorkerProcess>>* workers_;
};
std::vector<std::unique_ptr<WorkerProcess>>* DistributedSql::workers_ = nullptr;

// Queries the cluster answers exactly as one process does.
const std::vector<std::string>& agreement_queries() {
  static const std::vector<std::string> queries = {
      "SELECT region, SUM(amount) AS total FROM sales GROUP BY region ORDER BY total DESC LIMIT 3",
      "SELECT region, AVG(amount) AS a, COUNT(qty) AS c, MIN(amount) AS lo, MAX(amount) AS hi, STDDEV(amount) AS sd, "
      "COUNT(*) AS n, SUM(qty) AS sq, AVG(qty) AS aq, STD(qty) AS dq FROM t GROUP BY region",
      "SELECT COUNT(*) AS n, SUM(qty) AS s, AVG(qty) AS a, STDDEV(amount) AS sd, MIN(id) AS lo, MAX(id) AS hi FROM t "
      "WHERE amount > 50",
      "SELECT SUM(amount) AS s, COUNT(amount) AS n FROM t WHERE amount > 1000",
      "SELECT region, SUM(qty) AS s FROM t GROUP BY region HAVING s > 2000 ORDER BY s",
      "SELECT region AS r, SUM(amount) AS total FROM t GROUP BY region ORDER BY r",
      "SELECT qty, region, COUNT(*) AS n FROM t WHERE id < 3000 GROUP BY region, qty ORDER BY n DESC LIMIT 6",
      "SELECT region FROM t GROUP BY region",
      "SELECT qty, AVG(amount) AS a FROM t GROUP BY qty HAVING a < 50",
      "SELECT SUM(amount) AS s FROM t HAVING s > 1",
      "SELECT id, amount FROM t WHERE amount > 90 ORDER BY amount DESC LIMIT 5",
      "SELECT * FROM t WHERE qty < 3 ORDER BY id LIMIT 7",
      "SELECT id AS k, region FROM t WHERE amount < 2 ORDER BY k DESC",
      "SELECT amount FROM t LIMIT 4",
      // Outputs of one name: SUM(amount) and AVG(amount) are both "amount".
      "SELECT qty, SUM(amount), AVG(amount), COUNT(*) FROM t WHERE amount > 10 GROUP BY qty ORDER BY qty LIMIT 5",
      "SELECT SUM(amount), MAX(amount) FROM t",
      // Aggregates that share their partials (COUNT and SUM of one column).
      "SELECT region, STDDEV(amount) AS sd, SUM(amount) AS s, AVG(amount) AS a, MIN(amount) AS lo, COUNT(amount) AS c "
      "FROM t GROUP BY region ORDER BY region",
      // A group per row: over many rows the partials are too many to merge serially.
      "SELECT id, SUM(amount) AS s, COUNT(qty) AS c FROM t GROUP BY id HAVING s > 99.5 ORDER BY id",
  };
  return queries;
}

// Scatters the frame over the workers and checks every agreement query.
void expect_cluster_agrees(sorvan_cluster* c, const Frame& all) {
  ASSERT_EQ(sorvan_cluster_scatter(c, "sales", &all), 1);
  for (const auto& q : agreement_queries()) {
    auto want = execute_sql(all, q);
    ASSERT_TRUE(want.ok()) << q << ": " << want.error();
    sorvan_frame* got = sorvan_cluster_sql(c, "sales", q.c_str());
    ASSERT_NE(got, nullptr) << q;
    expect_same_frame(*want, *got, q);
    sorvan_free_manager(got);
  }
}

TEST_F(DistributedSql, AgreesWithOneProcess) {
  Frame all = sales(5000);
  sorvan_cluster* c = connect(addresses());
  ASSERT_NE(c, nullptr);
  expect_cluster_agrees(c, all);
  sorvan_cluster_free(c);
}

// Workers whose requests run on fewer threads than the machine has (one, two
// and three), over enough rows that their queries split into parallel tasks.
TEST(DistributedSqlSmallPools, AgreesWithOneProcess) {
  std::vector<std::unique_ptr<WorkerProcess>> workers;
  for (unsigned threads : {1u, 2u, 3u}) workers.push_back(std::make_unique<WorkerProcess>(threads));
  std::vector<std::string> a;
  for (auto& w : workers) {
    ASSERT_TRUE(w->ok());
    a.push_back(w->address());
  }
  const std::string json = nodes_json(a);
  sorvan_cluster* c = sorvan_cluster_connect(json.c_str());
  ASSERT_NE(c, nullptr);
  expect_cluster_agrees(c, sales(150000));
  sorvan_cluster_free(c);
}

TEST_F(DistributedSql, ExactMergesOverUnevenPartitions) {
  const auto a = addresses();
  // 4, 5 and 6 rows.
  for (std::size_t k = 0; k < 3; ++k) {
    std::vector<int64_t> x(4 + k, 1);
    ASSERT_TRUE(store_frame(a[k], "t", *frame_from_block(make_block({"x"}, {make_i64_column(x)}))).ok());
  }
  sorvan_cluster* c = connect(a);
  sorvan_frame* n = sorvan_cluster_sql(c, "t", "SELECT COUNT(*) AS n FROM t");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(f64_cell(*n, "n"), 15);
  EXPECT_EQ(n->schema->column_types[0], ColumnType::int64());
  sorvan_free_manager(n);

  // Averages 1 (one row) and 3 (three rows): 10 / 4, not the mean of the means.
  ASSERT_TRUE(store_frame(a[0], "avg", *frame_from_block(make_block({"x"}, {make_f64_column(std::vector<double>{1})}))).ok());
  ASSERT_TRUE(store_frame(a[1], "avg", *frame_from_block(make_block({"x"}, {make_f64_column(std::vector<double>{2, 3, 4})}))).ok());
  ASSERT_TRUE(store_frame(a[2], "avg", empty_frame()).ok());
  sorvan_frame* avg = sorvan_cluster_sql(c, "avg", "SELECT AVG(x) AS a, STDDEV(x) AS sd FROM t");
  ASSERT_NE(avg, nullptr);
  EXPECT_DOUBLE_EQ(f64_cell(*avg, "a"), 2.5);
  EXPECT_NEAR(f64_cell(*avg, "sd"), std::sqrt(5.0 / 3.0), 1e-12);
  sorvan_free_manager(avg);

  // HAVING on the global sums: "a" has partial sums 8 and 7 (each at most 10).
  auto part = [](std::vector<std::string> g, std::vector<int64_t> x) {
    return *frame_from_block(make_block({"g", "x"}, {make_text_column(g), make_i64_column(x)}));
  };
  ASSERT_TRUE(store_frame(a[0], "h", part({"a", "b", "a"}, {5, 5, 3})).ok());
  ASSERT_TRUE(store_frame(a[1], "h", part({"a", "b", "c"}, {7, 4, 20})).ok());
  ASSERT_TRUE(store_frame(a[2], "h", part({"b"}, {1})).ok());
  sorvan_frame* h = sorvan_cluster_sql(c, "h", "SELECT g, SUM(x) AS s FROM t GROUP BY g HAVING s > 10 ORDER BY s");
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(h->total_rows, 2u);
  auto g = merged_column(*h, "g");
  EXPECT_EQ(text_values(*g), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(f64_cell(*h, "s", 0), 15);
  sorvan_free_manager(h);

  // Every partition empty: a frame without columns.
  for (const auto& addr : a) ASSERT_TRUE(store_frame(addr, "none", empty_frame()).ok());
  sorvan_frame* none = sorvan_cluster_sql(c, "none", "SELECT SUM(x) AS s FROM t");
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->total_rows, 0u);
  EXPECT_TRUE(none->schema->schemaless());
  sorvan_free_manager(none);
  sorvan_cluster_free(c);
}

TEST_F(DistributedSql, RefusalsComeBeforeAnyWorkerIsAsked) {
  // Unreachable workers: a refusal that names no connection was decided first.
  sorvan_cluster* c = connect({dead_address(), dead_address()});
  struct Case {
    const char* sql;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"INSERT INTO t VALUES (1)", "Only SELECT"},
      {"", "No statement"},
      {"SELECT COUNT(DISTINCT x) AS n FROM t", "COUNT(DISTINCT ...) is not supported"},
      {"SELECT MEDIAN(x) AS m FROM t", "Unsupported aggregate function: MEDIAN"},
      {"SELECT x, SUM(y) AS s FROM t", "Cannot mix plain columns with aggregate functions without GROUP BY"},
      {"SELECT x FROM t ORDER BY x LIMIT 2 OFFSET 1", "OFFSET is not supported"},
  };
  for (const auto& cs : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(sorvan_cluster_sql(c, "t", cs.sql), nullptr) << cs.sql;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[SorvaN Cluster] sql error: " + cs.error + "\n") << cs.sql;
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(sorvan_cluster_sql(c, "t", "SELEC x"), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("[SorvaN Cluster] sql error: SQL parse for strip: ", 0), 0u);
  EXPECT_EQ(sorvan_cluster_sql(c, nullptr, "SELECT 1"), nullptr);
  EXPECT_EQ(sorvan_cluster_sql(nullptr, "t", "SELECT 1"), nullptr);
  sorvan_cluster_free(c);

  sorvan_cluster* none = connect({});
  testing::internal::CaptureStderr();
  EXPECT_EQ(sorvan_cluster_sql(none, "t", "SELECT COUNT(*) AS n FROM t"), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[SorvaN Cluster] sql error: No workers in cluster\n");
  sorvan_frame* empty = sorvan_cluster_sql_resilient(none, "t", "SELECT COUNT(*) AS n FROM t");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->total_rows, 0u);
  sorvan_free_manager(empty);
  sorvan_cluster_free(none);
}

TEST_F(DistributedSql, UnreachableWorkerFailsPlainAndIsSkippedByResilient) {
  const auto a = addresses();
  for (const auto& addr : a)
    ASSERT_TRUE(store_frame(addr, "r", *frame_from_block(make_block({"x"}, {make_i64_column(std::vector<int64_t>{1, 2})}))).ok());
  const std::string dead = dead_address();
  sorvan_cluster* c = connect({a[0], dead, a[1], a[2]});
  const char* sql = "SELECT COUNT(*) AS n, SUM(x) AS s FROM t";

  testing::internal::CaptureStderr();
  EXPECT_EQ(sorvan_cluster_sql(c, "r", sql), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("[SorvaN Cluster] sql error: Cluster connect to " + dead + ": ", 0), 0u);

  testing::internal::CaptureStderr();
  sorvan_frame* first = sorvan_cluster_sql_resilient(c, "r", sql);
  const std::string lines = testing::internal::GetCapturedStderr();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(lines.rfind("[sorvan_cluster] Worker " + dead + " failed (Cluster connect to " + dead + ": ", 0), 0u) << lines;
  EXPECT_NE(lines.find("). Marking dead.\n"), std::string::npos);
  EXPECT_EQ(f64_cell(*first, "n"), 6);
  EXPECT_EQ(f64_cell(*first, "s"), 9);
  sorvan_free_manager(first);

  testing::internal::CaptureStderr();
  sorvan_frame* second = sorvan_cluster_sql_resilient(c, "r", sql);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[sorvan_cluster] Skipping dead worker " + dead + "\n");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(f64_cell(*second, "n"), 6);
  sorvan_free_manager(second);

  sorvan_cluster_free(c);
  // A worker that lacks the partition answers -1.
  sorvan_cluster* live = connect(a);
  testing::internal::CaptureStderr();
  EXPECT_EQ(sorvan_cluster_sql(live, "unknown", sql), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[SorvaN Cluster] sql error: Worker " + a[0] + " SQL error for dataset 'unknown'\n");
  sorvan_cluster_free(live);
}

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
