// The lazy-plan exports: their lines and return values, plan ownership
// across failed edits, and a plan run end to end from C.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "line_cases.h"
#include "sorvan.h"
#include "test_util.h"

using namespace sorvan::test;

namespace {

// Takes ownership of a string returned by a lazy export: it copies the text and frees it with
// sorvan_free_string. A null result becomes "<null>", so a failed call shows up as a mismatched
// string instead of crashing the comparison.
std::string lazy_owned(char* s) {
  if (!s) return "<null>";
  std::string out(s);
  sorvan_free_string(s);
  return out;
}

// Frees the returned description, so callers only compare std::string values.
std::string describe(const sorvan_lazy_plan* p) { return lazy_owned(sorvan_lazy_describe(p)); }

}  // namespace

TEST(LazyApi, FailuresPrintTheirLineAndKeepThePlan) {
  TempDir dir;
  // The CSV path does not exist yet. Scanning only records it, as the description below shows.
  sorvan_lazy_plan* p = sorvan_lazy_scan_csv(dir.file("a.csv").c_str(), 44, 1);
  ASSERT_NE(p, nullptr);
  // A successful edit returns the same plan pointer it was given.
  ASSERT_EQ(sorvan_lazy_filter(p, "x", "gt", 1.0), p);
  // Each call here returns null or -1 as its failure value. The plan p stays owned by the caller
  // and unchanged after every failed edit. Null-plan calls print nothing, while every other bad
  // argument prints one tagged line. Op names must match exactly: neither upper case nor a leading
  // blank is accepted.
  expect_lines({
      {"upper-case op", [&] { return !sorvan_lazy_filter(p, "x", "EQ", 1.0); }, "[SorvaN lazy_filter] unknown op 'EQ'"},
      {"op with a blank", [&] { return !sorvan_lazy_filter(p, "x", " eq", 1.0); }, "[SorvaN lazy_filter] unknown op ' eq'"},
      {"unusable column", [&] { return !sorvan_lazy_filter(p, nullptr, "eq", 1.0); },
       "[SorvaN lazy_filter] invalid col_name pointer"},
      {"unusable op", [&] { return !sorvan_lazy_filter(p, "x", "\xC3", 1.0); }, "[SorvaN lazy_filter] invalid op pointer"},
      {"null plan filter", [&] { return !sorvan_lazy_filter(nullptr, "x", "eq", 1.0); }, ""},
      {"select not JSON", [&] { return !sorvan_lazy_select(p, "[\"a\""); },
       "[SorvaN lazy_select] JSON parse error: EOF while parsing a list at line 1 column 4"},
      {"select object", [&] { return !sorvan_lazy_select(p, "{\"a\":1}"); },
       "[SorvaN lazy_select] cols_json must be a JSON array"},
      {"select null text", [&] { return !sorvan_lazy_select(p, nullptr); },
       "[SorvaN lazy_select] invalid cols_json pointer"},
      {"null plan select", [&] { return !sorvan_lazy_select(nullptr, "[]"); }, ""},
      {"limit 0", [&] { return !sorvan_lazy_limit(p, 0); }, "[SorvaN lazy_limit] n must be > 0, got 0"},
      {"limit -3", [&] { return !sorvan_lazy_limit(p, -3); }, "[SorvaN lazy_limit] n must be > 0, got -3"},
      {"null plan limit", [&] { return !sorvan_lazy_limit(nullptr, 5); }, ""},
      {"scan unusable path", [&] { return !sorvan_lazy_scan_csv(nullptr, 44, 1); },
       "[SorvaN lazy_scan_csv] invalid path pointer"},
      {"collect null plan", [&] { return !sorvan_lazy_collect(nullptr); }, ""},
      {"describe null plan", [&] { return !sorvan_lazy_describe(nullptr); }, ""},
      {"stats null plan", [&] { return !sorvan_lazy_stats(nullptr); }, ""},
      {"live query unusable path", [&] { return !sorvan_live_query_start(nullptr, "", 10); },
       "[SorvaN LiveQuery] invalid path: Null pointer"},
      {"live query version of null", [&] { return sorvan_live_query_version(nullptr) == -1; }, ""},
      {"live query take of null", [&] { return !sorvan_live_query_take(nullptr); }, ""},
  });
  testing::internal::CaptureStderr();
  // Only the start of the line is compared.
  EXPECT_EQ(sorvan_live_query_start("q.srvn", "\xC3", 10), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("[SorvaN LiveQuery] invalid sql: Invalid UTF-8", 0), 0u);
  // Passing null to either free function is accepted.
  sorvan_lazy_free(nullptr);
  sorvan_live_query_free(nullptr);

  // The plan kept only its successful steps.
  EXPECT_EQ(describe(p), R"({"source":")" + dir.file("a.csv") +
                             R"(","format":"csv","delimiter":",","has_header":true,"select":"*",)"
                             R"("filters":[{"col":"x","op":"gt","value":1.0}],"limit":null})");
  // Limits replace each other instead of stacking: after 5 and then 3, the plan describes limit 3.
  ASSERT_EQ(sorvan_lazy_limit(p, 5), p);
  ASSERT_EQ(sorvan_lazy_limit(p, 3), p);
  // Entries that are not strings are skipped, so ["b", 1, "a"] selects b then a. The empty array
  // that follows succeeds but leaves that selection in place.
  ASSERT_EQ(sorvan_lazy_select(p, "[\"b\", 1, \"a\"]"), p);
  ASSERT_EQ(sorvan_lazy_select(p, "[]"), p);
  EXPECT_NE(describe(p).find(R"("select":["b","a"],)"), std::string::npos);
  EXPECT_NE(describe(p).find(R"("limit":3})"), std::string::npos);
  sorvan_lazy_free(p);
}

