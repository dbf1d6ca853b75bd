#include <pthread.h>

#include <filesystem>
#include <numeric>

#include "engine/frame/schema.h"
#include "engine/formats/srvn/reader.h"
#include "engine/formats/srvn/compression_pool.h"
#include "engine/formats/srvn/writer.h"
#include "srvn_test_util.h"

using namespace sorvan;
using namespace sorvan::test;

namespace {

Block i64_block(uint64_t rows, int64_t start = 0) {
  std::vector<int64_t> v(rows);
  std::iota(v.begin(), v.end(), start);
  std::vector<Column> cols;
  cols.push_back(make_i64_column(v));
  return make_block({"n"}, std::move(cols));
}

std::string write_blocks(const std::string& path, const std::vector<Block>& blocks,
                         const std::vector<std::string>& names, const std::vector<ColumnType>& types) {
  auto w = create_srvn_writer(path, names, types);
  EXPECT_TRUE(w.ok());
  for (const auto& b : blocks) EXPECT_TRUE(write_srvn_block(**w, b).ok());
  auto st = finish_srvn_writer(**w);
  EXPECT_TRUE(st.ok()) << st.error();
  return read_file(path);
}

}  // namespace

TEST(SrvnWriter, RowGroupsHoldWholeBlocksUpToAMillionRows) {
  TempDir dir;
  std::vector<Block> blocks;
  for (int i = 0; i < 4; ++i) blocks.push_back(i64_block(400000, i * 400000));

  std::vector<Block> three(blocks.begin(), blocks.begin() + 3);
  RawFile f3 = parse_raw(write_blocks(dir.file("three.srvn"), three, {"n"}, {ColumnType::int64()}));
  ASSERT_EQ(f3.groups.size(), 1u);
  EXPECT_EQ(f3.groups[0].rows, 1200000u);
  EXPECT_EQ(f3.total, 1200000u);

  RawFile f4 = parse_raw(write_blocks(dir.file("four.srvn"), blocks, {"n"}, {ColumnType::int64()}));
  ASSERT_EQ(f4.groups.size(), 2u);
  EXPECT_EQ(f4.groups[0].rows, 1200000u);
  EXPECT_EQ(f4.groups[1].rows, 400000u);
  EXPECT_EQ(f4.total, 1600000u);
  // The second group's data are the last block's values, unchanged.
  const std::string& d = f4.groups[1].chunks[0].data;
  ASSERT_EQ(d.size(), 400000u * 8);
  EXPECT_EQ(get_le(d, 0, 8), 1200000u);
  EXPECT_EQ(get_le(d, d.size() - 8, 8), 1599999u);
}

// A group compressed alone has its large streams cut into jobs; a group of
// several blocks is streamed piece by piece, of one block at once. Either way
// every stream stays one frame of declared size holding exactly the values.
TEST(SrvnWriter, LargeAndSmallStreamsAreOneFrameEachWhateverTheGroup) {
  TempDir dir;
  auto texts_of = [](uint64_t rows, uint64_t start) {
    std::vector<std::string> t(rows);
    for (uint64_t i = 0; i < rows; ++i) t[i] = "text-" + std::to_string(start + i);
    return t;
  };
  auto block_of = [&](uint64_t rows, uint64_t start) {
    std::vector<int64_t> v(rows);
    std::iota(v.begin(), v.end(), static_cast<int64_t>(start));
    std::vector<Column> cols;
    cols.push_back(make_i64_column(v));
    cols.push_back(make_text_column(texts_of(rows, start)));
    return make_block({"n", "s"}, std::move(cols));
  };
  struct Case {
    const char* what;
    std::vector<uint64_t> blocks;  // rows of each block
  };
  // 600,000 rows: 4.8 MB of numbers and 6.6 MB of text, past the size from
  // which streams are cut into jobs.
  const Case cases[] = {{"one large block", {600000}},
                        {"several blocks in one group", {200000, 250000, 150000}},
                        {"two groups", {600000, 500000, 100000}},
                        {"a small group", {1000}}};
  for (const Case& c : cases) {
    std::vector<Block> blocks;
    uint64_t rows = 0;
    for (uint64_t n : c.blocks) {
      blocks.push_back(block_of(n, rows));
      rows += n;
    }
    RawFile f = parse_raw(
        write_blocks(dir.file("lone.srvn"), blocks, {"n", "s"}, {ColumnType::int64(), ColumnType::utf8()}));
    ASSERT_EQ(f.total, rows) << c.what;
    uint64_t row = 0;
    for (const RawGroup& g : f.groups) {
      ASSERT_EQ(g.chunks.size(), 2u) << c.what;
      const std::string& d = g.chunks[0].data;
      ASSERT_EQ(d.size(), g.rows * 8) << c.what;
      for (uint64_t i = 0; i < g.rows; i += 99991) ASSERT_EQ(get_le(d, i * 8, 8), row + i) << c.what;
      const std::vector<std::string> want = texts_of(g.rows, row);
      std::string joined;
      std::vector<uint32_t> offsets{0};
      for (const auto& t : want) {
        joined += t;
        offsets.push_back(static_cast<uint32_t>(joined.size()));
      }
      EXPECT_TRUE(g.chunks[1].data == joined) << c.what;
      EXPECT_TRUE(g.chunks[1].offsets == raw_of(offsets)) << c.what;
      row += g.rows;
    }
    EXPECT_EQ(row, rows) << c.what;
  }
}

