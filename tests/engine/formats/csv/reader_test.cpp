// CSV reader: record and field splitting, conversions, chunking and the load
// and scan exports.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/frame/schema.h"
#include "engine/runtime/staging.h"
#include "engine/formats/csv/reader.h"
#include "sorvan.h"
#include "test_util.h"

namespace sorvan {
namespace {

using test::TempDir;

VastaSchema make_schema(std::vector<std::string> names, std::vector<ColumnType> types) {
  VastaSchema s;
  s.column_names = std::move(names);
  s.column_types = std::move(types);
  return s;
}

Frame parse_text(const std::string& text, const VastaSchema& schema, CsvReaderConfig cfg = {}) {
  Frame f;
  f.schema = std::make_shared<const VastaSchema>(schema);
  for (auto& b : parse_csv_text(text, schema, cfg)) EXPECT_TRUE(add_block(f, std::move(b)).ok());
  return f;
}

std::vector<std::string> texts(const Frame& f, const std::string& name) {
  auto c = merged_column(f, name);
  EXPECT_TRUE(c.ok()) << c.error();
  return test::text_values(*c);
}
std::vector<int64_t> ints(const Frame& f, const std::string& name) {
  auto c = merged_column(f, name);
  EXPECT_TRUE(c.ok()) << c.error();
  return test::i64_values(*c);
}

TEST(CsvRecords, LineEndingsAndRaggedRows) {
  const VastaSchema s = make_schema({"a", "b", "c"}, {ColumnType::int64(), ColumnType::utf8(), ColumnType::utf8()});
  struct Case {
    const char* name;
    std::string text;
    std::vector<int64_t> a;
    std::vector<std::string> b, c;
  };
  const std::vector<Case> cases = {
      {"header only", "a,b,c\n", {}, {}, {}},
      {"header without newline", "a,b,c", {}, {}, {}},
      {"crlf", "a,b,c\r\n1,x,y\r\n2,z,w\r\n", {1, 2}, {"x", "z"}, {"y", "w"}},
      {"no final newline", "a,b,c\n1,x,y\n2,z,w", {1, 2}, {"x", "z"}, {"y", "w"}},
      {"no final newline crlf", "a,b,c\n1,x,y\r", {1}, {"x"}, {"y"}},
      {"short row", "a,b,c\n1\n2,q\n", {1, 2}, {"", "q"}, {"", ""}},
      {"long row", "a,b,c\n1,x,y,extra,more\n", {1}, {"x"}, {"y"}},
      {"empty line mid file", "a,b,c\n1,x,y\n\n3,u,v\n", {1, 0, 3}, {"x", "", "u"}, {"y", "", "v"}},
      {"trailing delimiter", "a,b,c\n1,x,\n", {1}, {"x"}, {""}},
      {"cr inside field kept", "a,b,c\n1,x\ry,z\n", {1}, {"x\ry"}, {"z"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Frame f = parse_text(k.text, s);
    EXPECT_EQ(f.total_rows, k.a.size());
    EXPECT_EQ(ints(f, "a"), k.a);
    EXPECT_EQ(texts(f, "b"), k.b);
    EXPECT_EQ(texts(f, "c"), k.c);
  }
}

TEST(CsvRecords, QuotedFieldsFollowRfc4180) {
  const VastaSchema s = make_schema({"id", "t", "u"}, {ColumnType::int64(), ColumnType::utf8(), ColumnType::utf8()});
  const std::string text =
      "id,t,u\n"
      "1,\"a,b\",plain\n"
      "2,\"say \"\"hi\"\"\",\"\"\n"
      "3,\"two\nlines\",\"x\r\ny\"\r\n"
      "4,mid\"quote,\"open\n";
  Frame f = parse_text(text, s);
  EXPECT_EQ(ints(f, "id"), (std::vector<int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(texts(f, "t"), (std::vector<std::string>{"a,b", "say \"hi\"", "two\nlines", "mid\"quote"}));
  // An unterminated quote runs to the end of the text.
  EXPECT_EQ(texts(f, "u"), (std::vector<std::string>{"plain", "", "x\r\ny", "open\n"}));
}

TEST(CsvRecords, QuoteCharAndDelimiterOptions) {
  const VastaSchema s = make_schema({"a", "b"}, {ColumnType::utf8(), ColumnType::float64()});
  CsvReaderConfig cfg;
  cfg.delimiter = ';';
  cfg.quote_char = '\'';
  Frame f = parse_text("a;b\n'x;y';1,5\n\"q\";2.5\n", s, cfg);
  EXPECT_EQ(texts(f, "a"), (std::vector<std::string>{"x;y", "\"q\""}));
  auto b = merged_column(f, "b");
  EXPECT_EQ(test::f64_values(*b), (std::vector<double>{0.0, 2.5}));  // 1,5 is not a number
}

TEST(CsvRecords, HeaderSkippedOnlyInFirstChunk) {
  const VastaSchema s = make_schema({"id"}, {ColumnType::int64()});
  std::string text = "id\n";
  for (int i = 0; i < 50; ++i) text += std::to_string(i) + "\n";
  CsvReaderConfig cfg;
  cfg.chunk_size = 7;
  Frame f = parse_text(text, s, cfg);
  ASSERT_EQ(f.total_rows, 50u);
  EXPECT_GT(f.blocks.size(), 5u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(ints(f, "id")[i], i);
  cfg.has_header = false;
  EXPECT_EQ(parse_text(text, s, cfg).total_rows, 51u);
}

TEST(CsvChunks, CutsNeverFallInsideQuotes) {
  // Every record holds a quoted newline right where a naive cut would land.
  std::string text;
  for (int i = 0; i < 2000; ++i) text += std::to_string(i) + ",\"line\nbreak, and \"\"quote\"\"\"\n";
  for (uint64_t cs : {0ull, 1ull, 13ull, 100ull, 70000ull, 1ull << 20}) {
    SCOPED_TRACE(cs);
    auto chunks = plan_csv_chunks(text, cs, '"');
    ASSERT_FALSE(chunks.empty());
    EXPECT_EQ(chunks.front().start, 0u);
    EXPECT_EQ(chunks.back().end, text.size());
    for (std::size_t k = 1; k < chunks.size(); ++k) {
      EXPECT_EQ(chunks[k].start, chunks[k - 1].end);
      EXPECT_EQ(text[chunks[k].start - 1], '\n');
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(text[chunks[k].start])));
    }
  }
  // The parallel planner (chunks >= 64 KiB) on a file large enough to need it.
  std::string big;
  while (big.size() < (1u << 20)) big += text;
  const VastaSchema s = make_schema({"id", "t"}, {ColumnType::int64(), ColumnType::utf8()});
  CsvReaderConfig cfg;
  cfg.has_header = false;
  cfg.chunk_size = 65536;
  Frame f = parse_text(big, s, cfg);
  auto t = texts(f, "t");
  ASSERT_EQ(f.total_rows, big.size() / text.size() * 2000);
  for (const auto& v : t) ASSERT_EQ(v, "line\nbreak, and \"quote\"");
}

TEST(CsvFields, Conversions) {
  struct Case {
    ColumnType type;
    std::string field;
    int64_t expect_i;     // Int64, Date, Timestamp, Decimal, Boolean (0/1)
    double expect_f = 0;  // Float64
  };
  const int64_t ts = 1705314600000000;  // 2024-01-15 10:30:00 UTC
  const std::vector<Case> cases = {
      {ColumnType::int64(), "12abc", 12},
      {ColumnType::int64(), "-7", -7},
      {ColumnType::int64(), "+7", 0},
      {ColumnType::int64(), "", 0},
      {ColumnType::int64(), " 5", 0},
      {ColumnType::int64(), "9223372036854775807", INT64_MAX},
      {ColumnType::int64(), "-9223372036854775808", INT64_MIN},
      {ColumnType::int64(), "9223372036854775808", 0},
      {ColumnType::int64(), "\"42\"", 42},
      {ColumnType::boolean(), "yes", 1},
      {ColumnType::boolean(), "True", 1},
      {ColumnType::boolean(), "1", 1},
      {ColumnType::boolean(), "no", 0},
      {ColumnType::boolean(), "0", 0},
      {ColumnType::boolean(), "", 0},
      {ColumnType::timestamp(), "2024-01-15 10:30:00", ts},
      {ColumnType::timestamp(), "2024-01-15T10:30:00", ts},
      {ColumnType::timestamp(), "2024-01-15 10:30:00.25", ts + 250000},
      {ColumnType::timestamp(), "01/02/2024 10:30", 1704191400000000},   // 2 January
      {ColumnType::timestamp(), "13/02/2024 10:30", 1707820200000000},   // 13 February
      {ColumnType::timestamp(), "2024-01-15", 0},
      {ColumnType::timestamp(), "2024-02-30 10:30:00", 0},
      {ColumnType::timestamp(), "2024-01-15 24:00:00", 0},
      {ColumnType::timestamp(), "13/13/2024 10:30", 0},
      {ColumnType::timestamp(), "01/02/2024 10:30:15", 0},
      {ColumnType::timestamp(), "1969-12-31 23:59:59", -1000000},
      {ColumnType::timestamp(), "x", 0},
      {ColumnType::timestamp(), "2024-02-29 00:00:00", 1709164800000000},
      {ColumnType::timestamp(), "2023-02-29 00:00:00", 0},
      {ColumnType::timestamp(), "0000-03-01 00:00:00", -62162035200000000},
      {ColumnType::timestamp(), "0000-01-01 00:00:00", -62167219200000000},
      {ColumnType::date(), "2024-01-15", 19737},
      {ColumnType::date(), "19737", 19737},
      {ColumnType::date(), "-3", -3},
      {ColumnType::date(), "1969-12-31", -1},
      {ColumnType::decimal(2), "12.34", 1234},
      {ColumnType::decimal(2), "12.345", 1235},
      {ColumnType::decimal(2), "-12.345", -1235},
      {ColumnType::decimal(2), "12.344", 1234},
      {ColumnType::decimal(2), "7", 700},
      {ColumnType::decimal(2), "-0.05", -5},
      {ColumnType::decimal(2), "99999999999999999999", 0},
      {ColumnType::decimal(0), "2.5", 3},
      {ColumnType::decimal(2), "abc", 0},
      {ColumnType::float64(), "1e3", 0, 1000.0},
      {ColumnType::float64(), "-2.5", 0, -2.5},
      {ColumnType::float64(), "+4", 0, 4.0},
      {ColumnType::float64(), ".5", 0, 0.5},
      {ColumnType::float64(), "1.5x", 0, 0.0},
      {ColumnType::float64(), "", 0, 0.0},
      {ColumnType::float64(), "inf", 0, INFINITY},
      {ColumnType::float64(), "\"2\"", 0, 2.0},
      {ColumnType::float64(), "0.1", 0, 0.1},
      {ColumnType::float64(), "-1234.5678", 0, -1234.5678},
      {ColumnType::float64(), "123456789012345678", 0, 123456789012345678.0},
      {ColumnType::float64(), "0.30000000000000004441", 0, 0.30000000000000004441},
      {ColumnType::float64(), "1.", 0, 1.0},
      {ColumnType::float64(), "-", 0, 0.0},
      {ColumnType::float64(), ".", 0, 0.0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(type_name(k.type) + " <" + k.field + ">");
    const VastaSchema s = make_schema({"v"}, {k.type});
    CsvReaderConfig cfg;
    cfg.has_header = false;
    VastaBlock b = parse_csv_chunk(k.field + "\n", s, cfg, false);
    ASSERT_EQ(b.rows, 1u);
    const Column& c = b.columns[0];
    if (k.type.tag == TypeTag::Float64) EXPECT_EQ(c.values<double>()[0], k.expect_f);
    else if (k.type.tag == TypeTag::Boolean) EXPECT_EQ(c.data[0], k.expect_i);
    else EXPECT_EQ(c.values<int64_t>()[0], k.expect_i);
  }
  EXPECT_TRUE(std::isnan(parse_csv_float("NaN")));
}

TEST(CsvFields, MissingFieldsTakeDefaultsOfEveryType) {
  const VastaSchema s = make_schema(
      {"a", "b", "c", "d", "e", "f", "g", "h"},
      {ColumnType::int64(), ColumnType::float64(), ColumnType::boolean(), ColumnType::utf8(), ColumnType::date(),
       ColumnType::timestamp(), ColumnType::json(), ColumnType::decimal(3)});
  CsvReaderConfig cfg;
  cfg.has_header = false;
  VastaBlock b = parse_csv_chunk("5\n", s, cfg, false);
  ASSERT_EQ(b.rows, 1u);
  for (const auto& c : b.columns) {
    EXPECT_TRUE(c.check().ok());
    EXPECT_EQ(c.len, 1u);
    EXPECT_FALSE(c.validity.has_value());
  }
  EXPECT_EQ(b.columns[0].values<int64_t>()[0], 5);
  EXPECT_EQ(b.columns[3].text(0), "");
  EXPECT_EQ(b.columns[6].text(0), "");
}

// --- exports ---------------------------------------------------------------------

const char* kIdNameSchema = R"({"column_names":["id","name"],"column_types":["Int64","Utf8"]})";

TEST(CsvLoad, HundredThousandRowsKeepFileOrderWithSmallChunks) {
  TempDir dir;
  std::string text = "id,name\n";
  for (int i = 0; i < 100000; ++i) text += std::to_string(i) + ",n" + std::to_string(i) + "\n";
  test::write_file(dir.file("big.csv"), text);
  sorvan_frame* f = sorvan_load_manager_csv(
      dir.file("big.csv").c_str(), kIdNameSchema,
      R"({"delimiter":44,"quote_char":34,"has_header":true,"chunk_size":1024})");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(sorvan_get_row_count(f), 100000);
  EXPECT_GT(f->blocks.size(), 100u);
  auto ids = ints(*f, "id");
  for (int i = 0; i < 100000; ++i) ASSERT_EQ(ids[i], i);
  EXPECT_EQ(texts(*f, "name")[99999], "n99999");
  sorvan_free_manager(f);
}

TEST(CsvLoad, InfersSchemaAndReportsFailures) {
  TempDir dir;
  test::write_file(dir.file("s.csv"), "id,name,score\n1,ann,2.5\n2,bob,3\n");
  sorvan_frame* f = sorvan_load_manager_csv(dir.file("s.csv").c_str(), "  {} ", "not json");
  ASSERT_NE(f, nullptr);
  EXPECT_STREQ(sorvan_get_schema_json(f),
               R"({"columns":[{"name":"id","type":"Int64"},{"name":"name","type":"Utf8"},{"name":"score","type":"Float64"}]})");
  EXPECT_EQ(sorvan_get_row_count(f), 2);
  sorvan_free_manager(f);

  // Header-only file: the schema, no blocks.
  test::write_file(dir.file("h.csv"), "id,name\n");
  f = sorvan_load_manager_csv(dir.file("h.csv").c_str(), kIdNameSchema, "{}");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->blocks.size(), 0u);
  EXPECT_EQ(f->schema->column_names.size(), 2u);
  sorvan_free_manager(f);

  // Empty file is never mapped.
  test::write_file(dir.file("e.csv"), "");
  f = sorvan_load_manager_csv(dir.file("e.csv").c_str(), kIdNameSchema, "{}");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(sorvan_get_row_count(f), 0);
  sorvan_free_manager(f);

  testing::internal::CaptureStderr();
  EXPECT_EQ(sorvan_load_manager_csv(dir.file("missing.csv").c_str(), "", "{}"), nullptr);
  EXPECT_EQ(sorvan_load_manager_csv(dir.file("s.csv").c_str(), "[1", "{}"), nullptr);
  EXPECT_EQ(sorvan_load_manager_csv(dir.file("missing.csv").c_str(), kIdNameSchema, "{}"), nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[SorvaN Core] CRITICAL: Inference Failed: File not found: " + dir.file("missing.csv") + "\n"),
            std::string::npos);
  EXPECT_NE(err.find("[SorvaN Core] CRITICAL: Invalid Schema JSON: "), std::string::npos);
  EXPECT_NE(err.find("[SorvaN Core] CRITICAL: Failed to read blocks from CSV.\n"), std::string::npos);
  EXPECT_EQ(sorvan_load_manager_csv(nullptr, "", "{}"), nullptr);
}

TEST(CsvLoad, PartialOptionsTakeDefaultsKeyByKey) {
  TempDir dir;
  test::write_file(dir.file("semi.csv"), "id;name\n1;a\n2;b\n");
  sorvan_frame* f = sorvan_load_manager_csv(dir.file("semi.csv").c_str(), kIdNameSchema, R"({"delimiter":59})");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(ints(*f, "id"), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(texts(*f, "name"), (std::vector<std::string>{"a", "b"}));
  sorvan_free_manager(f);
}

TEST(CsvScan, AccumulatesInStagedFrameUntilReset) {
  TempDir dir;
  test::write_file(dir.file("a.csv"), "id,name\n1,a\n2,b\n3,c\n");
  test::write_file(dir.file("b.csv"), "key,name\n1,a\n");
  sorvan_reset();
  EXPECT_EQ(sorvan_scan_csv(dir.file("a.csv").c_str(), kIdNameSchema, "{}"), 3);
  EXPECT_EQ(sorvan_scan_csv(dir.file("a.csv").c_str(), kIdNameSchema, "{}"), 6);
  EXPECT_EQ(sorvan_scan_csv(dir.file("b.csv").c_str(),
                            R"({"column_names":["key","name"],"column_types":["Int64","Utf8"]})", "{}"),
            -5);
  {
    std::lock_guard<std::mutex> lock(staged_frame_mutex());
    EXPECT_EQ(staged_frame_locked().total_rows, 6u);
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(sorvan_scan_csv(dir.file("nope.csv").c_str(), kIdNameSchema, "{}"), -4);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Failed to open CSV file '" + dir.file("nope.csv") + "'"), std::string::npos);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_EQ(sorvan_scan_csv(nullptr, kIdNameSchema, "{}"), -1);
  EXPECT_EQ(sorvan_scan_csv(dir.file("a.csv").c_str(), "{}", "{}"), -2);
  EXPECT_EQ(sorvan_scan_csv(dir.file("a.csv").c_str(), kIdNameSchema, nullptr), -3);
  sorvan_reset();
  EXPECT_EQ(sorvan_scan_csv(dir.file("b.csv").c_str(),
                            R"({"column_names":["key","name"],"column_types":["Int64","Utf8"]})", "{}"),
            1);
  sorvan_reset();
}

}  // namespace
}  // namespace sorvan
