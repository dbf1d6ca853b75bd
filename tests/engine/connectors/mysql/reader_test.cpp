// The MySQL reader against the real MariaDB server: what binary columns read
// as, and the line that says so; a result of several blocks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connectors/mysql/mysql_test_util.h"
#include "engine/connectors/mysql/scan.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::test;

TEST(MysqlReader, BinaryColumnsAreRepairedTextWithALineEach) {
  SV_REQUIRE_MYSQL();
  // Binary, BIT and BLOB columns are text columns: bytes that are not
  // UTF-8 are replaced (one U+FFFD per invalid sequence), and each column
  // with such values gets a line naming it. Valid bytes read unchanged.
  const std::string t = mysql_table("binary");
  mysql_run("DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t +
            " (id INT, b4 BINARY(4), vb VARBINARY(8), bl BLOB, bt BIT(8), txt VARCHAR(10)); INSERT INTO " + t +
            " VALUES (1, X'00FF10C3', X'DEADBEEF', X'89504E470D0A1A0A', b'11111111', 'plain'), "
            "(2, 'abcd', 'ok', 'text', b'01000001', 'x')");
  Result<Frame> got = make_error(ErrorKind::Internal, "not run");
  const std::string printed = stderr_of(
      [&] { got = mysql::mysql_query_to_frame(mysql_test_url(), "SELECT b4, vb, bl, bt, txt FROM " + t + " ORDER BY id"); });
  mysql_run("DROP TABLE " + t);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(printed,
            "[SorvaN MySQL] column 'b4': 1 values were not valid UTF-8 and were repaired (U+FFFD)\n"
            "[SorvaN MySQL] column 'vb': 1 values were not valid UTF-8 and were repaired (U+FFFD)\n"
            "[SorvaN MySQL] column 'bl': 1 values were not valid UTF-8 and were repaired (U+FFFD)\n"
            "[SorvaN MySQL] column 'bt': 1 values were not valid UTF-8 and were repaired (U+FFFD)\n");
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<std::vector<std::string>> want = {
      {std::string("\x00", 1) + fffd + "\x10" + fffd, "abcd"},
      {"\xDE\xAD" + fffd + fffd, "ok"},  // DE AD is U+07AD
      {fffd + "PNG\r\n\x1A\n", "text"},
      {fffd, "A"},
      {"plain", "x"},
  };
  ASSERT_EQ(got->total_rows, 2u);
  for (std::size_t c = 0; c < want.size(); ++c) {
    SCOPED_TRACE(got->schema->column_names[c]);
    EXPECT_EQ(got->schema->column_types[c].tag, TypeTag::Utf8);
    const Column& col = first_block_column(*got, c);
    for (std::size_t r = 0; r < 2; ++r) EXPECT_EQ(col.text(r), want[c][r]) << r;
  }
}

TEST(MysqlReader, ALargeResultReadsWholeAsSeveralBlocks) {
  SV_REQUIRE_MYSQL();
  // 40,000 rows against a 2 MiB budget: several blocks, every row in order
  // across their bounds, NULLs where the server sent them.
  constexpr int64_t kRows = 40000;
  Result<Frame> got = mysql::mysql_query_to_frame(
      mysql_test_url(),
      "SELECT seq, IF(seq % 1000 = 0, NULL, CONCAT('v', seq)) AS t FROM seq_1_to_" + std::to_string(kRows),
      ResultBudget(2 << 20));
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_EQ(got->total_rows, static_cast<uint64_t>(kRows));
  EXPECT_GT(got->blocks.size(), 2u);
  int64_t seq = 1;
  for (const Block& b : got->blocks) {
    const Column &n = b.columns.at(0), &t = b.columns.at(1);
    for (uint64_t k = 0; k < b.rows; ++k, ++seq) {
      ASSERT_EQ(n.value_at<int64_t>(k), seq);
      ASSERT_EQ(t.is_valid(k), seq % 1000 != 0) << seq;
      if (seq % 1000 != 0) {
        ASSERT_EQ(t.text(k), "v" + std::to_string(seq));
      }
    }
  }
  EXPECT_EQ(seq, kRows + 1);
}
