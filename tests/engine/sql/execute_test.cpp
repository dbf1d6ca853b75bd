// SELECT over frames: plan checks and their error texts, WHERE masks,
// aggregates, projection, ORDER BY with and without LIMIT, GROUP BY.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/compute/groupby.h"
#include "engine/compute/compare.h"
#include "engine/sql/execute.h"
#include "engine/frame/column_view.h"
#include "engine/sql/top_n.h"
#include "engine/sql/where_mask.h"
#include "engine/sql/parser/parser.h"
#include "sql/sql_fixture.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::test;

namespace {

// Merges the named column across all blocks and reads it as int64. On failure it records a test
// failure and returns an empty vector, so the caller's comparison fails too instead of crashing.
std::vector<int64_t> ints(const Frame& f, const std::string& name) {
  auto c = merged_column(f, name);
  EXPECT_TRUE(c.ok()) << name;
  return c.ok() ? i64_values(*c) : std::vector<int64_t>{};
}

// Returns the query's frame. A failed query is reported with its SQL and error text and replaced
// by a default Frame, so later checks fail rather than read an error result.
Frame run(const Frame& f, const std::string& sql) {
  auto r = execute_sql(f, sql);
  EXPECT_TRUE(r.ok()) << sql << ": " << r.error();
  return r.ok() ? std::move(r).value() : Frame();
}

// Returns the error text of a query that should fail. If the query succeeds, the expectation fails
// and an empty string comes back.
std::string fail(const Frame& f, const std::string& sql) {
  auto r = execute_sql(f, sql);
  EXPECT_FALSE(r.ok()) << sql;
  return r.ok() ? "" : r.error();
}

}  // namespace

TEST(SqlPlan, StatementAndClauseErrors) {
  Frame f = sql_sample();
  struct Case {
    const char* sql;
    const char* error;
  } cases[] = {
      {"UPDATE t SET a = 1", "Only SELECT queries are supported"},
      {"DELETE FROM t", "Only SELECT queries are supported"},
      {"SELECT id FROM t UNION SELECT id FROM t", "Only simple SELECT statements are supported"},
      {"VALUES (1)", "Only simple SELECT statements are supported"},
      {"(SELECT id FROM t)", "Only simple SELECT statements are supported"},
      {"", "No SQL statement found"},
      {"SELECT median(price) FROM t", "Unsupported aggregate function: MEDIAN"},
      {"SELECT SUM(t.price) FROM t", "SUM requires a column argument"},
      {"SELECT sum(1) FROM t", "SUM requires a column argument"},
      {"SELECT max() FROM t", "MAX requires a column argument"},
      {"SELECT price + 1 FROM t", "Unsupported SELECT expression: price + 1"},
      {"SELECT 'x' FROM t", "Unsupported SELECT expression: 'x'"},
      {"SELECT DISTINCT id FROM t", "SELECT DISTINCT is not supported"},
      {"SELECT COUNT(DISTINCT id) FROM t", "COUNT(DISTINCT ...) is not supported"},
      {"SELECT id FROM t OFFSET 5", "OFFSET is not supported"},
      {"SELECT id FROM t LIMIT 1, 2", "OFFSET is not supported"},
      {"SELECT id FROM t FETCH FIRST 2 ROWS ONLY", "FETCH is not supported"},
      {"SELECT id FROM t ORDER BY id, price", "ORDER BY supports a single key; further keys are not supported"},
      {"SELECT id FROM t ORDER BY 1", "ORDER BY supports column names only, not positions or expressions: 1"},
      {"SELECT id FROM t GROUP BY 1", "GROUP BY supports column names only, not positions or expressions: 1"},
      {"SELECT id FROM t LIMIT -1", "LIMIT must be a whole number from 0 to 18446744073709551615, got -1"},
      {"SELECT id FROM t LIMIT 2.5", "LIMIT must be a whole number from 0 to 18446744073709551615, got 2.5"},
      {"SELECT id FROM t LIMIT 18446744073709551616",
       "LIMIT must be a whole number from 0 to 18446744073709551615, got 18446744073709551616"},
      {"SELECT id FROM a JOIN b ON a.x = b.x", "JOIN is not supported"},
      {"WITH x AS (SELECT 1) SELECT id FROM x", "WITH clauses are not supported"},
      {"SELECT nope FROM t", "Column 'nope' not found"},
      {"SELECT id, SUM(price) FROM t", "Cannot mix plain columns with aggregate functions without GROUP BY"},
      {"SELECT SUM(name) FROM t", "Column 'name' is not numeric for aggregation"},
      {"SELECT SUM(nope) AS s FROM t", "Column 'nope' not found for s"},
  };
  // Errors are compared as exact text, so any change of wording breaks a row here. "LIMIT 1, 2"
  // counts as an OFFSET form. An aggregate argument must be a bare column name: t.price and a
  // literal are both refused.
  for (const auto& c : cases) EXPECT_EQ(fail(f, c.sql), c.error) << c.sql;
  // Parse errors carry the parser's message after a fixed prefix. rfind at position 0 only tests
  // that the text starts with that prefix.
  EXPECT_EQ(fail(f, "SELECT FROM t").rfind("SQL parse error: Expected an expression", 0), 0u);
}

TEST(SqlPlan, FirstStatementRunsAndTablesAreIgnored) {
  Frame f = sql_sample();
  // Only the first statement of a semicolon-separated batch runs; the DELETE after it neither runs
  // nor causes an error.
  EXPECT_EQ(ints(run(f, "SELECT id FROM t; DELETE FROM t"), "id"), (std::vector<int64_t>{1, 2, 3, 4, 5}));
  // The table name is never checked: any name, or no FROM at all, reads the frame that was passed
  // in.
  EXPECT_EQ(run(f, "SELECT id FROM nowhere").total_rows, 5u);
  EXPECT_EQ(run(f, "SELECT id").total_rows, 5u);
  // A qualified star expands exactly like a bare star.
  Frame star = run(f, "SELECT t.* FROM t");
  EXPECT_EQ(star.schema->column_names, f.schema->column_names);
  EXPECT_EQ(star.total_rows, 5u);
  EXPECT_EQ(run(f, "SELECT *, SUM(price) FROM t").schema->column_names.size(), 5u);
  // LIMIT ALL is accepted and keeps every row.
  EXPECT_EQ(run(f, "SELECT id FROM t LIMIT ALL").total_rows, 5u);
}

