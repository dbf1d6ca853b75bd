// The packets of a reply to a text query: OK and end packets, column
// counts and definitions (both the plain form and MariaDB's with extended
// metadata), and row packets, each checked against the packet that holds it.
#include "engine/connectors/mysql/reply_packets.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "connectors/mysql/mysql_wire.h"

using namespace sorvan;
using namespace sorvan::mysql;

namespace {

using sorvan::test::mysqlpeer::le;
using sorvan::test::mysqlpeer::lstr;

// A definition's six names, then `extended` (written as given), then the
// fixed part with this type and flags.
std::string definition(const std::string& name, uint8_t type, uint16_t flags, const std::string& extended = "") {
  // 0x0C, character set, length, type, flags, decimals, two unused.
  const std::string fixed = "\x0C" + le(45, 2) + le(72, 4) + le(type, 1) + le(flags, 2) + le(0, 3);
  return lstr("def") + lstr("db") + lstr("t") + lstr("t") + lstr(name) + lstr("org") + extended + fixed;
}

}  // namespace

TEST(MysqlReplyPackets, ColumnDefinitions) {
  struct Case {
    const char* what;
    std::string packet;
    std::string name;
    unsigned type, flags;
    const char* error;
  };
  const std::string full = definition("col", 8, 32);
  std::string no_0c = full;
  no_0c[full.size() - 13] = '\x0B';
  const std::vector<Case> cases = {
      {"plain", full, "col", 8, 32, nullptr},
      {"an empty extended block", definition("a", 3, 0, std::string(1, '\0')), "a", 3, 0, nullptr},
      {"a json format", definition("j", 252, 144, std::string("\x06\x01\x04json", 7)), "j", 252, 144, nullptr},
      // As long as the fixed part: told apart by the length all the same.
      {"a 12-byte extended block", definition("x", 253, 0, "\x0C" + std::string(12, 'e')), "x", 253, 0, nullptr},
      {"an alias of 300 bytes", definition(std::string(300, 'n'), 5, 0), std::string(300, 'n'), 5, 0, nullptr},
      {"cut inside its names", full.substr(0, 12), "", 0, 0, "its definition ends inside its names"},
      {"a name longer than the packet", lstr("def") + "\x40" "ab", "", 0, 0, "its definition ends inside its names"},
      {"no fixed part", full.substr(0, full.size() - 13), "", 0, 0,
       "its definition has 0 bytes after its names where the fixed part takes 13"},
      {"a fixed part a byte short", full.substr(0, full.size() - 1), "", 0, 0,
       "its definition has 12 bytes after its names where the fixed part takes 13"},
      {"an extended block longer than its room", definition("a", 3, 0, "\x05" "ab"), "", 0, 0,
       "its definition has 16 bytes after its names where the fixed part takes 13"},
      {"a fixed part that is not 0x0C", no_0c, "", 0, 0, "its definition's fixed part is not 0x0C and twelve bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ColumnDefinition d;
    const auto st = read_column_definition(c.packet, d);
    if (c.error) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error(), c.error);
      EXPECT_EQ(st.error_kind(), ErrorKind::Corrupt);
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_EQ(d.name, c.name);
    EXPECT_EQ(d.type, c.type);
    EXPECT_EQ(d.flags, c.flags);
  }
}

TEST(MysqlReplyPackets, CountsOksAndEnds) {
  struct Count {
    std::string packet;
    uint64_t want;  // 0: refused with `error`
    const char* error;
  };
  for (const Count& c : std::vector<Count>{
           {"\x03", 3, nullptr},
           {"\x03\x01", 3, nullptr},  // MariaDB: the definitions follow
           {std::string("\xFC\x00\x10", 3), 4096, nullptr},
           {std::string("\xFE\x00\x00\x00\x00\x00\x01\x00\x00", 9), uint64_t{1} << 40, nullptr},
           {std::string("\x03\x00", 2), 0, "it does not describe its columns"},
           {std::string("\xFC\x00\x00", 3), 0, "its column count is not a count of columns"},
           {"\xFC\x01", 0, "its column count is not a count of columns"},
           {"\x03\x01\x01", 0, "its column count packet has 2 more bytes"},
       }) {
    const auto got = read_column_count(c.packet);
    if (c.error) {
      ASSERT_FALSE(got.ok()) << c.error;
      EXPECT_EQ(got.error(), c.error);
    } else {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(*got, c.want);
    }
  }

  // OK: affected rows and insert id of any length, then status and warnings.
  const auto ok = read_ok_packet(std::string("\x00\xFC\x10\x27\x05\x0A\x00\x03\x00more", 13));
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->status, 10u);
  EXPECT_EQ(ok->warnings, 3u);
  for (const std::string& cut : {std::string("\x00", 1), std::string("\x00\x00\x00\x02", 4),
                                 std::string("\x00\xFC\x10", 3)}) {
    const auto bad = read_ok_packet(cut);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "an OK packet of " + std::to_string(cut.size()) + " bytes ends before its status");
  }

  // End packets: 0xFE under 9 bytes; a longer one is a row whose first
  // value has an 8-byte length.
  const auto end = read_end_packet(std::string("\xFE\x01\x00\x0A\x00", 5));
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->warnings, 1u);
  EXPECT_EQ(end->status, 10u);
  EXPECT_EQ(read_end_packet("\xFE")->status, 0u);
  EXPECT_FALSE(read_end_packet(std::string("\xFE\x01\x00\x00\x00\x00\x00\x00\x00x", 10)));
  EXPECT_FALSE(read_end_packet("\x01x"));
  EXPECT_FALSE(read_end_packet(""));
}

TEST(MysqlReplyPackets, RowPacketsHoldExactlyTheirCells) {
  using Cells = std::vector<std::optional<std::string>>;
  struct Case {
    std::string packet;
    std::size_t columns;
    Cells want;         // when it reads
    const char* error;  // when it does not
  };
  const std::string huge = std::string("\xFE", 1) + std::string("\x00\x00\x00\x00\x00\x00\x00\x40", 8) + "xyz";
  const std::vector<Case> cases = {
      {"\x01" "a\x01" "b", 2, {"a", "b"}, nullptr},
      {std::string("\xFB\x00", 2), 2, {std::nullopt, ""}, nullptr},
      {std::string("\xFC\x03\x00", 3) + "abc", 1, {"abc"}, nullptr},
      // A length the packet cannot hold, 2^62 included (not its low 32 bits).
      {huge, 1, {}, "value 0 announces 4611686018427387904 bytes, 3 are left in its packet"},
      {"\x64xyz", 1, {}, "value 0 announces 100 bytes, 3 are left in its packet"},
      {"\x01" "a\x01" "b", 1, {}, "it has 2 more bytes after the value of its last column"},
      {"\x01" "a", 2, {}, "it ends after 1 of 2 values"},
      {"", 1, {}, "it ends after 0 of 1 values"},
      {"\xFC\x01", 1, {}, "it ends inside the length of value 0"},
      {"\xFF", 1, {}, "value 0 has the length prefix 0xFF"},
  };
  for (const Case& c : cases) {
    std::vector<std::optional<std::string_view>> cells;
    auto st = split_text_row(c.packet, c.columns, cells);
    if (c.error) {
      ASSERT_FALSE(st.ok()) << c.error;
      EXPECT_EQ(st.error(), c.error);
      EXPECT_EQ(st.error_kind(), ErrorKind::Corrupt);
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.error();
    Cells got;
    for (const auto& v : cells) got.push_back(v ? std::optional<std::string>(std::string(*v)) : std::nullopt);
    EXPECT_EQ(got, c.want);
  }
}
