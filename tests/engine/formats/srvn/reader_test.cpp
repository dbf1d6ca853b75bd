#include <cmath>
#include <limits>
#include <numeric>

#include "engine/formats/srvn/reader.h"
#include "engine/pipeline/block_stream.h"
#include "engine/formats/srvn/writer.h"
#include "sorvan.h"
#include "srvn_test_util.h"
#include "srvn_write_frame.h"

using namespace sorvan;
using namespace sorvan::test;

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
  srvn_write_frame(*f, dir.file("m.srvn"));
  auto file = open_srvn_file(dir.file("m.srvn"));
  ASSERT_TRUE(file.ok()) << file.error();
  EXPECT_EQ(file->columns[1].name, "SNR0SNR0");
  EXPECT_EQ(sorvan_column_sum(dir.file("m.srvn").c_str(), "SNR0SNR0"), 11.0);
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
