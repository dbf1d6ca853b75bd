// Files written by one part of the engine and read by another: CSV in, SRVN
// out and back, every column type.
#include <cstring>

#include "sorvan.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::test;

namespace {

// Requires equal row counts, names and types. It then compares text columns value by value and
// fixed-width columns by their whole data buffers with memcmp. Validity is not compared
// separately, and every byte of the two buffers must match.
void expect_same_cells(const Frame& a, const Frame& b) {
  ASSERT_EQ(a.total_rows, b.total_rows);
  ASSERT_EQ(a.schema->column_names, b.schema->column_names);
  ASSERT_EQ(a.schema->column_types, b.schema->column_types);
  for (std::size_t c = 0; c < a.schema->column_names.size(); ++c) {
    auto x = merged_column_at(a, c);
    auto y = merged_column_at(b, c);
    ASSERT_TRUE(x.ok() && y.ok());
    SCOPED_TRACE(a.schema->column_names[c]);
    if (x->dtype.is_variable()) {
      EXPECT_EQ(text_values(*x), text_values(*y));
    } else {
      ASSERT_EQ(x->data.size(), y->data.size());
      EXPECT_EQ(std::memcmp(x->data.data(), y->data.data(), x->data.size()), 0);
    }
  }
}

}  // namespace

// Each column carries an edge case: doubled quotes inside quoted JSON, a quoted comma and a quoted
// newline, the most negative Int64 but one, dates on both sides of the epoch, a leap day, and a
// timestamp with a T separator.
TEST(RoundTrip, CsvToSrvnAndBackKeepsEveryType) {
  TempDir dir;
  const std::string csv = dir.file("all.csv");
  write_file(csv,
             "i,f,b,s,d,t,j,m\n"
             "1,1.5,true,plain,2024-01-15,2024-01-15 10:30:00,\"{\"\"k\"\":1}\",12.34\n"
             "-9223372036854775807,-0.25,false,\"with, comma\",1969-12-31,1970-01-01 00:00:00.000001,[],-0.05\n"
             "0,1e300,true,\"line\nbreak\",2000-02-29,2024-02-29T23:59:59,null,0\n");
  const char* schema =
      R"({"column_names":["i","f","b","s","d","t","j","m"],)"
      R"("column_types":["Int64","Float64","Boolean","Utf8","Date","Timestamp","Json",{"Decimal":2}]})";
  sorvan_frame* loaded = sorvan_load_manager_csv(csv.c_str(), schema, "");
  ASSERT_NE(loaded, nullptr);
  ASSERT_EQ(sorvan_get_row_count(loaded), 3);
  auto m = merged_column(*loaded, "m");
  ASSERT_TRUE(m.ok());
  // Decimal(2) holds scaled integers: 12.34 reads as 1234 and -0.05 as -5.
  EXPECT_EQ(i64_values(*m), (std::vector<int64_t>{1234, -5, 0}));
  auto s = merged_column(*loaded, "s");
  EXPECT_EQ(text_values(*s), (std::vector<std::string>{"plain", "with, comma", "line\nbreak"}));

  const std::string srvn = dir.file("all.srvn");
  ASSERT_EQ(sorvan_to_srvn(loaded, srvn.c_str()), 1);
  sorvan_frame* back = sorvan_load_manager_srvn(srvn.c_str(), 0);
  ASSERT_NE(back, nullptr);
  expect_same_cells(*loaded, *back);
  EXPECT_EQ(sorvan_srvn_count(srvn.c_str()), 3);

  // And out to CSV again: the written file reads back to the same cells.
  const std::string again = dir.file("again.csv");
  ASSERT_EQ(sorvan_to_csv(back, again.c_str()), 1);
  sorvan_frame* reread = sorvan_load_manager_csv(again.c_str(), schema, "");
  ASSERT_NE(reread, nullptr);
  // The reread is compared with the first load, not with `back`, so any drift over both trips
  // shows.
  expect_same_cells(*loaded, *reread);

  // Each frame from a load call is freed explicitly, in reverse order of creation.
  sorvan_free_manager(reread);
  sorvan_free_manager(back);
  sorvan_free_manager(loaded);
}
