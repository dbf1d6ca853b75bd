#include <cmath>
#include <limits>
#include <numeric>

#include "engine/formats/srvn/reader.h"
#include "engine/pipeline/block_stream.h"
#include "engine/formats/srvn/writer.h"
#include "sorvan.h"
#include "srvn_test_util.h"

using namespace sorvan;
using namespace sorvan::test;

namespace {

void write_frame(const Frame& f, const std::string& path, uint64_t group_rows = kRowGroupRows) {
  auto w = create_srvn_writer(path, f.schema->column_names, f.schema->column_types);
  ASSERT_TRUE(w.ok());
  (*w)->row_group_rows = group_rows;
  for (const auto& b : f.blocks) ASSERT_TRUE(write_srvn_block(**w, b).ok());
  auto st = finish_srvn_writer(**w);
  ASSERT_TRUE(st.ok()) << st.error();
}

}  // namespace

TEST(SrvnReader, EveryTypeRoundTrips) {
  TempDir dir;
  Frame f = every_type_frame();
  ASSERT_EQ(sorvan_to_srvn(&f, dir.file("all.srvn").c_str()), 1);
  OwnedFrame l{sorvan_load_manager_srvn(dir.file("all.srvn").c_str(), 0)};
  ASSERT_NE(l.h, nullptr);
  EXPECT_EQ(l.h->total_rows, 3u);
  ASSERT_EQ(l.h->blocks.size(), 1u);
  EXPECT_EQ(l.h->schema->column_names, f.schema->column_names);
  EXPECT_EQ(l.h->schema->column_types, f.schema->column_types);  // Decimal(2) and Json included
  auto merged = merge_blocks(f);
  ASSERT_TRUE(merged.ok());
  const Block& got = l.h->blocks[0];
  for (std::size_t c = 0; c < got.columns.size(); ++c) {
    const Column& a = merged->columns[c];
    const Column& b = got.columns[c];
    EXPECT_TRUE(b.check().ok()) << c;
    EXPECT_EQ(as_text(a.data), as_text(b.data)) << c;
    EXPECT_EQ(offsets_of(a), offsets_of(b)) << c;
    EXPECT_EQ(b.validity.has_value(), c == 0) << c;  // only the column with a NULL has marks
  }
  ASSERT_TRUE(got.columns[0].validity);
  EXPECT_EQ(as_text(*got.columns[0].validity), std::string("\1\0\1", 3));
  EXPECT_EQ(i64_values(got.columns[0]), (std::vector<int64_t>{1, 0, -7}));
}

TEST(SrvnReader, LimitTakesRowsAcrossGroups) {
  TempDir dir;
  std::vector<int64_t> v(2000000);
  std::iota(v.begin(), v.end(), 0);
  std::vector<Column> cols;
  cols.push_back(make_i64_column(v));
  std::vector<std::string> texts;
  for (int i = 0; i < 2000000; ++i) texts.push_back(i % 3 ? "x" : "yz");
  cols.push_back(make_text_column(texts));
  auto fr = frame_from_block(make_block({"n", "s"}, std::move(cols)));
  ASSERT_TRUE(fr.ok());
  // Two blocks of a million rows make two groups.
  Frame f;
  ASSERT_TRUE(add_block(f, *slice_block(fr->blocks[0], 0, 1000000)).ok());
  ASSERT_TRUE(add_block(f, *slice_block(fr->blocks[0], 1000000, 1000000)).ok());
  std::string path = dir.file("two.srvn");
  write_frame(f, path);
  EXPECT_EQ(parse_raw(read_file(path)).groups.size(), 2u);

  OwnedFrame part{sorvan_load_manager_srvn(path.c_str(), 1500000)};
  ASSERT_NE(part.h, nullptr);
  ASSERT_EQ(part.h->total_rows, 1500000u);
  // One block per row group: all of the first, half of the second.
  ASSERT_EQ(part.h->blocks.size(), 2u);
  EXPECT_EQ(part.h->blocks[1].rows, 500000u);
  auto merged = merge_blocks(*part.h);
  ASSERT_TRUE(merged.ok());
  const auto& c0 = merged->columns[0];
  EXPECT_EQ(c0.values<int64_t>()[1499999], 1499999);
  const auto& c1 = merged->columns[1];
  EXPECT_TRUE(c1.check().ok());
  EXPECT_EQ(c1.text(1499999), texts[1499999]);
  EXPECT_EQ(c1.text(1000000), texts[1000000]);
  for (int64_t limit : {0, -5}) {
    OwnedFrame all{sorvan_load_manager_srvn(path.c_str(), limit)};
    ASSERT_NE(all.h, nullptr);
    EXPECT_EQ(all.h->total_rows, 2000000u);
  }
  EXPECT_EQ(sorvan_srvn_count(path.c_str()), 2000000);
}