TEST(SrvnWriter, EmptyBlocksLeaveAFooterOnlyFile) {
  TempDir dir;
  std::string none = write_blocks(dir.file("none.srvn"), {}, {}, {});
  EXPECT_EQ(none.size(), 16u);
  EXPECT_EQ(none.substr(0, 4), "SNR0");

  std::string zero = write_blocks(dir.file("zero.srvn"), {i64_block(0), i64_block(0)}, {"n"}, {ColumnType::int64()});
  RawFile f = parse_raw(zero);
  EXPECT_TRUE(f.groups.empty());
  EXPECT_EQ(f.total, 0u);
  EXPECT_EQ(f.columns, (std::vector<std::pair<std::string, uint8_t>>{{"n", 0}}));
}

TEST(SrvnWriter, TextOffsetsContinueAcrossBlocksAndDecimalKeepsItsCode) {
  TempDir dir;
  auto block = [] {
    std::vector<Column> cols;
    Column s(ColumnType::utf8());
    append_bytes(s.data, "abc");
    s.offsets.emplace(Buffer<uint32_t>{0, 1, 3});
    s.len = 2;
    cols.push_back(std::move(s));
    int64_t dec[] = {150, -1};
    cols.push_back(make_i64_column(dec, ColumnType::decimal(2)));
    return make_block({"s", "d"}, std::move(cols));
  };
  RawFile f = parse_raw(write_blocks(dir.file("t.srvn"), {block(), block()}, {"s", "d"},
                                     {ColumnType::utf8(), ColumnType::decimal(2)}));
  ASSERT_EQ(f.groups.size(), 1u);
  const RawGroup& g = f.groups[0];
  EXPECT_EQ(g.rows, 4u);
  EXPECT_EQ(g.chunks[0].position, 0);
  EXPECT_EQ(g.chunks[0].code, 3);
  EXPECT_EQ(g.chunks[0].data, "abcabc");
  ASSERT_TRUE(g.chunks[0].offsets);
  EXPECT_EQ(*g.chunks[0].offsets, raw_of(std::vector<uint32_t>{0, 1, 3, 4, 6}));
  EXPECT_EQ(g.chunks[1].position, 1);
  EXPECT_EQ(g.chunks[1].code, 0x82);
  EXPECT_FALSE(g.chunks[1].offsets);
  EXPECT_EQ(g.chunks[1].data, raw_of(std::vector<int64_t>{150, -1, 150, -1}));
  EXPECT_EQ(f.columns[1], (std::pair<std::string, uint8_t>{"d", 0x82}));
}

TEST(SrvnWriter, NullSlotsAreWrittenAsTheyAreBesideTheirMarks) {
  TempDir dir;
  int64_t v[] = {0, 9};
  std::vector<Column> cols;
  cols.push_back(make_i64_column(v));
  cols[0].validity.emplace(ByteBuffer{0, 1});
  RawFile f = parse_raw(write_blocks(dir.file("n.srvn"), {make_block({"x"}, std::move(cols))}, {"x"},
                                     {ColumnType::int64()}));
  EXPECT_EQ(f.groups[0].chunks[0].data, raw_of(std::vector<int64_t>{0, 9}));
  EXPECT_EQ(f.groups[0].chunks[0].validity, std::string("\0\1", 2));
}

