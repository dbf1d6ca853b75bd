#include <pthread.h>

#include <filesystem>
#include <numeric>
#include <thread>
#include <chrono>

#include "engine/frame/schema.h"
#include "engine/formats/srvn/reader.h"
#include "engine/formats/srvn/compression_pool.h"
#include "engine/formats/srvn/frame_writer.h"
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

// An Int64 column n and a Utf8 column s whose every 7th row is NULL:
// 8.8 MB of numbers, 9 MB of text and 4.8 MB of offsets for 600,000 rows.
Block numbers_and_texts_block(uint64_t rows, uint64_t start) {
  std::vector<int64_t> v(rows);
  std::vector<std::string> t(rows);
  for (uint64_t i = 0; i < rows; ++i) {
    v[i] = static_cast<int64_t>((start + i) * 2654435761u % 1000003);
    t[i] = "row-" + std::to_string(start + i) + "-" + std::to_string((start + i) % 97);
  }
  std::vector<Column> cols;
  cols.push_back(make_i64_column(v));
  cols.push_back(make_text_column(t));
  ByteBuffer marks(rows, 1);
  for (uint64_t i = 0; i < rows; i += 7) marks[i] = 0;
  cols[1].validity.emplace(std::move(marks));
  return make_block({"n", "s"}, std::move(cols));
}

Frame frame_of_blocks(std::vector<Block> blocks) {
  auto f = frame_from_block(std::move(blocks[0]));
  EXPECT_TRUE(f.ok());
  for (std::size_t i = 1; i < blocks.size(); ++i) {
    f->total_rows += blocks[i].rows;
    f->blocks.push_back(std::move(blocks[i]));
  }
  return std::move(f).value();
}

