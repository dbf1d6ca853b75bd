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

// A column's rows as text, NULL as "null" (values as the test reads them).
std::vector<std::string> rows_of(const Column& c) {
  std::vector<std::string> out;
  for (uint64_t i = 0; i < c.len; ++i) {
    if (!c.is_valid(i)) {
      out.push_back("null");
      continue;
    }
    if (c.dtype.is_variable()) out.emplace_back(c.text(i));
    else if (c.dtype == ColumnType::float64()) out.push_back(std::to_string(c.value_at<double>(i)));
    else if (c.dtype.is_boolean()) out.push_back(c.data[i] ? "true" : "false");
    else out.push_back(std::to_string(c.value_at<int64_t>(i)));
  }
  return out;
}

TEST(IpcPeer, WeDecodeApacheArrowStreamsOfOurTypes) {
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
  EXPECT_EQ(c[6].dtype, ColumnType::int64());
  EXPECT_EQ(rows_of(c[6]), (std::vector<std::string>{"1", "null", "3"}));
  EXPECT_EQ(c[7].dtype, ColumnType::timestamp());
  EXPECT_EQ(rows_of(c[7]), (std::vector<std::string>{"1000", "null", "3000"}));
  EXPECT_EQ(c[8].dtype, ColumnType::utf8());
  EXPECT_EQ(rows_of(c[8]), (std::vector<std::string>{"x", "y", "x"}));
  for (const Column& col : c) EXPECT_TRUE(col.check().ok());
}

// Every other Arrow type a column type holds, each with a NULL row: the
// values widened without loss (nanoseconds rounded toward the past).
TEST(IpcPeer, WeDecodeEveryTypeAColumnHoldsWithItsNulls) {
  if (auto why = peer_missing(); !why.empty()) GTEST_SKIP() << why;
  test::TempDir dir;
  auto f = ipc_bytes_to_frame(peer_writes("types", dir));
  ASSERT_TRUE(f.ok()) << f.error();
  ASSERT_EQ(f->blocks.size(), 1u);
  const Block& b = f->blocks[0];
  struct Want {
    const char* name;
    ColumnType type;
    std::vector<std::string> rows;
  };
  const Want wants[] = {
      {"i8", ColumnType::int64(), {"-5", "null", "7"}},
      {"i16", ColumnType::int64(), {"-300", "null", "300"}},
      {"i32", ColumnType::int64(), {"5", "null", "7"}},
      {"u8", ColumnType::int64(), {"255", "null", "0"}},
      {"u16", ColumnType::int64(), {"65535", "null", "1"}},
      {"u32", ColumnType::int64(), {"4294967295", "null", "2"}},
      {"u64", ColumnType::int64(), {"9223372036854775807", "null", "3"}},
      {"f16", ColumnType::float64(), {"1.500000", "null", "-2.000000"}},
      {"f32", ColumnType::float64(), {"0.250000", "null", "-10000000000.000000"}},
      {"d64", ColumnType::date(), {"1", "null", "-1"}},
      {"ts_s", ColumnType::timestamp(), {"1000000", "null", "-1000000"}},
      {"ts_ms", ColumnType::timestamp(), {"1000000", "null", "2000000"}},
      {"ts_ns", ColumnType::timestamp(), {"1", "null", "-2"}},
      {"large", ColumnType::utf8(), {"x", "null", "yz"}},
      {"dict", ColumnType::utf8(), {"a", "null", "a"}},
  };
  ASSERT_EQ(b.columns.size(), std::size(wants));
  for (std::size_t i = 0; i < b.columns.size(); ++i) {
    EXPECT_EQ(b.column_names[i], wants[i].name);
    EXPECT_EQ(b.columns[i].dtype, wants[i].type) << wants[i].name;
    EXPECT_EQ(rows_of(b.columns[i]), wants[i].rows) << wants[i].name;
    EXPECT_TRUE(b.columns[i].check().ok()) << wants[i].name;
  }
  // Our own encoding of what came out reads back the same.
  auto again = frame_to_ipc_bytes(*f);
  ASSERT_TRUE(again.ok());
  auto back = ipc_bytes_to_frame(*again);
  ASSERT_TRUE(back.ok()) << back.error();
  for (std::size_t i = 0; i < b.columns.size(); ++i)
    EXPECT_EQ(rows_of(back->blocks[0].columns[i]), wants[i].rows) << wants[i].name;
}

// One dictionary followed over three batches: a NULL value inside it, a
// delta that adds a value, a replacement.
TEST(IpcPeer, DictionaryDeltasAndReplacementsAreFollowed) {
  if (auto why = peer_missing(); !why.empty()) GTEST_SKIP() << why;
  test::TempDir dir;
  auto f = ipc_bytes_to_frame(peer_writes("dictionaries", dir));
  ASSERT_TRUE(f.ok()) << f.error();
  ASSERT_EQ(f->blocks.size(), 3u);
  EXPECT_EQ(rows_of(f->blocks[0].columns[0]), (std::vector<std::string>{"a", "b", "null", "null"}));
  EXPECT_EQ(rows_of(f->blocks[1].columns[0]), (std::vector<std::string>{"c", "a"}));
  EXPECT_EQ(rows_of(f->blocks[2].columns[0]), (std::vector<std::string>{"z"}));
  EXPECT_FALSE(f->blocks[2].columns[0].validity);
}

// A type no column holds, or a value the column type cannot hold: one line.
TEST(IpcPeer, WhatNoColumnHoldsIsRefusedWithALine) {
  if (auto why = peer_missing(); !why.empty()) GTEST_SKIP() << why;
  test::TempDir dir;
  const std::pair<const char*, const char*> cases[] = {
      {"null_column", "IPC reader: column 'n' has the Arrow type Null, which no column type holds"},
      {"binary_column", "IPC reader: column 'b' has the Arrow type Binary, which no column type holds"},
      {"struct_column", "IPC reader: column 'st' has the Arrow type Struct, which no column type holds"},
      {"uint64_too_big", "IPC read batch: column 'u': UInt64 value 9223372036854775808 in row 2 does not fit Int64"},
      {"date64_part_day", "IPC read batch: column 'd': Date64 value 86400001 in row 2 is not a whole day"},
  };
  for (const auto& [which, line] : cases) {
    auto f = ipc_bytes_to_frame(peer_writes(which, dir));
    ASSERT_FALSE(f.ok()) << which;
    EXPECT_EQ(f.error(), line) << which;
  }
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
                                     ColumnType::int64(), ColumnType::timestamp(), ColumnType::utf8()}));
}

}  // namespace
}  // namespace sorvan
