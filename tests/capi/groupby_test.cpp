// The group-by and join exports: their result layouts and failure lines.
#include <gtest/gtest.h>

#include <algorithm>

#include "capi/helper.h"
#include "compute/budget_scope.h"
#include "sorvan.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::test;

namespace {

// Reads column col of the first block as doubles; at() throws if the block or column is missing.
std::vector<double> groupby_f64_at(const Frame& f, std::size_t col) { return f64_values(f.blocks.at(0).columns.at(col)); }

}  // namespace

TEST(HashJoin, DuplicatesSharedNamesAndOrder) {
  Frame left = frame_of({"id", "name"}, [] {
    std::vector<Column> c;
    c.push_back(make_i64_column(std::vector<int64_t>{1, 2, 3}));
    c.push_back(make_text_column({"one", "two", "three"}));
    return c;
  }());
  Frame right = frame_of({"id", "v"}, [] {
    std::vector<Column> c;
    c.push_back(make_i64_column(std::vector<int64_t>{2, 9, 2, 1, 2}));
    c.push_back(make_f64_column(std::vector<double>{0.1, 0.2, 0.3, 0.4, 0.5}));
    return c;
  }());
  // Rows come out in the left frame's order, each followed by its right matches in the right
  // frame's order. Id 1 matches right row 3 (0.4), id 2 matches rows 0, 2 and 4 (0.1, 0.3, 0.5),
  // and id 3 has no match and is dropped, leaving 4 rows. Both key columns are kept, so "id"
  // appears twice.
  auto* h = sorvan_hash_join(&left, &right, "id", "id");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->schema->column_names, (std::vector<std::string>{"id", "name", "id", "v"}));
  ASSERT_EQ(h->blocks.size(), 1u);
  const auto& b = h->blocks[0];
  EXPECT_EQ(i64_values(b.columns[0]), (std::vector<int64_t>{1, 2, 2, 2}));
  EXPECT_EQ(text_values(b.columns[1]), (std::vector<std::string>{"one", "two", "two", "two"}));
  EXPECT_EQ(f64_values(b.columns[3]), (std::vector<double>{0.4, 0.1, 0.3, 0.5}));
  EXPECT_EQ(h->total_rows, 4u);
  sorvan_free_manager(h);
}

TEST(HashJoin, ExportErrorLine) {
  Frame a = frame_of_column("k", make_text_column({"a"}));
  Frame b = frame_of_column("k", make_i64_column(std::vector<int64_t>{1}));
  testing::internal::CaptureStderr();
  // A Utf8 key against an Int64 key fails with one line. Null frames or null key names return null
  // silently, so only the mismatch line is captured.
  EXPECT_EQ(sorvan_hash_join(&a, &b, "k", "k"), nullptr);
  EXPECT_EQ(sorvan_hash_join(nullptr, &b, "k", "k"), nullptr);
  EXPECT_EQ(sorvan_hash_join(&a, &b, nullptr, "k"), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[NATIVE ERROR] Join failed: Join key mismatch: Utf8 vs Int64\n");

  // A result known to pass the memory budget: NULL and one line (its two
  // Int64 columns, 16 bytes a row).
  Frame same = frame_of_column("k", make_i64_column(std::vector<int64_t>(100, 3)));
  // Joining 100 rows that all share key 3 with themselves gives 100*100=10000 rows; at 16 bytes a
  // row that is 160000 bytes, far over the budget of 1000.
  BudgetScope budget(1000);
  testing::internal::CaptureStderr();
  EXPECT_EQ(sorvan_hash_join(&same, &same, "k", "k"), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[NATIVE ERROR] Join failed: the result of 10000 rows would take 160000 bytes, more than the memory budget "
            "of 1000 bytes\n");
}

TEST(GroupByExport, JsonFormsAndNames) {
  std::vector<Column> cols;
  cols.push_back(make_text_column({"x", "y", "x"}));
  cols.push_back(make_f64_column(std::vector<double>{1, 2, 3}));
  cols.push_back(make_i64_column(std::vector<int64_t>{10, 20, 30}));
  cols.push_back(make_i64_column(std::vector<int64_t>{0, 0, 0}));
  Frame f = frame_of({"g", "amount", "qty", "id"}, std::move(cols));

  // Function names match regardless of case. Groups come out in order of first appearance, x then
  // y. amount sums to 1+3=4 for x and 2 for y, qty averages to (10+30)/2=20 for x and 20 for y,
  // and id, not asked for, is absent.
  auto* h = sorvan_groupby_agg(&f, R"(["g"])", R"({"amount": "SUM", "qty": "avg"})");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->schema->column_names, (std::vector<std::string>{"g", "amount", "qty"}));
  EXPECT_EQ(h->schema->column_types[1], ColumnType::float64());
  EXPECT_EQ(groupby_f64_at(*h, 1), (std::vector<double>{4, 2}));
  EXPECT_EQ(groupby_f64_at(*h, 2), (std::vector<double>{20, 20}));
  sorvan_free_manager(h);

  // A count yields Int64: x appears twice and y once.
  h = sorvan_groupby_agg(&f, R"(["g"])", R"({"id": "count"})");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->schema->column_types[1], ColumnType::int64());
  EXPECT_EQ(i64_values(h->blocks[0].columns[1]), (std::vector<int64_t>{2, 1}));
  sorvan_free_manager(h);

  // A repeated member keeps its first position and takes the last value.
  h = sorvan_groupby_agg(&f, R"(["g"])", R"({"amount": "sum", "qty": "min", "amount": "max"})");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->schema->column_names, (std::vector<std::string>{"g", "amount", "qty"}));
  // The later max replaces the sum for amount, so x gives max(1,3)=3 rather than 4.
  EXPECT_EQ(groupby_f64_at(*h, 1), (std::vector<double>{3, 2}));
  sorvan_free_manager(h);
}

