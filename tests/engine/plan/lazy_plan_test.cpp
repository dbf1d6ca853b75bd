// Lazy plans: construction, operator texts, selection texts, the filter
// reordering and the JSON description.
#include "engine/plan/lazy_plan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace sorvan;

namespace {

// Collects each filter's column name in its current order, so a reordering can be checked against
// one expected vector.
std::vector<std::string> filter_columns(const LazyFrame& p) {
  std::vector<std::string> out;
  for (const auto& f : p.filters) out.push_back(f.column);
  return out;
}

}  // namespace

TEST(LazyPlan, CsvDelimiterOutsideAsciiBecomesComma) {
  // Each pair is a given delimiter and the byte expected back: 0 and every value outside 1..127
  // fall back to 44, the comma, while in-range values such as 9 or 59 are kept as given.
  const std::pair<int32_t, uint8_t> cases[] = {{0, 44}, {128, 44}, {255, 44}, {-1, 44}, {9, 9}, {127, 127}, {1, 1}, {59, 59}};
  for (auto [given, want] : cases) EXPECT_EQ(lazy_scan_csv("f.csv", given, true).delimiter, want) << given;
  // An SRVN scan takes no delimiter or header flag: it always reports comma and a header, with no
  // filters, selection or limit set.
  LazyFrame n = lazy_scan_srvn("f.srvn");
  EXPECT_EQ(n.source, LazySource::Native);
  EXPECT_EQ(n.delimiter, 44);
  EXPECT_TRUE(n.has_header);
  EXPECT_TRUE(n.filters.empty());
  EXPECT_FALSE(n.select);
  EXPECT_FALSE(n.limit);
}

TEST(LazyPlan, OperatorTextsAreExact) {
  // Each operator is accepted as its symbol or as its lowercase word; both spellings of equality
  // and inequality map to the same operator.
  const std::pair<const char*, CompareOp> accepted[] = {
      {"=", CompareOp::Eq},   {"==", CompareOp::Eq},  {"eq", CompareOp::Eq},   {"!=", CompareOp::Neq},
      {"<>", CompareOp::Neq}, {"neq", CompareOp::Neq}, {">", CompareOp::Gt},   {"gt", CompareOp::Gt},
      {">=", CompareOp::Gte}, {"gte", CompareOp::Gte}, {"<", CompareOp::Lt},   {"lt", CompareOp::Lt},
      {"<=", CompareOp::Lte}, {"lte", CompareOp::Lte},
  };
  for (auto [text, op] : accepted) {
    auto got = lazy_op_from_text(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, op) << text;
  }
  // Matching is exact: no case folding, no trimming of spaces, no prefix match, so "EQ", " eq",
  // "=>" and "===" all fail.
  for (const char* text : {"EQ", " eq", "eq ", "=>", "=<", "like", "", "ge", "!", "==="})
    EXPECT_FALSE(lazy_op_from_text(text)) << "'" << text << "'";
  // A length-3 view with an embedded NUL must fail, so the parse uses the view's full length
  // rather than stopping at the first zero byte.
  EXPECT_FALSE(lazy_op_from_text(std::string_view("eq\0", 3)));
}

TEST(LazyPlan, SelectionText) {
  struct Case {
    const char* json;
    std::optional<std::vector<std::string>> want;  // selection afterwards (earlier one: {"old"})
    std::optional<SelectFault> fault;
  };
  // Non-string elements are skipped and duplicates kept; an array with no strings leaves the
  // earlier selection alone, and a non-array or malformed text reports a fault without touching
  // it.
  const Case cases[] = {
      {"[]", std::vector<std::string>{"old"}, std::nullopt},
      {"[3, null]", std::vector<std::string>{"old"}, std::nullopt},
      {"[\"a\", 3, \"b\"]", std::vector<std::string>{"a", "b"}, std::nullopt},
      {"[\"a\", \"a\", {\"x\":1}, [\"c\"]]", std::vector<std::string>{"a", "a"}, std::nullopt},
      {" [\"x y\", \"q\\\"z\"] ", std::vector<std::string>{"x y", "q\"z"}, std::nullopt},
      {"{\"a\":1}", std::vector<std::string>{"old"}, SelectFault::NotArray},
      {"\"a\"", std::vector<std::string>{"old"}, SelectFault::NotArray},
      {"[\"a\"", std::vector<std::string>{"old"}, SelectFault::NotJson},
      {"", std::vector<std::string>{"old"}, SelectFault::NotJson},
  };
  for (const Case& c : cases) {
    LazyFrame p = lazy_scan_srvn("f");
    // Every case starts from the selection {"old"}, so a call that leaves the selection alone can
    // be told apart from one that clears it.
    p.select = std::vector<std::string>{"old"};
    auto fault = lazy_select_json(p, c.json);
    EXPECT_EQ(fault.has_value(), c.fault.has_value()) << c.json;
    if (fault && c.fault) {
      EXPECT_EQ(fault->fault, *c.fault) << c.json;
      // Only NotJson faults are required to carry a message; the message for NotArray is not
      // checked.
      if (*c.fault == SelectFault::NotJson) { EXPECT_FALSE(fault->message.empty()); }
    }
    EXPECT_EQ(p.select, c.want) << c.json;
  }
  LazyFrame fresh = lazy_scan_srvn("f");
  // On a frame with no selection, "[]" reports no fault and does not create an empty selection,
  // which would differ from "select all".
  EXPECT_FALSE(lazy_select_json(fresh, "[]"));
  EXPECT_FALSE(fresh.select) << "an empty array leaves no selection";
}

