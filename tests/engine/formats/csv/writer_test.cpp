// CSV writer: cell texts, quoting, result codes, and the round trip through
// the reader for every column type.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/frame/schema.h"
#include "engine/formats/csv/writer.h"
#include "sorvan.h"
#include "test_util.h"

namespace sorvan {
namespace {

using test::TempDir;
using test::frame_of;

TEST(CsvWriter, CellTexts) {
  std::vector<Column> cols;
  cols.push_back(make_text_column({"plain", "a,b", "say \"hi\"", "two\nlines", "cr\ronly", "bad\xff"}));
  cols.push_back(make_f64_column(std::vector<double>{2.0, 0.5, 1e21, 1e-7, NAN, -INFINITY}));
  cols.push_back(make_bool_column(std::vector<uint8_t>{1, 0, 1, 0, 1, 0}));
  cols.push_back(make_i64_column(std::vector<int64_t>{0, -5, INT64_MIN, 1, 2, 3}));
  Frame f = frame_of({"t", "f,x", "b", "i"}, std::move(cols));
  TempDir dir;
  ASSERT_EQ(sorvan_to_csv(&f, dir.file("o.csv").c_str()), 1);
  EXPECT_EQ(test::read_file(dir.file("o.csv")),
            "t,\"f,x\",b,i\n"
            "plain,2,true,0\n"
            "\"a,b\",0.5,false,-5\n"
            "\"say \"\"hi\"\"\",1000000000000000000000,true,-9223372036854775808\n"
            "\"two\nlines\",0.0000001,false,1\n"
            "\"cr\ronly\",NaN,true,2\n"
            "bad\xEF\xBF\xBD,-inf,false,3\n");
}

TEST(CsvWriter, TemporalDecimalJsonAndNulls) {
  std::vector<Column> cols;
  cols.push_back(make_i64_column(std::vector<int64_t>{19737, -1}, ColumnType::date()));
  cols.push_back(make_i64_column(std::vector<int64_t>{1705314600000000, 1705314600000001}, ColumnType::timestamp()));
  cols.push_back(make_i64_column(std::vector<int64_t>{1234, -5}, ColumnType::decimal(2)));
  cols.push_back(make_text_column({R"({"a":"b"})", "[]"}, ColumnType::json()));
  Column with_null = make_i64_column(std::vector<int64_t>{7, 8});
  with_null.validity.emplace(ByteBuffer{1, 0});
  cols.push_back(std::move(with_null));
  Frame f = frame_of({"d", "ts", "dec", "j", "n"}, std::move(cols));
  TempDir dir;
  ASSERT_EQ(sorvan_to_csv(&f, dir.file("o.csv").c_str()), 1);
  EXPECT_EQ(test::read_file(dir.file("o.csv")),
            "d,ts,dec,j,n\n"
            "2024-01-15,2024-01-15 10:30:00,12.34,\"{\"\"a\"\":\"\"b\"\"}\",7\n"
            "1969-12-31,2024-01-15 10:30:00.000001,-0.05,\"[]\",\n");
}

TEST(CsvWriter, ResultCodes) {
  TempDir dir;
  Frame empty = empty_frame();
  EXPECT_EQ(sorvan_to_csv(&empty, dir.file("none.csv").c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(dir.file("none.csv")));
  EXPECT_EQ(sorvan_to_csv(nullptr, dir.file("x.csv").c_str()), -1);
  Frame f = frame_of({"i"}, [] {
    std::vector<Column> c;
    c.push_back(make_i64_column(std::vector<int64_t>{1}));
    return c;
  }());
  EXPECT_EQ(sorvan_to_csv(&f, nullptr), -2);
  testing::internal::CaptureStderr();
  EXPECT_EQ(sorvan_to_csv(&f, dir.file("missing/x.csv").c_str()), -3);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[SorvaN CSV] Init Failed: No such file or directory (os error 2)\n");
  if (std::filesystem::exists("/dev/full")) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(sorvan_to_csv(&f, "/dev/full"), -6);  // everything fits the buffer: the flush fails
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[SorvaN CSV] Flush Failed: "), std::string::npos);
  }
}

TEST(CsvWriter, TwoBlocksUnderOneHeader) {
  Frame f;
  ASSERT_TRUE(add_block(f, test::id_name_block({1, 2}, {"a", "b"})).ok());
  ASSERT_TRUE(add_block(f, test::id_name_block({}, {})).ok());
  ASSERT_TRUE(add_block(f, test::id_name_block({3}, {"c"})).ok());
  TempDir dir;
  ASSERT_EQ(sorvan_to_csv(&f, dir.file("o.csv").c_str()), 1);
  EXPECT_EQ(test::read_file(dir.file("o.csv")), "id,name\n1,a\n2,b\n3,c\n");
}

bool same_bits(double a, double b) {
  return std::memcmp(&a, &b, 8) == 0 || (std::isnan(a) && std::isnan(b));
}

TEST(CsvWriter, EveryTypeRoundTripsThroughTheReader) {
  const std::vector<int64_t> ints = {0, 1, -1, INT64_MAX, INT64_MIN, 42};
  const std::vector<double> dbls = {0.0, -0.0, 0.1, 1e300, 5e-324, -123.456e-10};
  const std::vector<uint8_t> bools = {1, 0, 0, 1, 1, 0};
  const std::vector<std::string> strs = {"", "x,y", "\"q\"", "multi\r\nline", " lead", "ünï\xe2\x82\xac"};
  const std::vector<int64_t> dates = {0, -1, 19737, -719162, 3789000, 100000000};
  const std::vector<int64_t> stamps = {0, -1, 1705314600123456, -70000000000000000, INT64_MAX, INT64_MIN};
  const std::vector<int64_t> decs = {0, 1, -1, 123456789, INT64_MAX, INT64_MIN + 1};
  const std::vector<std::string> jsons = {"{}", R"({"k":"v, w"})", "", "[1,2]", "null", "\"s\""};
  std::vector<Column> cols;
  cols.push_back(make_i64_column(ints));
  cols.push_back(make_f64_column(dbls));
  cols.push_back(make_bool_column(bools));
  cols.push_back(make_text_column(strs));
  cols.push_back(make_i64_column(dates, ColumnType::date()));
  cols.push_back(make_i64_column(stamps, ColumnType::timestamp()));
  cols.push_back(make_i64_column(decs, ColumnType::decimal(4)));
  cols.push_back(make_text_column(jsons, ColumnType::json()));
  Frame f = frame_of({"i", "f", "b", "s", "d", "ts", "dec", "j"}, std::move(cols));
  TempDir dir;
  ASSERT_EQ(sorvan_to_csv(&f, dir.file("rt.csv").c_str()), 1);
  std::string schema = schema_json(*f.schema);
  sorvan_frame* back = sorvan_load_manager_csv(dir.file("rt.csv").c_str(), schema.c_str(), "{}");
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(back->total_rows, 6u);
  for (std::size_t i = 0; i < f.schema->column_names.size(); ++i) {
    SCOPED_TRACE(f.schema->column_names[i]);
    auto a = merged_column_at(f, i);
    auto b = merged_column_at(*back, i);
    ASSERT_TRUE(a.ok() && b.ok());
    ASSERT_EQ(a->dtype, b->dtype);
    ASSERT_EQ(b->len, 6u);
    for (uint64_t r = 0; r < 6; ++r) {
      switch (a->dtype.tag) {
        case TypeTag::Float64: EXPECT_TRUE(same_bits(a->values<double>()[r], b->values<double>()[r])) << r; break;
        case TypeTag::Boolean: EXPECT_EQ(a->data[r], b->data[r]) << r; break;
        case TypeTag::Utf8:
        case TypeTag::Json: EXPECT_EQ(a->text(r), b->text(r)) << r; break;
        default: EXPECT_EQ(a->values<int64_t>()[r], b->values<int64_t>()[r]) << r;
      }
    }
  }
  sorvan_free_manager(back);
}

}  // namespace
}  // namespace sorvan
