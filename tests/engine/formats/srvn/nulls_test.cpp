// NULL marks in SRVN files: the layout of files without NULLs is unchanged,
// marks are stored per row group only where a group has a NULL, and broken
// or misplaced marks are refused.
#include <filesystem>

#include "engine/formats/srvn/frame_writer.h"
#include "engine/formats/srvn/reader.h"
#include "engine/formats/srvn/writer.h"
#include "sorvan.h"
#include "srvn_test_util.h"

using namespace sorvan;
using namespace sorvan::test;

namespace {

// One column of every type, no NULLs: the frame of tests/data/srvn_no_nulls.srvn.
Frame golden_frame() {
  std::vector<Column> cols;
  cols.push_back(make_i64_column(std::vector<int64_t>{1, -2, 3}));
  cols.push_back(make_f64_column(std::vector<double>{0.5, -1.25, 1e300}));
  cols.push_back(make_bool_column(std::vector<uint8_t>{1, 0, 1}));
  cols.push_back(make_text_column({"a", "", "\xC3\xA9t\xC3\xA9"}));
  cols.push_back(make_i64_column(std::vector<int64_t>{0, 19000, -1}, ColumnType::date()));
  cols.push_back(make_i64_column(std::vector<int64_t>{0, 1700000000123456, -1}, ColumnType::timestamp()));
  cols.push_back(make_text_column({"{\"k\":1}", "[]", "null"}, ColumnType::json()));
  cols.push_back(make_i64_column(std::vector<int64_t>{12345, -1, 0}, ColumnType::decimal(2)));
  return frame_of({"i", "f", "b", "s", "d", "t", "j", "m"}, std::move(cols));
}

}  // namespace

// Files without NULLs keep the layout they always had, byte for byte.
TEST(SrvnNulls, FileWithoutNullsMatchesTheGoldenFile) {
  TempDir dir;
  const std::string path = dir.file("no_nulls.srvn");
  Frame f = golden_frame();
  ASSERT_TRUE(write_frame_srvn(f, path).ok());
  const std::string golden = read_file(std::string(SORVAN_TEST_DATA_DIR) + "/srvn_no_nulls.srvn");
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(read_file(path), golden);
}

namespace {

std::vector<uint8_t> vec(const ByteBuffer& b) { return {b.begin(), b.end()}; }

}  // namespace

TEST(SrvnNulls, MarksAreStoredPerRowGroupOnlyWhereAGroupHasANull) {
  TempDir dir;
  const std::string path = dir.file("groups.srvn");
  auto w = create_srvn_writer(path, {"x"}, {ColumnType::int64()});
  ASSERT_TRUE(w.ok());
  (*w)->row_group_rows = 2;  // one group per block below
  std::vector<Block> blocks;
  for (int g = 0; g < 3; ++g) {
    std::vector<Column> cols;
    cols.push_back(make_i64_column(std::vector<int64_t>{g * 10, g * 10 + 1}));
    if (g == 1) cols[0].validity.emplace(ByteBuffer{1, 0});
    if (g == 2) cols[0].validity.emplace(ByteBuffer{1, 1});  // marks without a NULL
    blocks.push_back(make_block({"x"}, std::move(cols)));
  }
  for (const auto& b : blocks) ASSERT_TRUE(write_srvn_block(**w, b).ok());
  ASSERT_TRUE(finish_srvn_writer(**w).ok());
  RawFile raw = parse_raw(read_file(path));
  ASSERT_EQ(raw.groups.size(), 3u);
  EXPECT_FALSE(raw.groups[0].chunks[0].validity);
  EXPECT_EQ(raw.groups[1].chunks[0].validity, std::string("\1\0", 2));
  EXPECT_FALSE(raw.groups[2].chunks[0].validity);
  EXPECT_EQ(raw.columns[0].second, 0u);  // the footer code never carries the flag

  auto file = open_srvn_file(path);
  ASSERT_TRUE(file.ok()) << file.error();
  auto rows = read_srvn_rows(*file, UINT64_MAX);
  ASSERT_TRUE(rows.ok()) << rows.error();
  ASSERT_TRUE(rows->values[0].validity);
  EXPECT_EQ(vec(*rows->values[0].validity), (std::vector<uint8_t>{1, 1, 1, 0, 1, 1}));
  auto groups = index_srvn_groups(*file);
  ASSERT_TRUE(groups.ok());
  auto g1 = decode_srvn_group(*file, (*groups)[1]);
  ASSERT_TRUE(g1.ok()) << g1.error();
  EXPECT_EQ(vec(*(*g1)[0].validity), (std::vector<uint8_t>{1, 0}));
  auto g0 = decode_srvn_group(*file, (*groups)[0]);
  ASSERT_TRUE(g0.ok());
  EXPECT_FALSE((*g0)[0].validity);
}

// Hand-made files: broken or misplaced NULL marks are errors, never a crash
// or a silent misread.
TEST(SrvnNulls, MalformedMarksAreRefused) {
  TempDir dir;
  const std::string data = zstd(raw_of(std::vector<int64_t>{1, 2}));
  struct Case {
    const char* name;
    uint8_t footer_code;
    std::optional<std::string> marks;
    uint8_t chunk_code;
    const char* error_part;
  };
  const std::vector<Case> cases = {
      {"marks too short", 0, zstd(std::string("\1", 1)), 0, "NULL marks"},
      {"marks too long", 0, zstd(std::string("\1\1\1", 3)), 0, "NULL marks"},
      {"marks not zstd", 0, std::string("nope"), 0, "NULL marks"},
      {"empty marks", 0, std::string(), 0, "NULL marks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileBuilder fb;
    fb.group(2, 1);
    fb.chunk(0, c.chunk_code, std::nullopt, data, c.marks);
    fb.footer(2, {{"x", c.footer_code}});
    auto file = open_srvn_bytes(reinterpret_cast<const uint8_t*>(fb.bytes.data()), fb.bytes.size());
    ASSERT_TRUE(file.ok()) << file.error();
    auto rows = read_srvn_rows(*file, UINT64_MAX);
    ASSERT_FALSE(rows.ok());
    EXPECT_NE(rows.error().find(c.error_part), std::string::npos) << rows.error();
    EXPECT_FALSE(srvn_column_min(*file, "x").ok());
  }
  // A footer code that already has the flag bit (an old Decimal scale of 64
  // or more) never takes a chunk as flagged.
  FileBuilder fb;
  fb.group(2, 1);
  fb.chunk(0, 0xC0, std::nullopt, data);
  fb.footer(2, {{"x", 0xC0}});
  auto file = open_srvn_bytes(reinterpret_cast<const uint8_t*>(fb.bytes.data()), fb.bytes.size());
  ASSERT_TRUE(file.ok());
  auto rows = read_srvn_rows(*file, UINT64_MAX);
  ASSERT_TRUE(rows.ok()) << rows.error();
  EXPECT_FALSE(rows->values[0].validity);
  // A chunk code that is neither the footer's nor the footer's with the flag.
  FileBuilder wrong;
  wrong.group(2, 1);
  wrong.chunk(0, 0x41, std::nullopt, data);
  wrong.footer(2, {{"x", 0}});
  auto wf = open_srvn_bytes(reinterpret_cast<const uint8_t*>(wrong.bytes.data()), wrong.bytes.size());
  ASSERT_TRUE(wf.ok());
  EXPECT_FALSE(index_srvn_groups(*wf).ok());
}