// The compressed streams of every chunk of a file of an Int64 column and a
// text column, as stored: per group, per column, its streams in file order.
std::vector<std::vector<std::vector<std::string>>> stored_streams(const std::string& file) {
  std::vector<std::vector<std::vector<std::string>>> groups;
  std::size_t p = 0;
  while (file.compare(p, 3, "RG0") == 0) {
    const uint64_t cols = get_le(file, p + 11, 4);
    p += 15;
    auto& g = groups.emplace_back();
    for (uint64_t c = 0; c < cols; ++c) {
      const uint8_t code = static_cast<uint8_t>(file[p + 2]);
      p += 3;
      const int n = 1 + (c == 1 ? 1 : 0) + ((code & kChunkHasValidity) ? 1 : 0);
      auto& streams = g.emplace_back();
      for (int k = 0; k < n; ++k) {
        const uint64_t len = get_le(file, p, 8);
        streams.push_back(file.substr(p + 8, len));
        p += 8 + len;
      }
    }
  }
  return groups;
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

// The multi-threaded compressors are kept and reused from one stream to the
// next (between files, schemas of another width and released writers): a
// file written again is the same bytes, and its streams hold the values,
// the NULL marks and the offsets of their own columns.
TEST(SrvnWriter, ReusedCompressorsWriteTheSameBytes) {
  TempDir dir;
  const std::vector<std::string> names{"n", "s"};
  const std::vector<ColumnType> types{ColumnType::int64(), ColumnType::utf8()};
  const Block block = numbers_and_texts_block(600000, 0);
  const std::string first = write_blocks(dir.file("first.srvn"), {block}, names, types);
  {
    // A wider schema (fewer jobs per stream), then a writer released
    // while its group is being compressed.
    std::vector<int64_t> v(600000, 5);
    std::vector<Column> cols;
    for (int i = 0; i < 3; ++i) cols.push_back(make_i64_column(v));
    Block wide = make_block({"a", "b", "c"}, std::move(cols));
    write_blocks(dir.file("wide.srvn"), {wide}, {"a", "b", "c"}, std::vector<ColumnType>(3, ColumnType::int64()));
    auto w = create_srvn_writer(dir.file("released.srvn"), names, types);
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(write_srvn_block(**w, numbers_and_texts_block(1000000, 7)).ok());
  }
  const std::string again = write_blocks(dir.file("again.srvn"), {block}, names, types);
  EXPECT_TRUE(first == again) << "sizes " << first.size() << " and " << again.size();

  RawFile f = parse_raw(again);
  ASSERT_EQ(f.groups.size(), 1u);
  const RawGroup& g = f.groups[0];
  ASSERT_EQ(g.chunks.size(), 2u);
  EXPECT_TRUE(g.chunks[0].data == std::string(reinterpret_cast<const char*>(block.columns[0].data.data()),
                                              block.columns[0].data.size()));
  EXPECT_FALSE(g.chunks[0].validity);
  ASSERT_TRUE(g.chunks[1].validity);
  EXPECT_TRUE(*g.chunks[1].validity == std::string(reinterpret_cast<const char*>(block.columns[1].validity->data()),
                                                   block.columns[1].validity->size()));
  EXPECT_TRUE(g.chunks[1].offsets == raw_of(offsets_of(block.columns[1])));
  EXPECT_TRUE(g.chunks[1].data == std::string(reinterpret_cast<const char*>(block.columns[1].data.data()),
                                              block.columns[1].data.size()));
}

// A whole frame announces its rows: only a frame that is one group has its
// large streams cut into jobs; in a frame of several groups every stream is
// the plain frame compress_column gives, whatever the timing of the writer
// thread.
TEST(SrvnWriter, OnlyAFrameOfOneGroupIsCutIntoJobs) {
  TempDir dir;
  struct Case {
    const char* what;
    std::vector<uint64_t> blocks;  // rows of each block
    bool jobs;
  };
  const Case cases[] = {{"one group", {300000, 300000}, true}, {"two groups", {600000, 600000, 100000}, false}};
  for (const Case& c : cases) {
    std::vector<Block> blocks;
    uint64_t rows = 0;
    for (uint64_t n : c.blocks) {
      blocks.push_back(numbers_and_texts_block(n, rows));
      rows += n;
    }
    const Frame frame = frame_of_blocks(std::move(blocks));
    const std::string path = dir.file("frame.srvn");
    for (int round = 0; round < 2; ++round) {
      ASSERT_TRUE(write_frame_srvn(frame, path).ok()) << c.what;
      const auto groups = stored_streams(read_file(path));
      // The groups as the writer cuts them: blocks up to a million rows.
      std::vector<std::vector<const Block*>> want(1);
      uint64_t group_rows = 0;
      for (const Block& b : frame.blocks) {
        if (group_rows >= kRowGroupRows) {
          want.emplace_back();
          group_rows = 0;
        }
        want.back().push_back(&b);
        group_rows += b.rows;
      }
      ASSERT_EQ(groups.size(), want.size()) << c.what;
      for (std::size_t k = 0; k < want.size(); ++k) {
        auto plain_n = compress_column(want[k], 0, ColumnType::int64());
        auto plain_s = compress_column(want[k], 1, ColumnType::utf8());
        ASSERT_TRUE(plain_n.ok() && plain_s.ok());
        const auto as_text = [](const ByteBuffer& b) {
          return std::string(reinterpret_cast<const char*>(b.data()), b.size());
        };
        ASSERT_EQ(groups[k][0].size(), 1u);
        ASSERT_EQ(groups[k][1].size(), 3u);
        // The validity stream (under 2 MiB) is never cut into jobs.
        EXPECT_TRUE(groups[k][1][0] == as_text(*plain_s->validity)) << c.what;
        EXPECT_EQ(groups[k][0][0] != as_text(plain_n->data), c.jobs) << c.what << " group " << k;
        // (Offsets, rising by a few bytes, may come out alike either way.)
        if (!c.jobs) {
          EXPECT_TRUE(groups[k][1][1] == as_text(*plain_s->offsets)) << c.what << " group " << k;
        }
        EXPECT_EQ(groups[k][1][2] != as_text(plain_s->data), c.jobs) << c.what << " group " << k;
      }
    }
  }
}

// A caller that says more rows follow gets its first group compressed
// alone (cut into jobs) and the others not, whether its batches come at once
// or each after the writer has run dry: the same file either way.
TEST(SrvnWriter, MoreFollowingGroupsDoNotDependOnThePace) {
  TempDir dir;
  std::vector<Block> blocks;
  for (uint64_t k = 0; k < 4; ++k) blocks.push_back(numbers_and_texts_block(300000, k * 300000));
  std::string files[2];
  for (int paced = 0; paced < 2; ++paced) {
    const std::string path = dir.file(paced ? "paced.srvn" : "at_once.srvn");
    auto w = create_srvn_writer(path, {"n", "s"}, {ColumnType::int64(), ColumnType::utf8()});
    ASSERT_TRUE(w.ok());
    (*w)->row_group_rows = 300000;  // a group per block
    (*w)->more_follows = true;
    for (const Block& b : blocks) {
      ASSERT_TRUE(write_srvn_block_borrowed(**w, b).ok());
      if (paced) std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    (*w)->more_follows = false;
    ASSERT_TRUE(finish_srvn_writer(**w).ok());
    files[paced] = read_file(path);
    const auto groups = stored_streams(files[paced]);
    ASSERT_EQ(groups.size(), blocks.size());
    for (std::size_t k = 0; k < groups.size(); ++k) {
      auto plain = compress_column({&blocks[k]}, 0, ColumnType::int64());
      ASSERT_TRUE(plain.ok());
      const std::string plain_text(reinterpret_cast<const char*>(plain->data.data()), plain->data.size());
      EXPECT_EQ(groups[k][0][0] != plain_text, k == 0) << (paced ? "paced" : "at once") << ", group " << k;
    }
  }
  EXPECT_TRUE(files[0] == files[1]);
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
