// The MySQL reader against the real MariaDB server: what binary columns read
// as, and the line that says so.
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