TEST(LazyPlan, OptimizeMovesEqualityFirstAndKeepsOrderWithinRanks) {
  LazyFrame p = lazy_scan_csv("f.csv", 59, false);
  // Ranks are Eq first, Neq second, every range comparison last, with input order kept inside a
  // rank: x,y,z,w,v becomes y,v then w then x,z.
  p.filters = {{"x", CompareOp::Gt, 1}, {"y", CompareOp::Eq, 2}, {"z", CompareOp::Lt, 3},
               {"w", CompareOp::Neq, 4}, {"v", CompareOp::Eq, 5}};
  p.select = std::vector<std::string>{"a"};
  p.limit = 7;
  lazy_optimize(p);
  EXPECT_EQ(filter_columns(p), (std::vector<std::string>{"y", "v", "w", "x", "z"}));
  // Each value moves with its filter: y's value 2 is now at the front.
  EXPECT_EQ(p.filters[0].value, 2);
  // Only the filter order changes; delimiter, header flag, selection and limit stay as they were.
  EXPECT_EQ(p.delimiter, 59);
  EXPECT_FALSE(p.has_header);
  EXPECT_EQ(p.limit, 7u);

  // Long lists follow the same stable rule; range comparisons never swap.
  const CompareOp cycle[] = {CompareOp::Lte, CompareOp::Eq, CompareOp::Gt, CompareOp::Neq, CompareOp::Gte,
                             CompareOp::Lt};
  LazyFrame big = lazy_scan_srvn("f");
  // Twenty-five filters cycle through six operators; each column name is the filter's index, so
  // the expected order can be rebuilt from indices.
  for (int i = 0; i < 25; ++i) big.filters.push_back({std::to_string(i), cycle[i % 6], double(i)});
  lazy_optimize(big);
  std::vector<std::string> want;
  // The expected list comes from one pass over the input per rank, which is exactly a stable
  // partition: rank 0 gets 1, 7, 13, 19; rank 1 gets 3, 9, 15, 21; the rest keep their order.
  for (int rank = 0; rank < 3; ++rank)
    for (int i = 0; i < 25; ++i) {
      CompareOp op = cycle[i % 6];
      int r = op == CompareOp::Eq ? 0 : op == CompareOp::Neq ? 1 : 2;
      if (r == rank) want.push_back(std::to_string(i));
    }
  EXPECT_EQ(filter_columns(big), want);
}

TEST(LazyPlan, Describe) {
  // The delimiter is written as a JSON string (59 as ";", 9 as "\t"), no selection as "*" and no
  // limit as null.
  EXPECT_EQ(lazy_describe_json(lazy_scan_csv("/d/a.csv", 59, false)),
            R"({"source":"/d/a.csv","format":"csv","delimiter":";","has_header":false,"select":"*","filters":[],"limit":null})");
  // The source path is JSON-escaped, so its quote appears as \".
  EXPECT_EQ(lazy_describe_json(lazy_scan_srvn("q\"p.srvn")),
            R"({"source":"q\"p.srvn","format":"srvn","delimiter":",","has_header":true,"select":"*","filters":[],"limit":null})");
  EXPECT_EQ(lazy_describe_json(lazy_scan_csv("t.csv", 9, true)),
            R"({"source":"t.csv","format":"csv","delimiter":"\t","has_header":true,"select":"*","filters":[],"limit":null})");

  LazyFrame p = lazy_scan_srvn("f.srvn");
  p.select = std::vector<std::string>{"a", "b"};
  p.limit = 10;
  // NaN and negative infinity both describe as null; an integral value such as 3 is written as
  // 3.0, while 2.5 stays 2.5.
  p.filters = {{"x", CompareOp::Gt, 3}, {"y", CompareOp::Eq, std::nan("")}, {"z", CompareOp::Lte, 2.5},
               {"w", CompareOp::Neq, -std::numeric_limits<double>::infinity()}};
  EXPECT_EQ(lazy_describe_json(p),
            R"({"source":"f.srvn","format":"srvn","delimiter":",","has_header":true,"select":["a","b"],)"
            R"("filters":[{"col":"x","op":"gt","value":3.0},{"col":"y","op":"eq","value":null},)"
            R"({"col":"z","op":"lte","value":2.5},{"col":"w","op":"neq","value":null}],"limit":10})");
  lazy_optimize(p);
  // The description lists filters in their current order, so after optimizing, the Eq filter on y
  // comes first.
  EXPECT_NE(lazy_describe_json(p).find(R"("filters":[{"col":"y","op":"eq")"), std::string::npos);
}
