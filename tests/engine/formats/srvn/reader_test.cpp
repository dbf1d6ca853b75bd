#include <cmath>
#include <limits>
#include <numeric>

#include "engine/formats/srvn/reader.h"
#include "engine/pipeline/block_stream.h"
#include "engine/formats/srvn/writer.h"
#include "engine/plan/execute.h"
#include "engine/plan/lazy_plan.h"
#include "srvn_test_util.h"
#include "srvn_write_frame.h"

using namespace sorvan;
using namespace sorvan::test;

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

// The source decodes windows of groups ahead of the caller: blocks still come
// in file order, a source dropped part-way waits for what it started, and a
// damaged group fails the read where it lies, after the groups before it.
TEST(SrvnReader, SourceReadsAheadInFileOrder) {
  TempDir dir;
  const std::string path = dir.file("many.srvn");
  constexpr uint64_t kGroupRows = 1000, kGroups = 40;
  Frame f;
  for (uint64_t g = 0; g < kGroups; ++g) {
    std::vector<int64_t> id(kGroupRows);
    std::iota(id.begin(), id.end(), static_cast<int64_t>(g * kGroupRows));
    std::vector<std::string> s(kGroupRows);
    for (uint64_t i = 0; i < kGroupRows; ++i) s[i] = "g" + std::to_string(g) + "-" + std::to_string(i);
    std::vector<Column> cols;
    cols.push_back(make_i64_column(id));
    cols.push_back(make_text_column(s));
    ASSERT_TRUE(add_block(f, make_block({"id", "s"}, std::move(cols))).ok());
  }
  srvn_write_frame(f, path, kGroupRows);

  auto read_blocks = [&](uint64_t limit, std::size_t stop_after) -> Result<std::vector<Block>> {
    SV_ASSIGN(SrvnFile file, open_srvn_file(path));
    SV_ASSIGN(auto src, open_srvn_source(std::move(file), limit));
    std::vector<Block> out;
    while (out.size() < stop_after) {
      SV_ASSIGN(std::optional<Block> b, src->next());
      if (!b) break;
      out.push_back(std::move(*b));
    }
    return out;  // the source goes with windows still being decoded
  };
  struct Case {
    const char* what;
    uint64_t limit;
    std::size_t stop_after;
    uint64_t rows;
  };
  const Case cases[] = {{"every group", UINT64_MAX, SIZE_MAX, kGroups * kGroupRows},
                        {"a limit inside a group", 12345, SIZE_MAX, 12345},
                        {"dropped after three blocks", UINT64_MAX, 3, 3 * kGroupRows}};
  for (const Case& c : cases) {
    auto blocks = read_blocks(c.limit, c.stop_after);
    ASSERT_TRUE(blocks.ok()) << c.what << ": " << blocks.error();
    uint64_t row = 0;
    for (const Block& b : *blocks) {
      ASSERT_EQ(b.columns.size(), 2u) << c.what;
      for (uint64_t i = 0; i < b.rows; ++i, ++row) {
        ASSERT_EQ(b.columns[0].value_at<int64_t>(i), static_cast<int64_t>(row)) << c.what;
        ASSERT_EQ(b.columns[1].text(i),
                  "g" + std::to_string(row / kGroupRows) + "-" + std::to_string(row % kGroupRows))
            << c.what;
      }
    }
    EXPECT_EQ(row, c.rows) << c.what;
  }

  // Group 25's numbers overwritten with bytes that are no zstd frame.
  {
    auto file = open_srvn_file(path);
    ASSERT_TRUE(file.ok()) << file.error();
    auto groups = index_srvn_groups(*file);
    ASSERT_TRUE(groups.ok()) << groups.error();
    const ChunkRef& ch = (*groups)[25].chunks[0];
    std::string bytes = read_file(path);
    const std::size_t at = static_cast<std::size_t>(ch.data - file->mapping);
    for (std::size_t k = 0; k < ch.data_len; ++k) bytes[at + k] = 'x';
    write_file(path, bytes);
  }
  auto file = open_srvn_file(path);
  ASSERT_TRUE(file.ok()) << file.error();
  auto src = open_srvn_source(std::move(file).value(), UINT64_MAX);
  ASSERT_TRUE(src.ok()) << src.error();
  uint64_t good = 0;
  Result<std::optional<Block>> b = (*src)->next();
  for (; b.ok() && *b; b = (*src)->next()) good += (*b)->rows;
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(good, 25 * kGroupRows);
  EXPECT_NE(b.error().find("column 'id'"), std::string::npos) << b.error();
  auto again = (*src)->next();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), b.error());
}