TEST(LazyApi, ScansAndOptimize) {
  // has_header values of 2 and -1 both describe as true, and a delimiter of 0 describes as ",".
  for (int32_t h : {2, -1, 1}) {
    sorvan_lazy_plan* p = sorvan_lazy_scan_csv("x.csv", 0, h);
    EXPECT_NE(describe(p).find(R"("delimiter":",","has_header":true)"), std::string::npos) << h;
    sorvan_lazy_free(p);
  }
  // A null path still gives a plan, with an empty source and the srvn format. Its stats are "{}".
  sorvan_lazy_plan* n = sorvan_lazy_scan_srvn(nullptr);
  EXPECT_EQ(describe(n),
            R"({"source":"","format":"srvn","delimiter":",","has_header":true,"select":"*","filters":[],"limit":null})");
  EXPECT_EQ(lazy_owned(sorvan_lazy_stats(n)), "{}");
  sorvan_lazy_free(n);
  // Optimizing a null plan returns a new empty srvn plan instead of null.
  sorvan_lazy_plan* o = sorvan_lazy_optimize(nullptr);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(describe(o),
            R"({"source":"","format":"srvn","delimiter":",","has_header":true,"select":"*","filters":[],"limit":null})");
  sorvan_lazy_free(o);

  sorvan_lazy_plan* p = sorvan_lazy_scan_csv("f.csv", 9, 0);
  // "==" is accepted and appears as "eq" in the description.
  for (auto [col, op] : {std::pair{"x", "gt"}, {"y", "eq"}, {"z", "lt"}, {"w", "neq"}, {"v", "=="}})
    ASSERT_EQ(sorvan_lazy_filter(p, col, op, 1.0), p);
  ASSERT_EQ(sorvan_lazy_limit(p, 4), p);
  // The filters come back grouped by op in the order eq, neq, gt, lt. Within a group the original
  // order is kept: y before v, since x gt, y eq, z lt, w neq, v eq were added in that order. The
  // limit is carried over. Only q is freed afterwards.
  sorvan_lazy_plan* q = sorvan_lazy_optimize(p);
  EXPECT_EQ(describe(q), R"({"source":"f.csv","format":"csv","delimiter":"\t","has_header":false,"select":"*",)"
                         R"("filters":[{"col":"y","op":"eq","value":1.0},{"col":"v","op":"eq","value":1.0},)"
                         R"({"col":"w","op":"neq","value":1.0},{"col":"x","op":"gt","value":1.0},)"
                         R"({"col":"z","op":"lt","value":1.0}],"limit":4})");
  sorvan_lazy_free(q);
}

TEST(LazyApi, CollectFromC) {
  TempDir dir;
  write_file(dir.file("a.csv"), "a,b,c\n1,x,1.5\n2,y,2.5\n3,z,3.5\n4,w,4.5\n");
  sorvan_lazy_plan* p = sorvan_lazy_scan_csv(dir.file("a.csv").c_str(), 44, 1);
  // The 2.5 threshold on the Int64 column a keeps the rows a = 3 and a = 4, so collect yields 2
  // rows.
  p = sorvan_lazy_filter(p, "a", ">=", 2.5);
  p = sorvan_lazy_select(p, "[\"c\",\"a\"]");
  // The plan is not freed after collect, neither here nor after the failing collects below.
  sorvan_frame* f = sorvan_lazy_collect(p);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(sorvan_get_row_count(f), 2);
  // Column types come from the CSV text: c is Float64 and a is Int64. The select also fixes the
  // output order c, a and drops b.
  EXPECT_STREQ(sorvan_get_schema_json(f), R"({"columns":[{"name":"c","type":"Float64"},{"name":"a","type":"Int64"}]})");
  sorvan_free_manager(f);

  // A failing collect prints its line and still releases the plan.
  const std::string missing = dir.file("none.csv");
  sorvan_lazy_plan* m = sorvan_lazy_scan_csv(missing.c_str(), 44, 1);
  testing::internal::CaptureStderr();
  // A missing file is only noticed at collect. The stderr line names the full path.
  EXPECT_EQ(sorvan_lazy_collect(m), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[SorvaN lazy_collect] File not found: " + missing + "\n");
  sorvan_lazy_plan* s = sorvan_lazy_scan_csv(dir.file("a.csv").c_str(), 44, 1);
  // An unknown column is accepted while the plan is built and only reported when collect runs.
  s = sorvan_lazy_select(s, "[\"a\",\"zz\"]");
  testing::internal::CaptureStderr();
  EXPECT_EQ(sorvan_lazy_collect(s), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[SorvaN lazy_collect] lazy_select: column 'zz' not found in schema\n");
}
