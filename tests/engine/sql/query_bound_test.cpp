// The bound of what a query holds while it runs (sql/query_bound.h), taken
// from the steps the executor takes (sql/plan_steps.h).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/frame/frame_size.h"
#include "engine/sql/execute.h"
#include "engine/sql/plan_steps.h"
#include "engine/sql/query_bound.h"
#include "engine/sql/where_mask.h"
#include "test_util.h"

namespace sorvan::test {
namespace {

// n rows in blocks of `block`: id 0..n-1, x = id / n, s a text of 12 bytes
// (every seventh one NULL), g = id % 10.
Frame rows_frame(int64_t n, int64_t block) {
  Frame f = empty_frame();
  for (int64_t from = 0; from < n; from += block) {
    std::vector<int64_t> id, g;
    std::vector<double> x;
    std::vector<std::string> s;
    for (int64_t i = from; i < std::min(n, from + block); ++i) {
      id.push_back(i);
      g.push_back(i % 10);
      x.push_back(static_cast<double>(i) / static_cast<double>(n));
      s.push_back(fmt::format("s-{:010}", i));
    }
    Column text = make_text_column(s);
    text.validity.emplace(s.size(), uint8_t{1});
    for (std::size_t i = 0; i < s.size(); i += 7) (*text.validity)[i] = 0;
    EXPECT_TRUE(add_block(f, make_block({"id", "x", "s", "g"}, {make_i64_column(id), make_f64_column(x),
                                                                std::move(text), make_i64_column(g)}))
                    .ok());
  }
  return f;
}

// The bound, without and with the WHERE mask, covers what the query answers,
// whatever the path it takes.
TEST(QueryBound, CoversTheResultOnEveryPath) {
  const Frame f = rows_frame(5000, 1200);
  for (const char* sql : {"SELECT * FROM t WHERE id >= 0", "SELECT id, s FROM t WHERE x > 0.9",
                          "SELECT s FROM t WHERE id < 10 OR id > 4990", "SELECT id, id AS again, s FROM t",
                          "SELECT * FROM t LIMIT 3000", "SELECT s, x FROM t ORDER BY s DESC LIMIT 25",
                          "SELECT * FROM t ORDER BY x", "SELECT id AS k FROM t ORDER BY k DESC LIMIT 3",
                          "SELECT g, COUNT(*) AS n, SUM(x) AS sx FROM t GROUP BY g",
                          "SELECT s, MAX(id) AS m FROM t WHERE id < 2000 GROUP BY s HAVING m > 5 ORDER BY m",
                          "SELECT COUNT(*) AS n, AVG(x) AS a FROM t WHERE s IS NOT NULL", "SELECT * FROM t"}) {
    SCOPED_TRACE(sql);
    auto plan = plan_sql(sql);
    ASSERT_TRUE(plan.ok());
    auto result = execute_plan(f, *plan);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_GE(sql::query_bound(f, *plan), frame_bytes(*result));
    if (!plan->where) continue;
    auto mask = eval_where_mask(f, *plan->where);
    ASSERT_TRUE(mask.ok());
    EXPECT_GE(sql::query_bound(f, *plan, &*mask), frame_bytes(*result));
    EXPECT_LE(sql::where_bound(f, *plan), sql::query_bound(f, *plan, &*mask));
  }
}

// ORDER BY ... LIMIT k keeps k rows: its bound follows k, not the partition;
// without a LIMIT the whole sort and its copy count.
TEST(QueryBound, OrderByWithLimitCountsTheRowsItKeeps) {
  const Frame f = rows_frame(200000, 65536);
  const uint64_t size = frame_bytes(f);
  auto bound = [&](const std::string& sql) { return sql::query_bound(f, *plan_sql(sql)); };
  const uint64_t top10 = bound("SELECT id, x, s FROM t ORDER BY x DESC LIMIT 10");
  const uint64_t top10_text = bound("SELECT id, x, s FROM t ORDER BY s LIMIT 10");
  const uint64_t top1000 = bound("SELECT id, x, s FROM t ORDER BY x DESC LIMIT 1000");
  const uint64_t all = bound("SELECT id, x, s FROM t ORDER BY x DESC");
  EXPECT_LT(top10, size / 100);
  EXPECT_LT(top10_text, size / 100);
  EXPECT_GT(top1000, top10);
  EXPECT_LT(top1000, size / 10);
  EXPECT_GT(all, size);
}

// Once the WHERE mask is known the bound counts the rows it keeps, their
// text bytes exactly: a filter keeping few rows is bounded by them, one
// keeping every row as before.
TEST(QueryBound, TheWhereMaskBoundsTheKeptRows) {
  const Frame f = rows_frame(100000, 30000);
  struct Case {
    const char* sql;
    double kept;  // share of the rows
  };
  for (const Case& c : {Case{"SELECT id, s FROM t WHERE x < 0.01", 0.01}, Case{"SELECT id, s FROM t WHERE x >= 0.5", 0.5},
                        Case{"SELECT * FROM t WHERE id >= 0", 1.0},
                        Case{"SELECT g, COUNT(*) AS n FROM t WHERE x < 0.01 GROUP BY g", 0.01}}) {
    SCOPED_TRACE(c.sql);
    auto plan = plan_sql(c.sql);
    ASSERT_TRUE(plan.ok());
    auto mask = eval_where_mask(f, *plan->where);
    ASSERT_TRUE(mask.ok());
    const uint64_t before = sql::query_bound(f, *plan), after = sql::query_bound(f, *plan, &*mask);
    const uint64_t masks = sql::where_bound(f, *plan);
    EXPECT_LE(after, before);
    // What the rows kept add beyond the masks shrinks with them.
    EXPECT_LE(static_cast<double>(after - masks), (c.kept + 0.02) * static_cast<double>(before - masks) + 4096);
  }
}

// The steps the executor and the bound share: the whole-input shortcut, the
// columns a WHERE carries, a grouping taking the mask.
TEST(QueryBound, PlanSteps) {
  const Frame f = rows_frame(10, 10);
  struct Case {
    const char* sql;
    bool answers_input;
    std::optional<std::vector<std::size_t>> carried;
    bool through_mask;
  };
  const Case cases[] = {
      {"SELECT * FROM t", true, std::nullopt, false},
      {"SELECT * FROM t LIMIT 10", true, std::nullopt, false},
      {"SELECT * FROM t LIMIT 9", false, std::nullopt, false},
      {"SELECT * FROM t ORDER BY id", false, std::nullopt, false},
      {"SELECT * FROM t WHERE id > 1", false, std::nullopt, false},
      {"SELECT s, id FROM t WHERE x > 0 ORDER BY G", false, std::vector<std::size_t>{0, 2, 3}, false},
      {"SELECT id AS k FROM t WHERE x > 0 ORDER BY k", false, std::vector<std::size_t>{0}, false},
      {"SELECT g, SUM(x) AS sx FROM t WHERE id > 1 GROUP BY g", false, std::vector<std::size_t>{1, 3}, true},
      {"SELECT nope FROM t WHERE id > 1", false, std::nullopt, false},
      {"SELECT COUNT(*) AS n FROM t WHERE id > 1", false, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto plan = plan_sql(c.sql);
    ASSERT_TRUE(plan.ok());
    EXPECT_EQ(sql::answers_input(*plan, f.total_rows), c.answers_input);
    const auto carried = sql::columns_after_where(*f.schema, *plan);
    EXPECT_EQ(carried, c.carried);
    EXPECT_EQ(sql::groups_through_mask(*plan, carried), c.through_mask);
  }
}

// A gate that refuses ends the query with its error before anything is
// copied; one that lets it run sees the mask over every row.
TEST(QueryBound, TheWhereGateSeesTheMaskFirst) {
  const Frame f = rows_frame(1000, 300);
  auto plan = plan_sql("SELECT id FROM t WHERE id < 10");
  ASSERT_TRUE(plan.ok());
  auto refused = execute_plan(f, *plan, [](const ByteBuffer&) -> Status { return make_error("no room"); });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "no room");
  uint64_t seen = 0, kept = 0;
  auto r = execute_plan(f, *plan, [&](const ByteBuffer& mask) -> Status {
    seen = mask.size();
    for (uint8_t m : mask) kept += m != 0;
    return ok_status();
  });
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(seen, 1000u);
  EXPECT_EQ(kept, 10u);
  EXPECT_EQ(r->total_rows, 10u);
}

}  // namespace
}  // namespace sorvan::test
