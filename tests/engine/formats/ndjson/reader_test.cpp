// Newline-delimited JSON loading, through sorvan_read_json_bytes and the
// reader itself. (The export's failure lines are tested in
// tests/capi/parquet_test.cpp.)
#include <gtest/gtest.h>

#include "engine/formats/ndjson/reader.h"
#include "engine/render/json_cells.h"
#include "formats/ndjson/json_bytes.h"
#include "sorvan.h"
#include "test_util.h"

namespace sorvan::test {
namespace {

std::vector<uint8_t> validity(const Column& c) {
  if (!c.validity) return {};
  return std::vector<uint8_t>(c.validity->begin(), c.validity->end());
}

TEST(Ndjson, MissingKeysAreNullRows) {
  NdjsonBytes j("{\"a\":1}\n{\"b\":2}\n");
  ASSERT_NE(j.f, nullptr) << j.err;
  EXPECT_EQ(j.f->schema->column_names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(validity(j.col("a")), (std::vector<uint8_t>{1, 0}));
  EXPECT_EQ(validity(j.col("b")), (std::vector<uint8_t>{0, 1}));
  EXPECT_EQ(i64_values(j.col("a")), (std::vector<int64_t>{1, 0}));
  EXPECT_EQ(i64_values(j.col("b")), (std::vector<int64_t>{0, 2}));
}

TEST(Ndjson, EveryRecordIsReadInBlocksOf1024) {
  std::string text;
  for (int i = 0; i < 1500; ++i) text += "{\"i\":" + std::to_string(i) + "}\n";
  // A key that first appears late is kept.
  text += "\n  \n{\"i\":1500,\"late\":\"x\"}";
  NdjsonBytes j(text);
  ASSERT_NE(j.f, nullptr) << j.err;
  EXPECT_EQ(j.f->total_rows, 1501u);
  ASSERT_EQ(j.f->blocks.size(), 2u);
  EXPECT_EQ(j.f->blocks[0].rows, 1024u);
  EXPECT_EQ(j.f->blocks[1].rows, 477u);
  Column i = j.col("i");
  EXPECT_EQ(i.values<int64_t>()[1500], 1500);
  EXPECT_FALSE(i.validity.has_value());
  Column late = j.col("late");
  EXPECT_EQ(late.text(1500), "x");
  EXPECT_EQ((*late.validity)[1499], 0);
  // NULL marks are kept per block only where the block has a NULL.
  EXPECT_FALSE(j.f->blocks[0].columns[0].validity.has_value());
  EXPECT_TRUE(j.f->blocks[0].columns[1].validity.has_value());
}

TEST(Ndjson, TypesAreInferredOverAllValues) {
  NdjsonBytes j(
      "{\"i\":1,\"f\":1.5,\"m\":1,\"b\":true,\"s\":\"x\",\"o\":{\"k\":[1,2]},\"mix\":1,\"n\":null,\"big\":1}\n"
      "{\"i\":7,\"f\":2.5,\"m\":2.25,\"b\":false,\"s\":\"y\\n\",\"o\":[true],\"mix\":\"two\",\"n\":null,"
      "\"big\":18446744073709551616}\n");
  ASSERT_NE(j.f, nullptr) << j.err;
  EXPECT_EQ(j.type("i"), "Int64");
  EXPECT_EQ(j.type("f"), "Float64");
  EXPECT_EQ(j.type("m"), "Float64");
  EXPECT_EQ(j.type("b"), "Boolean");
  EXPECT_EQ(j.type("s"), "Utf8");
  EXPECT_EQ(j.type("o"), "Json");
  EXPECT_EQ(j.type("mix"), "Utf8");
  EXPECT_EQ(j.type("big"), "Float64");
  EXPECT_EQ(i64_values(j.col("i")), (std::vector<int64_t>{1, 7}));
  EXPECT_EQ(f64_values(j.col("m")), (std::vector<double>{1.0, 2.25}));
  EXPECT_EQ(text_values(j.col("s")), (std::vector<std::string>{"x", "y\n"}));
  EXPECT_EQ(text_values(j.col("o")), (std::vector<std::string>{"{\"k\":[1,2]}", "[true]"}));
  EXPECT_EQ(text_values(j.col("mix")), (std::vector<std::string>{"1", "two"}));
  Column b = j.col("b");
  EXPECT_EQ(b.data[0], 1);
  EXPECT_EQ(b.data[1], 0);
  EXPECT_EQ(validity(j.col("n")), (std::vector<uint8_t>{0, 0}));
  EXPECT_EQ(f64_values(j.col("big"))[1], 18446744073709551616.0);
}

// The error's kind says where the load stopped (the C layer picks the line
// by it): the first 100 records decide whether the text is NDJSON at all.
TEST(Ndjson, ErrorKindTellsWhereTheLoadStopped) {
  auto records = [](int good, const std::string& tail) {
    std::string t;
    for (int i = 0; i < good; ++i) t += "{\"a\":" + std::to_string(i) + "}\n\n";  // blank lines do not count
    return t + tail;
  };
  struct Case {
    const char* what;
    std::string text;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"first record an array", "[1]\n", ErrorKind::InvalidInput},
      {"100th record broken", records(99, "{\"a\":\n"), ErrorKind::InvalidInput},
      {"101st record broken", records(100, "{\"a\":\n"), ErrorKind::Corrupt},
      {"late record not an object", records(5000, "7\n"), ErrorKind::Corrupt},
      {"only blank lines", " \n\t\r\n", ErrorKind::NotFound},
      {"nothing", "", ErrorKind::NotFound},
  };
  for (const Case& c : cases) {
    auto r = read_ndjson(c.text, 64);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error_kind(), c.kind) << c.what << ": " << r.error();
  }
  EXPECT_EQ(read_ndjson("\n", 64).error(), "Read 0 rows! JSON format might be wrong.");