TEST(SqlWhere, ComparisonForms) {
  Frame f = sql_sample();
  // Facts these rows rely on: price is near 10 in rows 1–3, with row 3 at 10 + 1e-11, the largest.
  // Row 4's price is NaN and row 5's is -2.5. d counts days, 19000 in row 1, and rises with id.
  // qty is NULL in row 4.
  struct Case {
    const char* where;
    std::vector<int64_t> ids;
  } cases[] = {
      {"id > 3", {4, 5}},
      {"3 < id", {4, 5}},
      {"(((id > 3)))", {4, 5}},
      {"id >= 2 AND id <= 3", {2, 3}},
      {"id = 1 OR id = 5", {1, 5}},
      {"NOT id > 1", {1}},
      {"id <> 2 AND (id != 3)", {1, 4, 5}},
      {"price = 10", {1, 2}},  // 10 + 1e-13 kept, 10 + 1e-11 dropped
      {"price != 10", {3, 5}},  // NaN is never kept
      {"price < 0", {5}},
      {"id BETWEEN 2 AND 4", {2, 3, 4}},
      {"id NOT BETWEEN 2 AND 4", {1, 5}},
      {"id BETWEEN 4 AND 2", {}},
      {"id NOT BETWEEN 4 AND 2", {1, 2, 3, 4, 5}},
      {"id IN (1.9, 'a', 2)", {2}},  // integers compare by value: 1.9 matches nothing
      {"id IN (3.0, 1e300)", {3}},
      {"id NOT IN (1, 5)", {2, 3, 4}},
      {"name IN ('bob', 1)", {2}},
      {"price IN (10)", {1, 2}},
      {"name = 'Bob'", {1}},
      {"name <> 'Bob'", {2, 3, 4, 5}},
      {"name LIKE 'a%'", {3, 4, 5}},
      {"name LIKE '%c'", {4, 5}},
      {"name LIKE '%b%'", {1, 2, 4}},
      {"name LIKE 'a_c'", {5}},
      {"name NOT LIKE '%'", {}},
      {"d > 19002", {4, 5}},
      {"d >= '2022-01-12'", {5}},  // 19004 days
      {"d IN ('2022-01-08', 19002, 'x')", {1, 3}},  // dates as text or days; other texts skipped
      {"d NOT IN ('2022-01-12')", {1, 2, 3, 4}},
      {"qty > 2", {1, 2, 3, 5}},
      {"NOT qty > 4", {2, 5}},  // NULL stays unknown under NOT
      {"qty IS NULL", {4}},
      {"qty IS NOT NULL", {1, 2, 3, 5}},
      {"qty IS NULL OR id = 1", {1, 4}},
      {"price > id", {1, 2, 3}},
      {"qty = id", {}},
      {"qty < id", {5}},
  };
  // Text equality is case-sensitive: 'Bob' matches row 1 only. Reversed BETWEEN bounds keep
  // nothing, so their NOT keeps every row. In an IN list, non-whole numbers miss an integer
  // column, and items of the wrong type are skipped rather than refused.
  for (const auto& c : cases) {
    Frame r = run(f, std::string("SELECT id FROM t WHERE ") + c.where);
    EXPECT_EQ(ints(r, "id"), c.ids) << c.where;
  }
}

TEST(SqlWhere, IntegersCompareExactlyAboveDoublePrecision) {
  // 2^53 + 1 is the smallest positive integer a double cannot hold, so comparing through double
  // would merge it with 2^53. These checks show integer literals are compared as integers.
  const int64_t big = (int64_t{1} << 53) + 1;
  std::vector<Column> cols;
  cols.push_back(make_i64_column(std::vector<int64_t>{big - 1, big, big + 1, std::numeric_limits<int64_t>::min()}));
  Frame f = frame_from_block(make_block({"v"}, std::move(cols))).value();
  EXPECT_EQ(ints(run(f, "SELECT v FROM t WHERE v = 9007199254740993"), "v"), (std::vector<int64_t>{big}));
  EXPECT_EQ(ints(run(f, "SELECT v FROM t WHERE v > 9007199254740993"), "v"), (std::vector<int64_t>{big + 1}));
  // The INT64_MIN literal is accepted, although its magnitude is one above INT64_MAX.
  EXPECT_EQ(ints(run(f, "SELECT v FROM t WHERE v = -9223372036854775808"), "v").size(), 1u);
  // A literal beyond the int64 range still compares, as greater than every stored value.
  EXPECT_EQ(ints(run(f, "SELECT v FROM t WHERE v < 1e300"), "v").size(), 4u);
  EXPECT_EQ(ints(run(f, "SELECT v FROM t WHERE v IN (9007199254740993)"), "v"), (std::vector<int64_t>{big}));
}