TEST(SrvnReader, DuplicateNamesDecodeByPosition) {
  TempDir dir;
  int64_t a[] = {1, 2}, b[] = {3, 4};
  std::vector<Column> cols;
  cols.push_back(make_i64_column(a));
  cols.push_back(make_i64_column(b));
  cols.push_back(make_text_column({"p", "q"}));
  auto f = frame_from_block(make_block({"k", "k", "k"}, std::move(cols)));
  ASSERT_TRUE(f.ok());
  write_frame(*f, dir.file("dup.srvn"));
  OwnedFrame l{sorvan_load_manager_srvn(dir.file("dup.srvn").c_str(), -1)};
  ASSERT_NE(l.h, nullptr);
  ASSERT_EQ(l.h->blocks[0].columns.size(), 3u);
  EXPECT_EQ(i64_values(l.h->blocks[0].columns[0]), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(i64_values(l.h->blocks[0].columns[1]), (std::vector<int64_t>{3, 4}));
  EXPECT_EQ(text_values(l.h->blocks[0].columns[2]), (std::vector<std::string>{"p", "q"}));
}

TEST(SrvnReader, EmptyFiles) {
  TempDir dir;
  // Columns but no rows: an empty frame of the file's schema.
  auto w = create_srvn_writer(dir.file("cols.srvn"), {"a", "d"}, {ColumnType::utf8(), ColumnType::decimal(3)});
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(finish_srvn_writer(**w).ok());
  OwnedFrame l{sorvan_load_manager_srvn(dir.file("cols.srvn").c_str(), 0)};
  ASSERT_NE(l.h, nullptr);
  EXPECT_EQ(l.h->total_rows, 0u);
  EXPECT_EQ(l.h->schema->column_names, (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(l.h->schema->column_types, (std::vector<ColumnType>{ColumnType::utf8(), ColumnType::decimal(3)}));

  // No columns at all: nothing to load.
  FileBuilder b;
  b.footer(0, {});
  write_file(dir.file("none.srvn"), b.bytes);
  auto f = open_srvn_file(dir.file("none.srvn"));
  ASSERT_TRUE(f.ok());
  EXPECT_TRUE(f->columns.empty());
  testing::internal::CaptureStderr();
  EXPECT_EQ(sorvan_load_manager_srvn(dir.file("none.srvn").c_str(), 0), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[SorvaN Gap12] SRVN returned 0 rows or no columns\n");
}

TEST(SrvnReader, OpenErrors) {
  TempDir dir;
  struct Case {
    std::string name, bytes, error;
  };
  FileBuilder late;  // the only magic sits in the last 15 bytes
  late.bytes = std::string(20, 'x') + "SNR0" + std::string(8, '\0');
  const std::vector<Case> cases = {
      {"small", std::string(15, '\0'), "File too small"},
      {"nomagic", std::string(64, 'z'), "Footer SNR0 not found (Invalid format)"},
      {"late", late.bytes, "Footer corrupted"},
  };
  for (const auto& c : cases) {
    write_file(dir.file(c.name), c.bytes);
    auto f = open_srvn_file(dir.file(c.name));
    ASSERT_FALSE(f.ok()) << c.name;
    EXPECT_EQ(f.error(), c.error) << c.name;
    EXPECT_EQ(sorvan_srvn_count(dir.file(c.name).c_str()), -1);
  }
  auto missing = open_srvn_file(dir.file("nope"));
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("No such file"), std::string::npos);
  testing::internal::CaptureStderr();
  EXPECT_EQ(sorvan_load_manager_srvn(dir.file("small").c_str(), 0), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[SorvaN Gap12] Failed to open SRVN '" + dir.file("small") + "': File too small\n");
}

TEST(SrvnReader, FooterNameHoldingTheMagic) {
  TempDir dir;
  int64_t v[] = {5, 6};
  std::vector<Column> cols;
  cols.push_back(make_i64_column(v));
  cols.push_back(make_i64_column(v));
  auto f = frame_from_block(make_block({"xSNR0", "SNR0SNR0"}, std::move(cols)));
  ASSERT_TRUE(f.ok());
  write_frame(*f, dir.file("m.srvn"));
  auto file = open_srvn_file(dir.file("m.srvn"));
  ASSERT_TRUE(file.ok()) << file.error();
  EXPECT_EQ(file->columns[1].name, "SNR0SNR0");
  EXPECT_EQ(sorvan_column_sum(dir.file("m.srvn").c_str(), "SNR0SNR0"), 11.0);
}

TEST(SrvnReader, Statistics) {
  TempDir dir;
  double fv[] = {NAN, 3.5, 7.0};
  int64_t iv[] = {1, 2, 4};
  std::vector<Column> cols;
  cols.push_back(make_f64_column(fv));
  cols.push_back(make_i64_column(iv));
  cols.push_back(make_text_column({"a", "b", "c"}));
  cols.push_back(make_i64_column(iv, ColumnType::decimal(2)));
  cols.push_back(make_bool_column(std::vector<uint8_t>{1, 0, 1}));
  auto f = frame_from_block(make_block({"f", "i", "s", "dec", "b"}, std::move(cols)));
  ASSERT_TRUE(f.ok());
  std::string path = dir.file("stats.srvn");
  write_frame(*f, path);
  const char* p = path.c_str();
  struct Case {
    const char* what;
    double (*call)(const char*, const char*);
    const char* column;
    double want;       // NaN: the result is NaN
    std::string line;  // without the newline; empty: nothing printed
  };
  const std::string why = "reads Int64, Float64 and Decimal columns";
  const Case cases[] = {
      {"min of floats", sorvan_srvn_min, "f", 3.5, ""},
      {"max of floats", sorvan_srvn_max, "f", 7.0, ""},
      {"sum of floats with a NaN", sorvan_column_sum, "f", NAN, ""},
      {"min of integers", sorvan_srvn_min, "i", 1.0, ""},
      {"max of integers", sorvan_srvn_max, "i", 4.0, ""},
      {"mean of integers", sorvan_srvn_mean, "i", 7.0 / 3.0, ""},
      {"sum of integers", sorvan_column_sum, "i", 7.0, ""},
      // Decimal(2) by value: 0.01, 0.02, 0.04.
      {"min of decimals", sorvan_srvn_min, "dec", 0.01, ""},
      {"max of decimals", sorvan_srvn_max, "dec", 0.04, ""},
      {"mean of decimals", sorvan_srvn_mean, "dec", 0.07 / 3.0, ""},
      {"sum of decimals", sorvan_column_sum, "dec", 0.07, ""},
      // Columns of other types: 0.0 and a line, never a silent 0.
      {"min of text", sorvan_srvn_min, "s", 0.0, "[SorvaN SRVN] sorvan_srvn_min: Column 's' is Utf8; srvn_min " + why},
      {"max of booleans", sorvan_srvn_max, "b", 0.0,
       "[SorvaN SRVN] sorvan_srvn_max: Column 'b' is Boolean; srvn_max " + why},
      {"mean of text", sorvan_srvn_mean, "s", 0.0, "[SorvaN SRVN] sorvan_srvn_mean: Column 's' is Utf8; the sum " + why},
      {"sum of text", sorvan_column_sum, "s", 0.0, "[SorvaN SRVN] sorvan_column_sum: Column 's' is Utf8; the sum " + why},
      // Other failures stay silent, with their documented values.
      {"min of a missing column", sorvan_srvn_min, "missing", -1.0, ""},
      {"sum of a missing column", sorvan_column_sum, "missing", 0.0, ""},
      {"mean of a missing column", sorvan_srvn_mean, "missing", -1.0, ""},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    const double got = c.call(p, c.column);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line.empty() ? "" : c.line + "\n") << c.what;
    if (std::isnan(c.want)) EXPECT_TRUE(std::isnan(got)) << c.what;
    else EXPECT_DOUBLE_EQ(got, c.want) << c.what;
  }
  EXPECT_EQ(sorvan_srvn_max(nullptr, "i"), -1.0);
  EXPECT_EQ(sorvan_column_sum(dir.file("nope").c_str(), "i"), -1.0);
  EXPECT_EQ(sorvan_srvn_mean(dir.file("nope").c_str(), "i"), -1.0);
  EXPECT_EQ(sorvan_srvn_count(p), 3);
}

// Decimal statistics add the unscaled integers exactly, NULL rows left out,
// over several row groups: a total past 64 bits is divided only once.
TEST(SrvnReader, DecimalStatisticsAreExact) {
  TempDir dir;
  const int64_t big = std::numeric_limits<int64_t>::max();
  Column a = make_i64_column(std::vector<int64_t>{big, -7}, ColumnType::decimal(3));
  a.validity.emplace(std::vector<uint8_t>{1, 0}.data(), 2);
  Column b = make_i64_column(std::vector<int64_t>{big, 5}, ColumnType::decimal(3));
  Frame f;
  std::vector<Column> first, second;
  first.push_back(std::move(a));
  second.push_back(std::move(b));
  ASSERT_TRUE(add_block(f, make_block({"d"}, std::move(first))).ok());
  ASSERT_TRUE(add_block(f, make_block({"d"}, std::move(second))).ok());
  const std::string path = dir.file("big.srvn");
  write_frame(f, path, 2);
  const char* p = path.c_str();
  const __int128 total = static_cast<__int128>(big) * 2 + 5;
  EXPECT_EQ(sorvan_column_sum(p, "d"), static_cast<double>(total) / 1000.0);
  EXPECT_EQ(sorvan_srvn_mean(p, "d"), static_cast<double>(total) / 1000.0 / 3.0);
  EXPECT_EQ(sorvan_srvn_min(p, "d"), 0.005);
  EXPECT_EQ(sorvan_srvn_max(p, "d"), static_cast<double>(big) / 1000.0);
}

TEST(SrvnReader, HeadAndSchemaTexts) {
  TempDir dir;
  Frame f = every_type_frame();
  std::string path = dir.file("all.srvn");
  write_frame(f, path);
  std::string head = sorvan_read_head(path.c_str(), 2);
  EXPECT_EQ(head,
            "[{\"i\":1,\"f\":1.5,\"b\":true,\"s\":\"alpha\",\"d\":\"1970-01-01\",\"ts\":\"1970-01-01 00:00:00\","
            "\"j\":\"{\\\"a\\\":1}\",\"dec\":123.45},"
            "{\"i\":null,\"f\":-2.25,\"b\":false,\"s\":\"\xC3\xA9t\xC3\xA9\",\"d\":\"2022-01-08\","
            "\"ts\":\"2023-11-14 22:13:20.123456\",\"j\":\"[]\",\"dec\":-0.05}]");
  EXPECT_EQ(std::string(sorvan_read_head_json(path.c_str(), 2)), head);
  EXPECT_EQ(std::string(sorvan_read_head(path.c_str(), 0)), "[]");
  std::string all = sorvan_read_head(path.c_str(), UINT64_MAX);
  EXPECT_NE(all.find("\"f\":1e+300"), std::string::npos) << all;
  EXPECT_EQ(sorvan_read_head(dir.file("nope").c_str(), 1), nullptr);
  EXPECT_EQ(std::string(sorvan_read_schema(path.c_str())),
            "[{\"name\": \"i\", \"type\": \"Int64\"},{\"name\": \"f\", \"type\": \"Float64\"},"
            "{\"name\": \"b\", \"type\": \"Boolean\"},{\"name\": \"s\", \"type\": \"Utf8\"},"
            "{\"name\": \"d\", \"type\": \"Date\"},{\"name\": \"ts\", \"type\": \"Timestamp\"},"
            "{\"name\": \"j\", \"type\": \"Json\"},{\"name\": \"dec\", \"type\": \"Decimal(2)\"}]");
  EXPECT_EQ(sorvan_read_schema(nullptr), nullptr);
}

TEST(SrvnReader, DamagedTextsDecodeLeniently) {
  // Row 1's end runs past the data; row 2 holds an invalid byte.
  FileBuilder b;
  b.group(3, 1);
  b.chunk(0, 3, zstd(raw_of(std::vector<uint32_t>{0, 2, 9, 5})), zstd("ab\xFFxy"));
  b.footer(3, {{"s", 3}});
  auto f = open_srvn_bytes(reinterpret_cast<const uint8_t*>(b.bytes.data()), b.bytes.size());
  ASSERT_TRUE(f.ok()) << f.error();
  // 9 > the last offset 5: the data stream may hold 5 bytes.
  auto rows = read_srvn_rows(*f, UINT64_MAX);
  ASSERT_TRUE(rows.ok()) << rows.error();
  const ColumnValues& v = rows->values[0];
  ASSERT_EQ(v.count, 3u);
  EXPECT_EQ(v.text_at(0), "ab");
  EXPECT_EQ(v.text_at(1), "");
  EXPECT_EQ(v.text_at(2), "");  // 9..5 runs backwards
  FileBuilder c;
  c.group(2, 1);
  c.chunk(0, 6, zstd(raw_of(std::vector<uint32_t>{0, 3, 5})), zstd("a\xFF" "b\xC3\xA9"));
  c.footer(2, {{"j", 6}});
  auto g = open_srvn_bytes(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
  ASSERT_TRUE(g.ok());
  auto r2 = read_srvn_rows(*g, UINT64_MAX);
  ASSERT_TRUE(r2.ok()) << r2.error();
  EXPECT_EQ(r2->values[0].text_at(0), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(r2->values[0].text_at(1), "\xC3\xA9");
  // The block source repairs the same way.
  auto src = open_srvn_source(std::move(g).value(), UINT64_MAX);
  ASSERT_TRUE(src.ok()) << src.error();
  auto frame = collect_frame(**src);
  ASSERT_TRUE(frame.ok()) << frame.error();
  EXPECT_EQ(frame->schema->column_types[0], ColumnType::json());
  EXPECT_EQ(text_values(frame->blocks[0].columns[0]),
            (std::vector<std::string>{"a\xEF\xBF\xBD" "b", "\xC3\xA9"}));
}

TEST(SrvnReader, GroupDecodesAsStored) {
  // Group 0: texts keep invalid bytes and their offsets; booleans read 0/1.
  // Group 1: an Int64 stream holding more than its rows allow.
  FileBuilder b;
  b.group(2, 3);
  b.chunk(0, 3, zstd(raw_of(std::vector<uint32_t>{0, 3, 5})), zstd("a\xFF" "b\xC3\xA9"));
  b.chunk(1, 2, std::nullopt, zstd(std::string("\x00\x07", 2)));
  b.chunk(2, 0x82, std::nullopt, zstd(raw_of(std::vector<int64_t>{-5, 12345})));
  b.group(1, 3);
  b.chunk(0, 3, zstd(raw_of(std::vector<uint32_t>{0, 0})), zstd(""));
  b.chunk(1, 2, std::nullopt, zstd(std::string(1, '\x01')));
  b.chunk(2, 0x82, std::nullopt, zstd(std::string(1 << 20, '\0')));
  b.footer(3, {{"s", 3}, {"b", 2}, {"m", 0x82}});
  auto f = open_srvn_bytes(reinterpret_cast<const uint8_t*>(b.bytes.data()), b.bytes.size());
  ASSERT_TRUE(f.ok()) << f.error();
  auto groups = index_srvn_groups(*f);
  ASSERT_TRUE(groups.ok()) << groups.error();
  ASSERT_EQ(groups->size(), 2u);

  auto cols = decode_srvn_group(*f, (*groups)[0]);
  ASSERT_TRUE(cols.ok()) << cols.error();
  ASSERT_EQ(cols->size(), 3u);
  const Column& s = (*cols)[0];
  EXPECT_EQ(s.dtype, ColumnType::utf8());
  EXPECT_EQ(s.len, 2u);
  EXPECT_EQ(s.text(0), "a\xFF" "b");
  EXPECT_EQ(s.text(1), "\xC3\xA9");
  const Column& bl = (*cols)[1];
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bl.data.data()), bl.data.size()), std::string("\x00\x01", 2));
  EXPECT_EQ((*cols)[2].dtype, ColumnType::decimal(2));
  EXPECT_EQ((*cols)[2].values<int64_t>()[1], 12345);
  for (const auto& c : *cols) EXPECT_TRUE(c.check().ok());

  auto bad = decode_srvn_group(*f, (*groups)[1]);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("'m'"), std::string::npos) << bad.error();
}
