#include <filesystem>

#include "engine/formats/srvn/frame_writer.h"
#include "engine/formats/srvn/reader.h"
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
  ASSERT_FALSE(write_frame_srvn(f, path).has_value());
  const std::string golden = read_file(std::string(SORVAN_TEST_DATA_DIR) + "/srvn_no_nulls.srvn");
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(read_file(path), golden);
}