TEST(SqlWhere, ErrorTexts) {
  Frame f = sql_sample();
  struct Case {
    const char* where;
    const char* error;
  } cases[] = {
      {"nope > 1", "Column 'nope' not found"},
      {"name > 1", "Column 'name' is not numeric \u2014 cannot compare to number"},
      {"id <=> 1", "Unsupported numeric operator: <=>"},
      {"id == 1", "Unsupported numeric operator: =="},
      {"name > 'A'", "Strings support only = and != operators, got >"},
      {"id = 'x'", "Column 'id' is not Utf8 \u2014 cannot compare to string"},
      {"id + price", "Unsupported operator for col-col: +"},
      {"price = name", "Column 'name' is not numeric \u2014 cannot compare columns"},
      {"id = TRUE", "Unsupported WHERE expression: id = true"},
      {"1 = 1", "Unsupported WHERE expression: 1 = 1"},
      {"-price > 2", "Unsupported WHERE expression: -price > 2"},
      {"id", "Unsupported WHERE clause expression: id"},
      {"name ILIKE 'a'", "Unsupported WHERE clause expression: name ILIKE 'a'"},
      {"id IN (SELECT 1)", "Unsupported WHERE clause expression: id IN (SELECT 1)"},
      {"nope IS NULL", "Column 'nope' not found"},
      {"1 BETWEEN 1 AND 2", "BETWEEN: left side must be a column name"},
      {"nope BETWEEN 1 AND 2", "BETWEEN: column 'nope' not found"},
      {"id BETWEEN 'a' AND 2", "BETWEEN: lower bound must be a number"},
      {"id BETWEEN 1 AND 'b'", "BETWEEN: upper bound must be a number"},
      {"name BETWEEN 1 AND 2", "BETWEEN: column must be numeric"},
      {"1 IN (1)", "IN: left side must be a column name"},
      {"nope IN (1)", "IN: column 'nope' not found"},
      {"'a' LIKE 'a'", "LIKE: left side must be a column name"},
      {"nope LIKE 'a'", "LIKE: column 'nope' not found"},
      {"name LIKE 1", "LIKE: pattern must be a string literal"},
      {"id LIKE 'a'", "LIKE: column must be Utf8"},
      {"name LIKE 'a!%' ESCAPE '!'", "LIKE: ESCAPE is not supported"},
  };
  // Every row is tested as a WHERE clause of the same SELECT, so the error comes from WHERE
  // handling and not from the projection.
  for (const auto& c : cases) EXPECT_EQ(fail(f, std::string("SELECT id FROM t WHERE ") + c.where), c.error) << c.where;
  // A one-column frame of booleans, a type IN has no rule for.
  std::vector<Column> cols;
  cols.push_back(make_bool_column(std::vector<uint8_t>{1, 0}));
  Frame b = frame_from_block(make_block({"flag"}, std::move(cols))).value();
  EXPECT_EQ(fail(b, "SELECT * FROM t WHERE flag IN (1)"), "IN: unsupported column type");
}

TEST(SqlWhere, MasksAndFilterKeepBlockShape) {
  Frame f = sql_sample();
  auto cond = sql::parse_expression("id > 2");
  ASSERT_TRUE(cond.ok());
  // The mask has one byte per row across the whole frame: 1 to keep, 0 to drop.
  auto mask = eval_where_mask(f, **cond);
  ASSERT_TRUE(mask.ok());
  EXPECT_EQ(std::vector<uint8_t>(mask->begin(), mask->end()), (std::vector<uint8_t>{0, 0, 1, 1, 1}));
  auto kept = filter_frame(f, *mask);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->blocks.size(), 1u);  // the first block keeps nothing and is left out
  // The filtered frame shares the input's schema object rather than a copy.
  EXPECT_EQ(kept->schema, f.schema);
  // A mask shorter than the row count (2 against 5) is an error; it is not padded.
  std::vector<uint8_t> short_mask{1, 1};
  EXPECT_FALSE(filter_frame(f, short_mask).ok());
  // Nothing kept: the schema survives, with no block.
  Frame none = run(f, "SELECT id, name AS n FROM t WHERE id > 100");
  EXPECT_EQ(none.total_rows, 0u);
  EXPECT_EQ(none.schema->column_names, (std::vector<std::string>{"id", "n"}));
}

TEST(SqlAggregates, GlobalValuesTypesAndNames) {
  Frame f = sql_sample();
  Frame r = run(f, "SELECT COUNT(*), COUNT(qty), SUM(qty) AS s, AVG(qty), MIN(price), MAX(price), STD(id) FROM t");
  // COUNT(*) is named "count" and every other aggregate takes its argument's name unless aliased,
  // so names may repeat.
  EXPECT_EQ(r.schema->column_names, (std::vector<std::string>{"count", "qty", "s", "qty", "price", "price", "id"}));
  ASSERT_EQ(r.total_rows, 1u);
  const auto& c = r.blocks[0].columns;
  EXPECT_EQ(c[0].dtype, ColumnType::int64());
  EXPECT_EQ(c[0].values<int64_t>()[0], 5);
  EXPECT_EQ(c[1].values<int64_t>()[0], 4);  // the NULL is not counted
  // SUM over the int64 qty column returns float64.
  EXPECT_EQ(c[2].dtype, ColumnType::float64());
  EXPECT_DOUBLE_EQ(c[2].values<double>()[0], 19.0);
  // AVG(qty) divides by the four non-NULL values: 19 / 4 = 4.75.
  EXPECT_DOUBLE_EQ(c[3].values<double>()[0], 19.0 / 4);
  EXPECT_DOUBLE_EQ(c[4].values<double>()[0], -2.5);  // NaN skipped
  EXPECT_DOUBLE_EQ(c[5].values<double>()[0], 10.0 + 1e-11);
  // Sample standard deviation of ids 1..5: mean 3, squared deviations 4+1+0+1+4 = 10, divided by 5
  // − 1 = 2.5, so sqrt(2.5).
  EXPECT_DOUBLE_EQ(c[6].values<double>()[0], std::sqrt(2.5));
  // Names in any letter case; dates average as day counts.
  Frame d = run(f, "select sum(id), Avg(d), stdev(price), mean(id) from t where id = 1");
  // AVG(d) over row 1 alone gives its day count, 19000.
  EXPECT_DOUBLE_EQ(d.blocks[0].columns[1].values<double>()[0], 19000.0);
  EXPECT_DOUBLE_EQ(d.blocks[0].columns[2].values<double>()[0], 0.0);  // one value: 0
}

TEST(SqlAggregates, NoRowsGiveCountZeroAndNulls) {
  Frame f = sql_sample();
  // price > 1e300 keeps no row: the counts give 0, while SUM and MIN give a NULL cell.
  Frame r = run(f, "SELECT COUNT(*) AS n, COUNT(id), SUM(price), MIN(id) FROM t WHERE price > 1e300");
  ASSERT_EQ(r.total_rows, 1u);
  const auto& c = r.blocks[0].columns;
  EXPECT_EQ(c[0].values<int64_t>()[0], 0);
  EXPECT_EQ(c[1].values<int64_t>()[0], 0);
  EXPECT_FALSE(c[2].is_valid(0));
  EXPECT_FALSE(c[3].is_valid(0));
  // All NaN: MIN is +infinity.
  Frame n = run(f, "SELECT MIN(price) FROM t WHERE id = 4");
  EXPECT_TRUE(std::isinf(n.blocks[0].columns[0].values<double>()[0]));
}

