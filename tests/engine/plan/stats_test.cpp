// Statistics of a lazy plan's SRVN file: footer row count and columns, the
// extremes of numeric columns (NULL and NaN skipped, infinities as null).
#include "engine/plan/stats.h"

#include <gtest/gtest.h>

#include <limits>

#include "plan_fixture.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::test;

TEST(LazyStats, ExtremesPerColumn) {
  TempDir dir;
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  // Builds one five-column block: i with explicit validity bytes, two Float64 columns, a text
  // column, and d holding i's raw integers under decimal(1).
  auto block = [&](std::vector<int64_t> i, std::vector<double> f, std::vector<double> g, std::vector<uint8_t> i_valid,
                   std::vector<std::string> s) {
    std::vector<Column> cols;
    Column ic = make_i64_column(i);
    // A validity byte of 0 marks a row NULL; here only i gets a validity buffer.
    ic.validity.emplace(i_valid.data(), i_valid.size());
    cols.push_back(std::move(ic));
    cols.push_back(make_f64_column(f));
    cols.push_back(make_f64_column(g));
    cols.push_back(make_text_column(s));
    // d has no validity, so i's NULL slot value -100 counts for d and yields its minimum -10.0,
    // while 12 gives its maximum 1.2.
    cols.push_back(make_i64_column(i, ColumnType::decimal(1)));
    return make_block({"i", "f", "g\"q", "s", "d"}, std::move(cols));
  };
  // Two row groups; the NULL slot of i holds -100, which must not count.
  const std::string path = dir.file("s.srvn");
  write_srvn(path, {block({3, -7, -100}, {nan, 2.5, -inf}, {nan, nan, nan}, {1, 1, 0}, {"a", "b", "c"}),
                    block({12, 5, 0}, {1e300, 0.5, -1}, {nan, nan, nan}, {1, 1, 1}, {"d", "e", "f"})},
             3);
  // i skips its NULL -100, giving -7 and 12; f's -inf minimum comes out null and its NaN is
  // skipped; the all-NaN column g reports 0.0 for both; text columns report null.
  EXPECT_EQ(lazy_stats_json(lazy_scan_srvn(path)),
            "{\"source\":\"" + path +
                R"(","format":"srvn","row_count":6,"columns":[)"
                R"({"column":"i","type":"Int64","min":-7.0,"max":12.0},)"
                R"({"column":"f","type":"Float64","min":null,"max":1e+300},)"
                R"({"column":"g\"q","type":"Float64","min":0.0,"max":0.0},)"
                R"({"column":"s","type":"Utf8","min":null,"max":null},)"
                R"j({"column":"d","type":"Decimal(1)","min":-10.0,"max":1.2}]})j");

  // A file with columns and no rows: 0.0 for both.
  {
    auto w = create_srvn_writer(dir.file("e.srvn"), {"n"}, {ColumnType::int64()});
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(finish_srvn_writer(**w).ok());
  }
  // With zero rows the footer still lists the columns, and a numeric column reports 0.0 for both
  // extremes.
  EXPECT_EQ(lazy_stats_json(lazy_scan_srvn(dir.file("e.srvn"))),
            "{\"source\":\"" + dir.file("e.srvn") +
                R"(","format":"srvn","row_count":0,"columns":[{"column":"n","type":"Int64","min":0.0,"max":0.0}]})");
}

TEST(LazyStats, NothingToReport) {
  TempDir dir;
  write_file(dir.file("a.csv"), "a\n1\n");
  write_file(dir.file("bad.srvn"), "not an srvn file at all");
  // CSV sources, missing files, files that fail to parse and an empty path all yield the empty
  // object "{}" rather than an error.
  EXPECT_EQ(lazy_stats_json(lazy_scan_csv(dir.file("a.csv"), 44, true)), "{}");
  EXPECT_EQ(lazy_stats_json(lazy_scan_srvn(dir.file("missing.srvn"))), "{}");
  EXPECT_EQ(lazy_stats_json(lazy_scan_srvn(dir.file("bad.srvn"))), "{}");
  EXPECT_EQ(lazy_stats_json(lazy_scan_srvn("")), "{}");
}
