// The Arrow IPC codec against an independent implementation: apache-arrow
// (tests/peers/arrow) reads the streams we write and writes streams we decode.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "engine/formats/arrow/ipc_stream.h"
#include "test_util.h"

namespace sorvan {
using test::validity_of;
using test::with_validity;
namespace {

std::string peer_dir() { return SORVAN_SOURCE_DIR "/tests/peers/arrow"; }

// Empty when node and the package are there, else why not.
std::string peer_missing() {
  if (!std::filesystem::exists(std::filesystem::path(peer_dir()) / "node_modules" / "apache-arrow"))
    return "apache-arrow peer missing: run scripts/setup.sh (npm ci in tests/peers/arrow)";
  if (std::system("node --version > /dev/null 2>&1") != 0) return "node is not installed";
  return {};
}

std::string run(const std::string& cmd, int& status) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) {
    status = -1;
    return out;
  }
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = ::pclose(p);
  status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

std::string peer_reads(const std::vector<uint8_t>& bytes, const test::TempDir& dir) {
  const std::string path = dir.file("ours.arrows");
  test::write_file(path, std::string(bytes.begin(), bytes.end()));
  int status = 0;
  std::string out = run("node " + peer_dir() + "/check.mjs '" + path + "' 2>&1", status);
  EXPECT_EQ(status, 0) << out;
  return out;
}

TEST(IpcPeer, ApacheArrowReadsOurTypesValuesAndNullCounts) {
  if (auto why = peer_missing(); !why.empty()) GTEST_SKIP() << why;
  std::vector<Column> cols = test::plain_type_columns(
      {1, 0, -3}, {std::nan(""), 0.0, 2.5}, {1, 0, 1}, {"a", "", "ü€𝄞"}, {-1, 0, 19000}, {-5, 0, 1700000000000001},
      {"{\"k\":1}", "", "[]"});
  cols[0] = with_validity(std::move(cols[0]), {1, 0, 1});
  cols[1] = with_validity(std::move(cols[1]), {1, 0, 1});
  cols[2] = with_validity(std::move(cols[2]), {0, 1, 1});
  cols[3] = with_validity(std::move(cols[3]), {1, 1, 0});
  cols[4] = with_validity(std::move(cols[4]), {1, 0, 1});
  cols[5] = with_validity(std::move(cols[5]), {0, 1, 1});
  Column dec = make_i64_column(std::vector<int64_t>{12345, -50, 7}, ColumnType::decimal(2));
  cols.push_back(with_validity(std::move(dec), {1, 1, 0}));
  Frame f = empty_frame();
  ASSERT_TRUE(add_block(f, make_block({"i", "f", "b", "s", "d", "ts", "js", "dec"}, std::move(cols))).ok());
  // A second block: one batch per block.
  std::vector<Column> more = test::plain_type_columns({9}, {1.5}, {0}, {"z"}, {1}, {2}, {"3"});
  more.push_back(make_i64_column(std::vector<int64_t>{100}, ColumnType::decimal(2)));
  ASSERT_TRUE(add_block(f, make_block({"i", "f", "b", "s", "d", "ts", "js", "dec"}, std::move(more))).ok());

  auto bytes = frame_to_ipc_bytes(f);
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  test::TempDir dir;
  EXPECT_EQ(peer_reads(*bytes, dir),
            "rows=4 batches=2 fields=8\n"
            "i: Int64 nullable=true nulls=1 [\"1\",null,\"-3\",\"9\"]\n"
            "f: Float64 nullable=true nulls=1 [\"NaN\",null,2.5,1.5]\n"
            "b: Bool nullable=true nulls=1 [null,false,true,false]\n"
            "s: Utf8 nullable=true nulls=1 [\"a\",\"\",null,\"z\"]\n"
            "d: Date32<DAY> nullable=true nulls=1 [-1,null,19000,1]\n"
            "ts: Timestamp<MICROSECOND> nullable=true nulls=1 [null,\"0\",\"1700000000000001\",\"2\"]\n"
            "js: Utf8 nullable=true nulls=0 [\"{\\\"k\\\":1}\",\"\",\"[]\",\"3\"]\n"
            "dec: Float64 nullable=true nulls=1 [123.45,-0.5,null,1]\n");
}

TEST(IpcPeer, ApacheArrowReadsEmptyFramesAndEmptyBlocks) {
  if (auto why = peer_missing(); !why.empty()) GTEST_SKIP() << why;
  test::TempDir dir;
  auto none = frame_to_ipc_bytes(empty_frame());
  ASSERT_TRUE(none.ok());
  // (apache-arrow shows a table without batches as one empty batch)
  EXPECT_EQ(peer_reads(*none, dir), "rows=0 batches=1 fields=0\n");

  Frame f = empty_frame();
  ASSERT_TRUE(add_block(f, make_block({"x", "s"}, {make_i64_column(std::vector<int64_t>{}), make_text_column({})})).ok());
  auto empty = frame_to_ipc_bytes(f);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(peer_reads(*empty, dir),
            "rows=0 batches=1 fields=2\n"
            "x: Int64 nullable=true nulls=0 []\n"
            "s: Utf8 nullable=true nulls=0 []\n");
}

std::vector<uint8_t> peer_writes(const std::string& which, const test::TempDir& dir) {
  const std::string path = dir.file(which + ".arrows");
  int status = 0;
  std::string out = run("node " + peer_dir() + "/make.mjs " + which + " '" + path + "' 2>&1", status);
  EXPECT_EQ(status, 0) << out;
  const std::string bytes = test::read_file(path);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

TEST(IpcPeer, WeDecodeApacheArrowStreamsOtherTypesAsEmptyText) {
  if (auto why = peer_missing(); !why.empty()) GTEST_SKIP() << why;
  test::TempDir dir;
  auto f = ipc_bytes_to_frame(peer_writes("mixed", dir));
  ASSERT_TRUE(f.ok()) << f.error();
  ASSERT_EQ(f->blocks.size(), 1u);
  const Block& b = f->blocks[0];
  EXPECT_EQ(b.column_names,
            (std::vector<std::string>{"i64", "f64", "flag", "text", "day", "us", "i32", "ms", "dict"}));
  const auto& c = b.columns;
  EXPECT_EQ(c[0].dtype, ColumnType::int64());
  EXPECT_EQ(validity_of(c[0]), (std::vector<uint8_t>{1, 0, 1}));
  EXPECT_EQ(c[0].value_at<int64_t>(2), -3);
  EXPECT_EQ(c[1].dtype, ColumnType::float64());
  EXPECT_TRUE(std::isnan(c[1].value_at<double>(0)));
  EXPECT_EQ(validity_of(c[1]), (std::vector<uint8_t>{1, 0, 1}));
  EXPECT_EQ(c[2].dtype, ColumnType::boolean());
  EXPECT_EQ(validity_of(c[2]), (std::vector<uint8_t>{0, 1, 1}));
  EXPECT_EQ(c[3].dtype, ColumnType::utf8());
  EXPECT_EQ(c[3].text(0), "a");
  EXPECT_EQ(validity_of(c[3]), (std::vector<uint8_t>{1, 1, 0}));
  EXPECT_EQ(c[4].dtype, ColumnType::date());
  EXPECT_EQ(c[4].value_at<int64_t>(0), -1);
  EXPECT_EQ(c[5].dtype, ColumnType::timestamp()) << "any time zone reads as a timestamp";
  EXPECT_EQ(c[5].value_at<int64_t>(2), 1700000000000001);
  EXPECT_EQ(validity_of(c[5]), (std::vector<uint8_t>{0, 1, 1}));
  for (std::size_t k : {6, 7, 8}) {
    EXPECT_EQ(c[k].dtype, ColumnType::utf8()) << b.column_names[k];
    EXPECT_EQ(test::text_values(c[k]), (std::vector<std::string>{"", "", ""})) << b.column_names[k];
    EXPECT_FALSE(c[k].validity) << b.column_names[k];
  }
  for (const Column& col : c) EXPECT_TRUE(col.check().ok());
}

TEST(IpcPeer, EmptyBatchesOfAPeerStreamAreSkipped) {
  if (auto why = peer_missing(); !why.empty()) GTEST_SKIP() << why;
  test::TempDir dir;
  auto f = ipc_bytes_to_frame(peer_writes("batches", dir));
  ASSERT_TRUE(f.ok()) << f.error();
  ASSERT_EQ(f->blocks.size(), 2u);
  EXPECT_EQ(f->total_rows, 3u);
  EXPECT_EQ(test::text_values(f->blocks[1].columns[1]), (std::vector<std::string>{"c"}));
  EXPECT_EQ(validity_of(f->blocks[0].columns[1]), (std::vector<uint8_t>{1, 0}));
}

// apache-arrow's schema message alone, ended as a stream: the columns of
// its schema, with no rows.
TEST(IpcPeer, APeerSchemaWithoutBatchesKeepsItsColumns) {
  if (auto why = peer_missing(); !why.empty()) GTEST_SKIP() << why;
  test::TempDir dir;
  const std::vector<uint8_t> stream = peer_writes("mixed", dir);
  ASSERT_GE(stream.size(), 8u);
  uint32_t marker = 0, meta = 0;
  std::memcpy(&marker, stream.data(), 4);
  std::memcpy(&meta, stream.data() + 4, 4);
  ASSERT_EQ(marker, 0xFFFFFFFFu);
  std::vector<uint8_t> alone(stream.begin(), stream.begin() + 8 + meta);
  for (uint8_t b : {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}) alone.push_back(b);
  auto f = ipc_bytes_to_frame(alone);
  ASSERT_TRUE(f.ok()) << f.error();
  EXPECT_EQ(f->total_rows, 0u);
  EXPECT_EQ(f->schema->column_names,
            (std::vector<std::string>{"i64", "f64", "flag", "text", "day", "us", "i32", "ms", "dict"}));
  EXPECT_EQ(f->schema->column_types,
            (std::vector<ColumnType>{ColumnType::int64(), ColumnType::float64(), ColumnType::boolean(),
                                     ColumnType::utf8(), ColumnType::date(), ColumnType::timestamp(),
                                     ColumnType::utf8(), ColumnType::utf8(), ColumnType::utf8()}));
}

}  // namespace
}  // namespace sorvan