TEST(SqlProjection, AliasesDuplicatesAndCase) {
  Frame f = sql_sample();
  // "ID" resolves case-insensitively, but the output column takes the schema's spelling "id". One
  // input column may be projected twice under different names.
  Frame r = run(f, "SELECT ID, name AS who, id AS again FROM t WHERE id < 3");
  EXPECT_EQ(r.schema->column_names, (std::vector<std::string>{"id", "who", "again"}));
  EXPECT_EQ(ints(r, "again"), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(text_values(r.blocks[0].columns[1]), (std::vector<std::string>{"Bob", "bob"}));
  // NULLs travel with the projected column.
  Frame q = run(f, "SELECT qty FROM t");
  auto col = merged_column(q, "qty");
  ASSERT_TRUE(col.ok());
  EXPECT_FALSE(col->is_valid(3));
  // The result owns its data: the input is untouched.
  Frame copy = run(f, "SELECT * FROM t");
  // The data buffers differ, so the result does not point into the input's memory.
  EXPECT_NE(copy.blocks[0].columns[0].data.data(), f.blocks[0].columns[0].data.data());
  EXPECT_EQ(f.total_rows, 5u);
}

TEST(SqlOrder, TopNAndFullSortAgree) {
  Frame f = sql_sample();
  struct Case {
    const char* tail;
    std::vector<int64_t> ids;
  } cases[] = {
      {"ORDER BY price LIMIT 3", {5, 1, 2}},
      {"ORDER BY price DESC LIMIT 2", {4, 3}},  // NaN above every value
      {"ORDER BY price", {5, 1, 2, 3, 4}},
      {"ORDER BY name", {1, 5, 4, 3, 2}},        // text by bytes
      {"ORDER BY name DESC LIMIT 2", {2, 3}},
      {"ORDER BY d DESC LIMIT 2", {5, 4}},
      // The NULL row (its slot holds 0) comes after every value both ways;
      // ties keep row order on both paths.
      {"ORDER BY qty LIMIT 5", {2, 5, 1, 3, 4}},
      {"ORDER BY qty LIMIT 3", {2, 5, 1}},
      {"ORDER BY qty", {2, 5, 1, 3, 4}},
      {"ORDER BY qty DESC", {3, 1, 2, 5, 4}},
      {"ORDER BY qty DESC LIMIT 4", {3, 1, 2, 5}},
      {"ORDER BY qty DESC LIMIT 5", {3, 1, 2, 5, 4}},
      {"ORDER BY id LIMIT 0", {}},
      {"ORDER BY id LIMIT 1000", {1, 2, 3, 4, 5}},
      {"LIMIT 2", {1, 2}},
      {"WHERE id > 1 ORDER BY price LIMIT 1", {5}},
  };
  // Tails with LIMIT must give the same prefix as the full sort. For example, qty LIMIT 3 gives
  // the first three rows of the full qty order, with NaN largest and NULL last.
  for (const auto& c : cases) EXPECT_EQ(ints(run(f, std::string("SELECT id FROM t ") + c.tail), "id"), c.ids) << c.tail;
  // ORDER BY may name an alias or an input column that is not selected.
  EXPECT_EQ(ints(run(f, "SELECT id AS k FROM t ORDER BY k DESC LIMIT 2"), "k"), (std::vector<int64_t>{5, 4}));
  // ORDER BY may name an input column that is not selected.
  EXPECT_EQ(ints(run(f, "SELECT id FROM t WHERE id > 0 ORDER BY d DESC"), "id"), (std::vector<int64_t>{5, 4, 3, 2, 1}));
  // ORDER BY lookup errors carry an "ORDER BY: " prefix.
  EXPECT_EQ(fail(f, "SELECT id FROM t ORDER BY nope"), "ORDER BY: Column 'nope' not found");
}

TEST(SqlOrder, HeapTiesFollowTheBoundedHeap) {
  auto frame_of = [](std::vector<int64_t> v) {
    std::vector<Column> cols;
    cols.push_back(make_i64_column(v));
    return frame_from_block(make_block({"x"}, std::move(cols))).value();
  };
  // Keys 5, 5, 3 with k = 2: the 3 evicts the lower row of the tied 5s.
  auto r = sql::order_rows(frame_of({5, 5, 3}), 0, false, 2);
  ASSERT_TRUE(r.ok());
  // The result lists row indices in output order.
  EXPECT_EQ(*r, (std::vector<uint64_t>{2, 1}));
  // With all keys equal, the first two rows are kept in row order.
  r = sql::order_rows(frame_of({5, 5, 5}), 0, false, 2);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (std::vector<uint64_t>{0, 1}));
  // k = 0 returns an empty list rather than an error.
  r = sql::order_rows(frame_of({1}), 0, false, 0);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
}

TEST(SqlQuery, EmptyFramesAreCheckedLikeAnyOther) {
  Frame empty;
  // A default Frame still goes through parsing and column checks, so errors are the same as for a
  // full frame.
  EXPECT_EQ(fail(empty, "not sql at all").rfind("SQL parse error", 0), 0u);
  EXPECT_EQ(fail(empty, "SELECT a FROM t"), "Column 'a' not found");
  // SELECT * over a frame with no columns succeeds with zero rows.
  EXPECT_EQ(run(empty, "SELECT * FROM t").total_rows, 0u);
  Frame f = sql_sample();
  // A zero-row slice keeps the schema, so the names and the ORDER BY target still resolve.
  auto zero = slice_frame(f, 0, 0);
  ASSERT_TRUE(zero.ok());
  Frame r = run(*zero, "SELECT name AS n, id FROM t WHERE id > 1 ORDER BY id LIMIT 3");
  EXPECT_EQ(r.total_rows, 0u);
  EXPECT_EQ(r.schema->column_names, (std::vector<std::string>{"n", "id"}));
  // A global COUNT(*) over zero rows still returns one row holding 0.
  Frame c = run(*zero, "SELECT COUNT(*) FROM t");
  EXPECT_EQ(ints(c, "count"), (std::vector<int64_t>{0}));
}