TEST(GroupByExport, ErrorLines) {
  std::vector<Column> cols;
  cols.push_back(make_text_column({"x"}));
  cols.push_back(make_f64_column(std::vector<double>{1}));
  Frame f = frame_of({"g", "a"}, std::move(cols));
  // Each case is checked by prefix only, since parse and pointer errors add trailing detail. It
  // must also write exactly one newline, meaning one line per failure.
  struct Case {
    const char* groups;
    const char* aggs;
    std::string line;
  } cases[] = {
      {R"(["g"])", R"({"a": 1})", "[SorvaN GroupBy] Agg function for 'a' must be a string\n"},
      {R"(["g"])", R"({"a": "median"})", "[SorvaN GroupBy] Unknown aggregation 'median' for column 'a'\n"},
      {R"(["g"])", R"({})", "[SorvaN GroupBy] Error: GroupBy: at least one aggregation spec must be specified.\n"},
      {R"([])", R"({"a": "sum"})", "[SorvaN GroupBy] Error: GroupBy: at least one group column must be specified.\n"},
      {R"(["q"])", R"({"a": "sum"})", "[SorvaN GroupBy] Error: GroupBy: group column 'q' not found\n"},
      {R"(["g"])", R"({"a": "sum"} x)", "[SorvaN GroupBy] Failed to parse agg_json: "},
      {R"(["g"])", R"(["a"])", "[SorvaN GroupBy] Failed to parse agg_json: "},
      {R"(["g", 3])", R"({"a": "sum"})", "[SorvaN GroupBy] Failed to parse group_cols_json: "},
      {R"({"g": 1})", R"({"a": "sum"})", "[SorvaN GroupBy] Failed to parse group_cols_json: "},
      {"\xff", R"({"a": "sum"})", "[SorvaN GroupBy] Invalid group_cols_json pointer: "},
      {R"(["g"])", "\xc3", "[SorvaN GroupBy] Invalid agg_json pointer: "},
  };
  for (auto& c : cases) {
    testing::internal::CaptureStderr();
    auto* h = sorvan_groupby_agg(&f, c.groups, c.aggs);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(h, nullptr) << c.aggs;
    EXPECT_EQ(err.rfind(c.line, 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
  // A null frame or null JSON returns null without writing any line.
  testing::internal::CaptureStderr();
  EXPECT_EQ(sorvan_groupby_agg(nullptr, "[]", "{}"), nullptr);
  EXPECT_EQ(sorvan_groupby_agg(&f, nullptr, "{}"), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(GroupByExport, TextValuesAggregateAsNumbersOrFailWithOneLine) {
  // Group "a" of two rows: words, numbers as text, the empty text and a
  // NULL word beside a number.
  std::vector<Column> cols;
  cols.push_back(make_text_column({"a", "a"}));
  cols.push_back(make_text_column({"apple", "kiwi"}));
  cols.push_back(make_text_column({"3.5", "10"}));
  cols.push_back(make_text_column({"", "2"}));
  cols.push_back(with_validity(make_text_column({"apple", "10"}), {0, 1}));
  cols.push_back(make_text_column({"\x1b[31mred", "1"}));
  Frame f = frame_of({"g", "w", "n", "e", "z", "c"}, std::move(cols));
  // The refusal names the first failing row, and "apple" is at row 0.
  const std::string refused = "[SorvaN GroupBy] Error: GroupBy: agg column 'w' holds text that is not a number at row 0: 'apple'\n";
  struct Case {
    const char* aggs;
    double value;      // the group's result, when no line is expected
    std::string line;  // the one stderr line of a refusal
  } cases[] = {
      {R"({"w": "sum"})", 0, refused},
      {R"({"w": "mean"})", 0, refused},
      {R"({"w": "min"})", 0, refused},
      {R"({"w": "max"})", 0, refused},
      {R"({"w": "std"})", 0, refused},
      {R"({"n": "sum", "w": "sum"})", 0, refused},
      {R"({"c": "sum"})", 0,
       "[SorvaN GroupBy] Error: GroupBy: agg column 'c' holds text that is not a number at row 0: '\\x1b[31mred'\n"},
      {R"({"w": "count"})", 2, ""},
      {R"({"n": "sum"})", 13.5, ""},
      {R"({"n": "max"})", 10, ""},
      {R"({"e": "mean"})", 1, ""},
      {R"({"z": "sum"})", 10, ""},
      {R"({"z": "count"})", 1, ""},
  };
  for (const Case& c : cases) {
    std::string err;
    sorvan_frame* h = captured(err, [&] { return sorvan_groupby_agg(&f, R"(["g"])", c.aggs); });
    EXPECT_EQ(err, c.line) << c.aggs;
    if (!c.line.empty()) {
      EXPECT_EQ(h, nullptr) << c.aggs;
      continue;
    }
    ASSERT_NE(h, nullptr) << c.aggs;
    const Column& v = h->blocks.at(0).columns.at(1);
    // A count comes back as Int64 and the other functions as Float64, so the value is read
    // according to the result column's type.
    EXPECT_EQ(v.dtype.tag == TypeTag::Int64 ? static_cast<double>(v.value_at<int64_t>(0)) : v.value_at<double>(0),
              c.value)
        << c.aggs;
    sorvan_free_manager(h);
  }
}