// Columns of a few megabytes decode into whole large blocks, which a read
// soon after takes back from the allocator's cache with the earlier read's
// bytes still in them. Loads and filtered scans run one after another (whole,
// cut by a limit, whole again) each give exactly the file's rows and NULLs.
TEST(SrvnReader, ReadsAfterReadsReuseBlocksWithoutStaleRows) {
  TempDir dir;
  const std::string path = dir.file("big.srvn");
  constexpr uint64_t kRows = 600000;
  std::vector<int64_t> id(kRows);
  std::vector<double> x(kRows);
  std::vector<uint8_t> b(kRows);
  for (uint64_t i = 0; i < kRows; ++i) {
    id[i] = static_cast<int64_t>(i * 3 + 1);
    x[i] = static_cast<double>(i % 1000) / 10.0;
    b[i] = i % 3 == 0;
  }
  std::vector<Column> cols;
  cols.push_back(make_i64_column(id));
  cols.push_back(make_f64_column(x));
  cols.push_back(make_bool_column(b));
  // Every 7th x is NULL.
  cols[1].validity.emplace(kRows, uint8_t{1});
  for (uint64_t i = 0; i < kRows; i += 7) (*cols[1].validity)[i] = 0;
  Frame f;
  ASSERT_TRUE(add_block(f, make_block({"id", "x", "b"}, std::move(cols))).ok());
  srvn_write_frame(f, path, kRows);

  auto load = [&](uint64_t limit) -> Result<Frame> {
    SV_ASSIGN(SrvnFile file, open_srvn_file(path));
    SV_ASSIGN(auto src, open_srvn_source(std::move(file), limit));
    return collect_frame(*src);
  };
  for (uint64_t limit : {UINT64_MAX, uint64_t{123457}, UINT64_MAX}) {
    auto got = load(limit);
    ASSERT_TRUE(got.ok()) << got.error();
    const uint64_t rows = std::min(limit, kRows);
    ASSERT_EQ(got->blocks.size(), 1u);
    const Block& blk = got->blocks[0];
    ASSERT_EQ(blk.rows, rows);
    for (uint64_t i = 0; i < rows; ++i) {
      ASSERT_EQ(blk.columns[0].value_at<int64_t>(i), id[i]) << limit << " row " << i;
      ASSERT_EQ(blk.columns[1].is_valid(i), i % 7 != 0) << limit << " row " << i;
      if (i % 7 != 0) {
        ASSERT_EQ(blk.columns[1].value_at<double>(i), x[i]) << limit << " row " << i;
      }
      ASSERT_EQ(blk.columns[2].data[i], b[i]) << limit << " row " << i;
    }
  }
  // The scan reads id ahead, whole, beside the filter on x.
  for (double cut : {99.85, 50.0, 99.85}) {
    LazyFrame p = lazy_scan_srvn(path);
    p.filters = {{"x", CompareOp::Gt, cut}};
    p.select = std::vector<std::string>{"id"};
    auto got = lazy_collect(p);
    ASSERT_TRUE(got.ok()) << got.error();
    std::vector<int64_t> want, have;
    for (uint64_t i = 0; i < kRows; ++i)
      if (i % 7 != 0 && x[i] > cut) want.push_back(id[i]);
    for (const Block& blk : got->blocks)
      for (uint64_t i = 0; i < blk.rows; ++i) have.push_back(blk.columns[0].value_at<int64_t>(i));
    EXPECT_EQ(have, want) << cut;
  }
}