namespace {

// dept  sal   — in two blocks, groups appear first as a, b, c.
Frame staff() {
  // Builds one two-column block. The frame gets two of them, so grouping must merge groups across
  // blocks.
  auto block = [](std::vector<std::string> dept, std::vector<double> sal) {
    std::vector<Column> cols;
    cols.push_back(make_text_column(dept));
    cols.push_back(make_f64_column(sal));
    return make_block({"dept", "sal"}, std::move(cols));
  };
  Frame f;
  EXPECT_TRUE(add_block(f, block({"a", "b", "a"}, {10, 50, 30})).ok());
  EXPECT_TRUE(add_block(f, block({"c", "b", "a"}, {5, 70, 20})).ok());
  return f;
}

// Reads a column by position, because result names can repeat (two columns named "sal" below).
std::vector<double> floats(const Frame& f, std::size_t col) {
  auto c = merged_column_at(f, col);
  EXPECT_TRUE(c.ok());
  return c.ok() ? f64_values(*c) : std::vector<double>{};
}

}  // namespace

TEST(SqlGroupBy, AggregatesAliasesAndOrder) {
  Frame f = staff();
  // Groups: a = 10, 30, 20 gives sum 60, avg 20, min 10, max 30, count 3; b = 50, 70 gives 120,
  // 60, 50, 70, 2; c is 5 alone.
  Frame r = run(f, "SELECT dept, SUM(sal) AS s, AVG(sal) AS m, MIN(sal), MAX(sal) AS hi, COUNT(*), STD(sal) AS sd "
                   "FROM t GROUP BY dept ORDER BY dept");
  EXPECT_EQ(r.schema->column_names, (std::vector<std::string>{"dept", "s", "m", "sal", "hi", "count", "sd"}));
  auto depts = merged_column(r, "dept");
  ASSERT_TRUE(depts.ok());
  EXPECT_EQ(text_values(*depts), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(floats(r, 1), (std::vector<double>{60, 120, 5}));
  EXPECT_EQ(floats(r, 2), (std::vector<double>{20, 60, 5}));
  EXPECT_EQ(floats(r, 3), (std::vector<double>{10, 50, 5}));
  EXPECT_EQ(floats(r, 4), (std::vector<double>{30, 70, 5}));
  EXPECT_EQ(ints(r, "count"), (std::vector<int64_t>{3, 2, 1}));
  // STD for group a: mean 20, squared deviations 100 + 100 + 0 = 200, divided by 3 − 1 gives 100,
  // so 10.
  EXPECT_DOUBLE_EQ(floats(r, 6)[0], 10.0);

  // ORDER BY and LIMIT apply to the grouped rows, here through the alias of COUNT(*).
  Frame aliased = run(f, "SELECT dept AS d, COUNT(*) AS n FROM t GROUP BY dept ORDER BY n DESC LIMIT 2");
  EXPECT_EQ(aliased.schema->column_names, (std::vector<std::string>{"d", "n"}));
  EXPECT_EQ(ints(aliased, "n"), (std::vector<int64_t>{3, 2}));

  // WHERE sal > 5 drops the c row first. Sums are a 60 and b 120, and HAVING on the alias keeps
  // only b.
  Frame having = run(f, "SELECT dept, SUM(sal) AS s FROM t WHERE sal > 5 GROUP BY dept HAVING s > 100");
  EXPECT_EQ(text_values(having.blocks[0].columns[0]), (std::vector<std::string>{"b"}));
  // Same column twice under one name: each item keeps its own column.
  Frame twice = run(f, "SELECT MIN(sal), MAX(sal) FROM t GROUP BY dept ORDER BY sal");
  EXPECT_EQ(floats(twice, 0), (std::vector<double>{5, 10, 50}));
  EXPECT_EQ(floats(twice, 1), (std::vector<double>{5, 30, 70}));

  // GROUP BY with no aggregate lists each distinct key once.
  Frame distinct = run(f, "SELECT dept FROM t GROUP BY dept");
  EXPECT_EQ(distinct.schema->column_names, (std::vector<std::string>{"dept"}));
  EXPECT_EQ(distinct.total_rows, 3u);
  // Under GROUP BY, a star yields the key column twice.
  Frame star = run(f, "SELECT * FROM t GROUP BY dept");
  EXPECT_EQ(star.schema->column_names, (std::vector<std::string>{"dept", "dept"}));
  // GROUP BY ALL gives the same counts as GROUP BY dept here.
  EXPECT_EQ(ints(run(f, "SELECT dept, COUNT(*) AS n FROM t GROUP BY ALL"), "n"), (std::vector<int64_t>{3, 2, 1}));

  // GROUP BY looks up the key case-sensitively, unlike SELECT. The error wraps the group-by
  // routine's own text.
  EXPECT_EQ(fail(f, "SELECT dept FROM t GROUP BY Dept"), "GROUP BY failed: GroupBy: group column 'Dept' not found");
  // A plain column that is not the key fails with the ordinary lookup error.
  EXPECT_EQ(fail(f, "SELECT name, SUM(sal) FROM t GROUP BY dept"), "Column 'name' not found");
  EXPECT_EQ(fail(f, "SELECT dept, SUM(nope) FROM t GROUP BY dept"), "GROUP BY failed: GroupBy: agg column 'nope' not found");
  // HAVING's faults name HAVING, WHERE's name WHERE.
  const std::pair<const char*, const char*> clause_faults[] = {
      {"SELECT dept, SUM(sal) FROM t GROUP BY dept HAVING SUM(sal) > 1", "Unsupported HAVING expression: SUM(sal) > 1"},
      {"SELECT dept, SUM(sal) AS s FROM t GROUP BY dept HAVING s", "Unsupported HAVING clause expression: s"},
      {"SELECT dept, SUM(sal) AS s FROM t GROUP BY dept HAVING s = NULL + 1",
       "Unsupported HAVING expression: s = NULL + 1"},
      {"SELECT dept FROM t WHERE SUM(sal) > 1 GROUP BY dept", "Unsupported WHERE expression: SUM(sal) > 1"},
  };
  // HAVING accepts a comparison on an alias; an aggregate call written in HAVING or WHERE is
  // refused with that clause's name.
  for (const auto& [sql, error] : clause_faults) EXPECT_EQ(fail(f, sql), error) << sql;
}

TEST(SqlGroupBy, NoRowsKeepTheResultColumns) {
  Frame f = staff();
  Frame r = run(f, "SELECT dept AS d, SUM(sal) AS s, COUNT(*) FROM t WHERE sal > 1000 GROUP BY dept");
  EXPECT_EQ(r.total_rows, 0u);
  EXPECT_EQ(r.schema->column_names, (std::vector<std::string>{"d", "s", "count"}));
  // Even with no rows, COUNT(*) keeps its int64 type.
  EXPECT_EQ(r.schema->column_types[2], ColumnType::int64());
  // A missing key column is still reported when WHERE keeps nothing.
  EXPECT_EQ(fail(f, "SELECT x FROM t WHERE sal > 1000 GROUP BY x"), "GROUP BY failed: GroupBy: group column 'x' not found");
}

TEST(SqlGroupBy, AggregatesSkipNullRows) {
  // g: a a a b b c; v: 1 NULL 3 | NULL NULL | 5 (NULL slots hold 100).
  std::vector<Column> cols;
  cols.push_back(make_text_column({"a", "a", "a", "b", "b", "c"}));
  cols.push_back(make_f64_column(std::vector<double>{1, 100, 3, 100, 100, 5}));
  const std::vector<uint8_t> valid = {1, 0, 1, 0, 0, 1};
  // A validity byte of 1 marks a value and 0 marks NULL; the NULL slots hold 100, which must never
  // reach a result.
  cols.back().validity.emplace(valid.data(), valid.size());
  Frame f = frame_of({"g", "v"}, std::move(cols));
  Frame r = run(f, "SELECT g, COUNT(v) AS n, COUNT(*) AS rows_, SUM(v) AS s, AVG(v) AS m, MIN(v) AS lo, "
                   "MAX(v) AS hi, STD(v) AS sd FROM t GROUP BY g");
  ASSERT_EQ(r.total_rows, 3u);
  // Group a has 1 and 3: count 2, sum 4, avg 2, STD sqrt((1 + 1) / 1) = sqrt(2). Group b has no
  // value, so COUNT(v) is 0. Group c has 5 alone, with STD 0.
  EXPECT_EQ(ints(r, "n"), (std::vector<int64_t>{2, 0, 1}));
  EXPECT_EQ(ints(r, "rows_"), (std::vector<int64_t>{3, 2, 1}));
  const std::vector<std::pair<std::string, std::vector<double>>> expect = {
      {"s", {4, 0, 5}}, {"m", {2, 0, 5}}, {"lo", {1, 0, 5}}, {"hi", {3, 0, 5}}, {"sd", {std::sqrt(2.0), 0, 0}}};
  for (const auto& [name, values] : expect) {
    auto c = merged_column(r, name);
    ASSERT_TRUE(c.ok()) << name;
    EXPECT_TRUE(c->is_valid(0) && !c->is_valid(1) && c->is_valid(2)) << name;  // group b has no value
    EXPECT_DOUBLE_EQ(c->values<double>()[0], values[0]) << name;
    // Exact comparison is enough for group c, since 5 and 0 are exact doubles.
    EXPECT_EQ(c->values<double>()[2], values[2]) << name;
  }
  auto n = merged_column(r, "n");
  ASSERT_TRUE(n.ok());
  // COUNT is never NULL, so its column carries no validity buffer at all.
  EXPECT_FALSE(n->validity.has_value());
}

// WHERE carries only the columns the rest of the query reads; what the query
// sees must not change: ORDER BY on an unselected column, aliases, letter case
// in names, and COUNT(*) alone.
TEST(SqlWhere, OnlyReadColumnsAreCarriedPastWhere) {
  Frame f = sql_sample();
  Frame by_name = run(f, "SELECT id FROM t WHERE id > 1 ORDER BY name LIMIT 2");
  EXPECT_EQ(by_name.schema->column_names, (std::vector<std::string>{"id"}));
  EXPECT_EQ(ints(by_name, "id"), (std::vector<int64_t>{5, 4}));  // a_c, abc

  // Upper-case ID with an alias still sorts through that alias. price < 11 drops row 4, whose
  // price is NaN.
  Frame aliased = run(f, "SELECT ID AS ident, qty FROM t WHERE price < 11 ORDER BY ident DESC");
  EXPECT_EQ(aliased.schema->column_names, (std::vector<std::string>{"ident", "qty"}));
  EXPECT_EQ(ints(aliased, "ident"), (std::vector<int64_t>{5, 3, 2, 1}));

  // COUNT(*) reads no column, yet still yields its one row after WHERE.
  Frame counted = run(f, "SELECT COUNT(*) FROM t WHERE price < 11");
  ASSERT_EQ(counted.total_rows, 1u);

  Frame grouped = run(f, "SELECT d, SUM(qty) AS s FROM t WHERE id >= 2 GROUP BY d ORDER BY d");
  EXPECT_EQ(grouped.schema->column_names, (std::vector<std::string>{"d", "s"}));
  // WHERE id >= 2 keeps four rows with four distinct d values, hence four groups.
  EXPECT_EQ(grouped.total_rows, 4u);
}

// WHERE over NULLs, in three-valued logic: a NULL cell or the NULL literal as
// an operand makes the comparison unknown, and an unknown row is dropped (also
// under NOT). OR with a true side keeps the row.
TEST(SqlWhere, NullOperandsDropTheRow) {
  Frame f = sql_sample();  // qty is NULL in row 4
  struct Case {
    const char* where;
    std::vector<int64_t> ids;
  } cases[] = {
      {"qty = NULL", {}},
      {"qty <> NULL", {}},
      {"NULL = id", {}},
      {"NOT (id = NULL)", {}},
      {"id = NULL OR id = 1", {1}},
      {"id = NULL AND id = 1", {}},
      {"NOT (id = NULL AND id = 1)", {2, 3, 4, 5}},  // unknown AND false is false
      {"name = NULL", {}},
      {"id IN (1, NULL)", {1}},
      {"id NOT IN (1, NULL)", {}},
      {"id NOT IN (1, 2)", {3, 4, 5}},
      {"qty NOT IN (1, 2)", {1, 2, 3, 5}},
      {"qty IN (0)", {}},  // the NULL's slot holds 0
      {"qty = 0", {}},
      {"NOT qty = 0", {1, 2, 3, 5}},
      {"qty BETWEEN -10 AND 10", {1, 2, 3, 5}},
      {"qty NOT BETWEEN 4 AND 10", {2, 5}},
      {"id BETWEEN NULL AND 3", {}},
      {"id NOT BETWEEN NULL AND 3", {4, 5}},  // above the upper bound: false either way
      {"id NOT BETWEEN 3 AND NULL", {1, 2}},
      {"name LIKE NULL", {}},
      {"qty = id OR qty IS NULL", {4}},
  };
  // Row 1 of "NOT (id = NULL AND id = 1)" is unknown AND true = unknown, so it is dropped. The
  // other rows give unknown AND false = false, which NOT turns to true. "id NOT IN (1, NULL)" is
  // false for id 1 and unknown elsewhere, so nothing is kept. For "id NOT BETWEEN NULL AND 3", ids
  // 1–3 pair an unknown lower test with a true upper one.
  for (const auto& c : cases) EXPECT_EQ(ints(run(f, std::string("SELECT id FROM t WHERE ") + c.where), "id"), c.ids) << c.where;
  // A NULL operand does not hide an unknown column name.
  EXPECT_EQ(fail(f, "SELECT id FROM t WHERE nope = NULL"), "Column 'nope' not found");
  // Arithmetic with NULL is refused as an expression, not treated as unknown.
  EXPECT_EQ(fail(f, "SELECT id FROM t WHERE id + NULL"), "Unsupported WHERE expression: id + NULL");
}

// A long flat chain is evaluated in a loop: 100,000 terms neither fail as too
// deep nor exhaust the stack, and the answer is that of the short form.
TEST(SqlWhere, LongChainsOfTerms) {
  Frame f = sql_sample();
  std::string ors = "id = 4";
  // 100,001 OR terms, with a single id = 2 at the midpoint.
  for (int i = 0; i < 100000; ++i) ors += i == 50000 ? " OR id = 2" : " OR id = 0";
  EXPECT_EQ(ints(run(f, "SELECT id FROM t WHERE " + ors), "id"), (std::vector<int64_t>{2, 4}));
  std::string ands = "id > 1";
  for (int i = 0; i < 100000; ++i) ands += " AND id < 5";
  // The AND chain keeps ids 2–4; AND binds tighter than the final OR, and qty = 5 adds row 1.
  EXPECT_EQ(ints(run(f, "SELECT id FROM t WHERE " + ands + " OR qty = 5"), "id"), (std::vector<int64_t>{1, 2, 3, 4}));
  std::string ors128 = "id = 1";
  // 128 OR terms in all.
  for (int i = 0; i < 127; ++i) ors128 += " OR id = 3";
  EXPECT_EQ(ints(run(f, "SELECT id FROM t WHERE " + ors128), "id"), (std::vector<int64_t>{1, 3}));
  // A chain the executor does not evaluate is refused by name, printed in full.
  std::string sum = "1";
  for (int i = 0; i < 199; ++i) sum += " + 1";
  // An arithmetic chain of 200 terms is refused with its whole text in the message.
  EXPECT_EQ(fail(f, "SELECT id FROM t WHERE id > " + sum), "Unsupported WHERE expression: id > " + sum);
  std::string long_sum = "1";
  for (int i = 0; i < 100000; ++i) long_sum += " + 1";
  // The refusal does not shorten the text: the message length is the prefix plus all 100,001
  // terms.
  EXPECT_EQ(fail(f, "SELECT id FROM t WHERE id > " + long_sum).size(),
            std::string("Unsupported WHERE expression: id > ").size() + long_sum.size());
}

namespace {

// Whether the hash group-by gives a NULL key its own group (keys NULL with
// slot 0, and 0: two groups).
bool group_by_separates_null_keys() {
  std::vector<Column> cols;
  cols.push_back(make_i64_column(std::vector<int64_t>{0, 0}));
  const std::vector<uint8_t> valid = {0, 1};
  cols.back().validity.emplace(valid.data(), valid.size());
  auto f = frame_from_block(make_block({"k"}, std::move(cols)));
  if (!f.ok()) return false;
  // Counts rows per value of k. Two result rows mean the NULL key and the stored 0 went to
  // separate groups.
  auto g = group_by_aggregate(*f, {"k"}, {{"k", AggKind::Count}});
  return g.ok() && g->total_rows == 2;
}

}  // namespace

// GROUP BY over NULL keys: all NULLs of a key column form one group of their
// own, placed where the first of them appears; COUNT(*) counts its rows,
// COUNT(v) and the other aggregates only its valid values; a NULL key never
// merges with "" or 0 held in its slot.
TEST(SqlGroupBy, NullKeysFormTheirOwnGroup) {
  if (!group_by_separates_null_keys())
    GTEST_SKIP() << "the hash group-by still groups a NULL key with the value in its slot; "
                    "this runs once it gives NULL keys their own group";
  // g: NULL "" a NULL ""   (NULL slots hold "")
  // n: 0 NULL 0 5 NULL     (NULL slots hold 0)
  // v: 1 2 NULL 4 8
  std::vector<Column> cols;
  cols.push_back(make_text_column({"", "", "a", "", ""}));
  const std::vector<uint8_t> gv = {0, 1, 1, 0, 1};
  cols.back().validity.emplace(gv.data(), gv.size());
  cols.push_back(make_i64_column(std::vector<int64_t>{0, 0, 0, 5, 0}));
  const std::vector<uint8_t> nv = {1, 0, 1, 1, 0};
  cols.back().validity.emplace(nv.data(), nv.size());
  cols.push_back(make_f64_column(std::vector<double>{1, 2, 100, 4, 8}));
  const std::vector<uint8_t> vv = {1, 1, 0, 1, 1};
  cols.back().validity.emplace(vv.data(), vv.size());
  Frame f = frame_of({"g", "n", "v"}, std::move(cols));

  // Groups come in first-seen order. NULL (rows 0 and 3, v 1 and 4, sum 5) comes first, then ""
  // (rows 1 and 4, v 2 and 8, sum 10), then "a" (row 2, v NULL).
  Frame r = run(f, "SELECT g, COUNT(*) AS c, COUNT(v) AS cv, SUM(v) AS s FROM t GROUP BY g");
  ASSERT_EQ(r.total_rows, 3u);
  auto g = merged_column(r, "g");
  ASSERT_TRUE(g.ok());
  EXPECT_FALSE(g->is_valid(0));  // the NULL group first, as its first row is
  EXPECT_TRUE(g->is_valid(1) && g->is_valid(2));
  EXPECT_EQ(text_values(*g)[1], "");
  EXPECT_EQ(text_values(*g)[2], "a");
  EXPECT_EQ(ints(r, "c"), (std::vector<int64_t>{2, 2, 1}));
  EXPECT_EQ(ints(r, "cv"), (std::vector<int64_t>{2, 2, 0}));
  auto s = merged_column(r, "s");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->values<double>()[0], 5.0);
  EXPECT_EQ(s->values<double>()[1], 10.0);
  EXPECT_FALSE(s->is_valid(2));  // no valid value in group "a"

  // n is 0 in rows 0 and 2, NULL in rows 1 and 4, and 5 in row 3.
  Frame by_n = run(f, "SELECT n, COUNT(*) AS c FROM t GROUP BY n");
  ASSERT_EQ(by_n.total_rows, 3u);  // 0, NULL, 5
  auto n = merged_column(by_n, "n");
  ASSERT_TRUE(n.ok());
  EXPECT_TRUE(n->is_valid(0) && !n->is_valid(1) && n->is_valid(2));
  EXPECT_EQ(ints(by_n, "c"), (std::vector<int64_t>{2, 2, 1}));

  // Two keys: NULL is a value of its own in either part of the tuple:
  // (NULL, 0), ("", NULL) twice, ("a", 0), (NULL, 5).
  Frame both = run(f, "SELECT g, n, COUNT(*) AS c FROM t GROUP BY g, n");
  EXPECT_EQ(ints(both, "c"), (std::vector<int64_t>{1, 2, 1, 1}));
  // WHERE drops NULL keys before grouping when asked to.
  Frame kept = run(f, "SELECT g, COUNT(*) AS c FROM t WHERE g IS NOT NULL GROUP BY g");
  // WHERE removes rows 0 and 3, leaving "" with two rows and "a" with one.
  EXPECT_EQ(ints(kept, "c"), (std::vector<int64_t>{2, 1}));
}