  // Block size 0 means 1024 rows a block.
  auto ok = read_ndjson(records(1030, ""), 0);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->total_rows, 1030u);
  EXPECT_EQ(ok->blocks.size(), 2u);
}

TEST(Ndjson, NullsOfEveryTypeRoundTripThroughJsonRecords) {
  // Each column has a NULL in its own row; row 3 is NULL everywhere.
  std::vector<Column> cols;
  cols.push_back(make_i64_column(std::vector<int64_t>{1, 2, 3, 4}));
  cols.push_back(make_f64_column(std::vector<double>{1.5, 2.5, 3.5, 4.5}));
  cols.push_back(make_bool_column(std::vector<uint8_t>{1, 0, 1, 0}));
  cols.push_back(make_text_column({"a", "", "c", "d"}));
  cols.push_back(make_i64_column(std::vector<int64_t>{1, 2, 3, 4}, ColumnType::date()));
  cols.push_back(make_i64_column(std::vector<int64_t>{1, 2, 3, 4}, ColumnType::timestamp()));
  cols.push_back(make_i64_column(std::vector<int64_t>{1, 2, 3, 4}, ColumnType::decimal(2)));
  cols.push_back(make_text_column({"{}", "[]", "1", "2"}, ColumnType::json()));
  for (std::size_t i = 0; i < cols.size(); ++i) {
    ByteBuffer v{1, 1, 1, 0};
    v[i % 3] = 0;
    cols[i].validity.emplace(std::move(v));
  }
  Frame f = frame_of({"i", "f", "b", "s", "d", "ts", "dec", "j"}, std::move(cols));
  // One record a line.
  std::string lines;
  for (uint64_t r = 0; r < f.total_rows; ++r) {
    std::string rec = frame_to_json_records(f, r, 1);
    lines += rec.substr(1, rec.size() - 2) + "\n";
  }
  NdjsonBytes j(lines);
  ASSERT_NE(j.f, nullptr) << j.err;
  ASSERT_EQ(j.f->total_rows, 4u);
  ASSERT_EQ(j.f->schema->column_names, f.schema->column_names);
  const std::vector<std::string> types = {"Int64", "Float64", "Boolean", "Utf8", "Utf8", "Utf8", "Float64", "Utf8"};
  for (std::size_t i = 0; i < types.size(); ++i) {
    const std::string& name = f.schema->column_names[i];
    SCOPED_TRACE(name);
    EXPECT_EQ(j.type(name), types[i]);
    auto a = merged_column_at(f, i);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(validity(j.col(name)), std::vector<uint8_t>(a->validity->begin(), a->validity->end()));
  }
  EXPECT_EQ(i64_values(j.col("i"))[1], 2);
  EXPECT_EQ(text_values(j.col("s"))[1], "");
  EXPECT_EQ(text_values(j.col("ts"))[1], "1970-01-01 00:00:00.000002");
  EXPECT_EQ(f64_values(j.col("dec"))[2], 0.03);
}

}  // namespace
}  // namespace sorvan::test