TEST(SrvnWriter, FooterCutsLongNamesAtCharacterBoundaries) {
  std::string ascii(70000, 'a');
  // "xy" then two-byte characters: byte 65,535 falls inside a character.
  std::string wide = "xy";
  while (wide.size() < 70000) wide += "\xC3\xA9";
  ByteBuffer b = encode_srvn_footer({ascii, wide}, {ColumnType::int64(), ColumnType::utf8()}, 5);
  std::string s(reinterpret_cast<const char*>(b.data()), b.size());
  EXPECT_EQ(get_le(s, 4, 8), 5u);
  EXPECT_EQ(get_le(s, 12, 4), 2u);
  EXPECT_EQ(get_le(s, 16, 2), 65535u);
  std::size_t second = 16 + 2 + 65535 + 1;
  EXPECT_EQ(get_le(s, second, 2), 65534u);  // the cut keeps whole characters
  EXPECT_EQ(s.size(), second + 2 + 65534 + 1);
}

TEST(SrvnWriter, CompressionPoolSizeFollowsTheThreadCount) {
  const std::vector<std::pair<uint64_t, std::size_t>> cases = {
      {0, 1}, {1, 1}, {2, 1}, {3, 1}, {5, 3}, {6, 3}, {8, 5}, {9, 6}, {10, 6}, {14, 10},
      {15, 10}, {20, 15}, {21, 13}, {30, 22}, {31, 21}, {45, 35}, {46, 26}, {70, 50}, {71, 48}, {100, 67}};
  for (auto [threads, size] : cases) EXPECT_EQ(compression_pool_size(threads), size) << threads;
}

TEST(SrvnWriter, CompressionPoolThreadsAreNamed) {
  std::vector<std::string> names(8);
  compression_pool().run_all(names.size(), [&](std::size_t i) {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    names[i] = buf;
  });
  for (const auto& n : names) EXPECT_EQ(n.rfind("CompPool-", 0), 0u) << n;
}

TEST(SrvnWriter, FailedThreadIsReportedToTheCaller) {
  // A device that takes no bytes: the file opens, every write fails.
  const std::string bad = "/dev/full";
  if (!std::filesystem::exists(bad)) GTEST_SKIP() << "no /dev/full";
  {
    auto w = create_srvn_writer(bad, {"n"}, {ColumnType::int64()});
    ASSERT_TRUE(w.ok());
    auto st = finish_srvn_writer(**w);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().find("No space left on device"), std::string::npos) << st.error();
  }
  {
    auto w = create_srvn_writer(bad, {"n"}, {ColumnType::int64()});
    ASSERT_TRUE(w.ok());
    Block big = i64_block(1000000);
    Status st;
    for (int i = 0; i < 200 && st.ok(); ++i) st = write_srvn_block(**w, big);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "Background writer thread disconnected unexpected");
  }
}

TEST(SrvnWriter, BlocksThatDoNotFitTheSchemaAreRejected) {
  TempDir dir;
  auto w = create_srvn_writer(dir.file("x.srvn"), {"a", "b"}, {ColumnType::int64(), ColumnType::utf8()});
  ASSERT_TRUE(w.ok());
  auto st = write_srvn_block(**w, i64_block(3));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Block has 1 columns, the file has 2");
  std::vector<Column> cols;
  int64_t v[] = {1, 2};
  cols.push_back(make_i64_column(v));
  cols.push_back(make_i64_column(v));  // not text
  st = write_srvn_block(**w, make_block({"a", "b"}, std::move(cols)));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Column 1 of the block does not hold 2 rows of Utf8");
}

TEST(SrvnWriter, ReleasedWriterLeavesNoFooter) {
  TempDir dir;
  std::string path = dir.file("aborted.srvn");
  {
    auto w = create_srvn_writer(path, {"n"}, {ColumnType::int64()});
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(write_srvn_block(**w, i64_block(1000000)).ok());  // one batch sent
    ASSERT_TRUE(write_srvn_block(**w, i64_block(10)).ok());       // pending, discarded
  }  // released unfinished; the thread has been joined
  ASSERT_TRUE(std::filesystem::exists(path));
  auto f = open_srvn_file(path);
  EXPECT_FALSE(f.ok());
}

TEST(SrvnWriter, PathThatCannotBeCreatedFailsWhenTheWriterIsCreated) {
  TempDir dir;
  auto w = create_srvn_writer(dir.file("missing/x.srvn"), {"n"}, {ColumnType::int64()});
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error(), "No such file or directory (os error 2)");
}