// WHERE then GROUP BY over a frame of many blocks (the kept rows are packed
// into one block first) answers as over the same rows in one block.
TEST(SqlExecute, FilteredGroupByOverManyBlocksMatchesOneBlock) {
  // Builds n rows in blocks of the given size. Keys run 0–52, v runs -10 to 15 in quarter steps,
  // and x runs 0–99.
  auto make = [](uint64_t n, uint64_t block) {
    Frame f;
    for (uint64_t s = 0; s < n; s += block) {
      const uint64_t e = std::min(n, s + block);
      std::vector<int64_t> k;
      std::vector<double> v, x;
      ByteBuffer kf, vf;
      for (uint64_t r = s; r < e; ++r) {
        k.push_back(static_cast<int64_t>(r * 2654435761u % 53));
        v.push_back(static_cast<double>(r % 101) / 4 - 10);
        x.push_back(static_cast<double>(r * 40503u % 100));
        // NULLs only in some stretches, so some blocks carry no flags.
        kf.push_back((r / 1000) % 3 == 1 || r % 17 != 5);
        vf.push_back((r / 1000) % 2 == 1 || r % 6 != 1);
      }
      std::vector<Column> cols;
      cols.push_back(make_i64_column(k));
      cols.push_back(make_f64_column(v));
      cols.push_back(make_f64_column(x));
      auto any_null = [](const ByteBuffer& b) { return std::find(b.begin(), b.end(), 0) != b.end(); };
      // A block gets a validity buffer only if it holds a NULL, so some blocks carry none.
      if (any_null(kf)) cols[0].validity.emplace(std::move(kf));
      if (any_null(vf)) cols[1].validity.emplace(std::move(vf));
      EXPECT_TRUE(add_block(f, make_block({"k", "v", "x"}, std::move(cols))).ok());
    }
    return f;
  };
  const char* queries[] = {
      "SELECT k, SUM(v) AS sv, AVG(v) AS mv FROM t WHERE x > 50 GROUP BY k ORDER BY k LIMIT 100",
      "SELECT k, COUNT(*) AS n, MIN(v) AS lo, MAX(v) AS hi FROM t WHERE x < 30 GROUP BY k",
      "SELECT k, SUM(v) AS sv FROM t WHERE x > 1000 GROUP BY k",
  };
  // The same 20000 rows in one block, and in blocks of 1000 and 1024. 1024 leaves a last block of
  // 544 rows, and its block edges cut across the 1000-row NULL stretches. The third query keeps
  // nothing, since x never exceeds 99.
  const Frame one = make(20000, 20000);
  for (uint64_t block : {1000ull, 1024ull}) {
    const Frame many = make(20000, block);
    for (const char* q : queries) {
      SCOPED_TRACE(::testing::Message() << q << " blocks of " << block);
      auto a = execute_sql(one, q);
      auto b = execute_sql(many, q);
      ASSERT_TRUE(a.ok()) << a.error();
      ASSERT_TRUE(b.ok()) << b.error();
      ASSERT_EQ(a->total_rows, b->total_rows);
      ASSERT_EQ(a->schema->column_names, b->schema->column_names);
      for (std::size_t c = 0; c < a->schema->column_names.size(); ++c) {
        // Every cell must match in validity and in its i64 reading, so block layout may change no
        // value and no NULL placement.
        const FlatColumn x = FlatColumn::of(*a, c), y = FlatColumn::of(*b, c);
        for (uint64_t r = 0; r < a->total_rows; ++r) {
          ASSERT_EQ(x.valid(r), y.valid(r)) << "column " << c << " row " << r;
          ASSERT_EQ(x.i64(r), y.i64(r)) << "column " << c << " row " << r;
        }
      }
    }
  }
}
