// The TDS token reader on in-memory replies: every data type's decoder and
// its NULL, row forms, PLP and long values, counts and messages, environment
// changes, and hostile or truncated input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "connectors/sqlserver/tds_peer.h"
#include "engine/base/calendar.h"
#include "engine/connectors/sqlserver/tokens.h"
#include "engine/connectors/sqlserver/wire.h"

using namespace sorvan;
using namespace sorvan::mssql;
using namespace sorvan::test;

namespace {

// Reads one whole in-memory reply. The true keeps the rows; the budget test passes false for a
// result that is skipped.
Result<Reply> read_all(const std::string& bytes) {
  TokenInput in(bytes);
  return read_reply(in, ReplyOptions{true, "test"});
}

// One column of one type: a row holding `value` bytes, and a row of NULL.
struct Cell {
  std::string what;
  std::string info;   // TYPE_INFO
  std::string value;  // the value as sent (length prefix included)
  std::string null;   // the NULL as sent
  ColumnType type;
  std::function<void(const Column&)> check;
};

std::string le(uint64_t v, int n) {
  // Writes n bytes of v, lowest first: le(1234, 4) is D2 04 00 00, and le(~0ULL, 8) is eight FF
  // bytes.
  std::string out;
  for (int i = 0; i < n; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  return out;
}


}  // namespace

TEST(SqlServerTokens, DecodesEveryTypeAndItsNull) {
  // days_from_civil counts from 1970 (the rounding test subtracts it from days since 1970). So the
  // two offsets are the same day, 2000-01-02, counted from year 1 and from 1900, as the date forms
  // store it.
  const int64_t d2000 = days_from_civil(2000, 1, 2);
  const uint32_t d2000_from_1 = static_cast<uint32_t>(d2000 - days_from_civil(1, 1, 1));
  const uint32_t d2000_from_1900 = static_cast<uint32_t>(d2000 - days_from_civil(1900, 1, 1));
  // 0.5 and 3.25 are exact in binary, so the real and float checks can compare with EXPECT_EQ.
  float half = 0.5f;
  std::string half_bytes(reinterpret_cast<const char*>(&half), 4);
  double pi = 3.25;
  std::string pi_bytes(reinterpret_cast<const char*>(&pi), 8);
  // Each helper returns a checker of row 0 for use as Cell::check.
  auto i64 = [](int64_t want) { return [want](const Column& c) { EXPECT_EQ(c.value_at<int64_t>(0), want); }; };
  auto f64 = [](double want) { return [want](const Column& c) { EXPECT_EQ(c.value_at<double>(0), want); }; };
  auto txt = [](std::string want) { return [want](const Column& c) { EXPECT_EQ(c.text(0), want); }; };
  // The three-byte date part shared by date, datetime2 and datetimeoffset. Times are truncated to
  // microseconds: datetime2(7) 12345671 hundred-nanosecond units give 1234567 µs, and datetimn's
  // 299 three-hundredths of a second (996666.67 µs) give 996666. datetimeoffset's 1000 ms with
  // offset -120 yields exactly 1 s past midnight.
  const std::string ts1 = le(d2000_from_1, 3);
  // Worked values. money's two four-byte halves, high first, form -15000 ten-thousandths, which is
  // -1.5, and smallmoney 12345 gives 1.2345. decimal(10,2) with sign byte 1 and 1234 gives 12.34,
  // while numeric with sign byte 0 gives -1e20. time(3) 3723004 ms reads 01:02:03.004. A surrogate
  // pair becomes one four-byte UTF-8 character, and an unpaired surrogate becomes U+FFFD. Max
  // types arrive in chunks ending with a zero length, where ~1ULL means an unknown total and ~0ULL
  // means NULL.
  const std::vector<Cell> cells = {
      {"bit", "\x32", "\x01", "", ColumnType::boolean(), [](const Column& c) { EXPECT_EQ(c.data[0], 1); }},
      {"bitn", std::string("\x68\x01", 2), std::string("\x01\x02", 2), std::string(1, '\0'), ColumnType::boolean(),
       [](const Column& c) { EXPECT_EQ(c.data[0], 1); }},
      {"tinyint 255", "\x30", "\xFF", "", ColumnType::int64(), i64(255)},
      {"intn 1", std::string("\x26\x01", 2), "\x01\xC8", std::string(1, '\0'), ColumnType::int64(), i64(200)},
      {"intn 2", std::string("\x26\x02", 2), "\x02\xFE\xFF", std::string(1, '\0'), ColumnType::int64(), i64(-2)},
      {"intn 8", std::string("\x26\x08", 2), "\x08" + le(static_cast<uint64_t>(-5000000000LL), 8), std::string(1, '\0'),
       ColumnType::int64(), i64(-5000000000LL)},
      {"real", "\x3B", half_bytes, "", ColumnType::float64(), f64(0.5)},
      {"fltn 8", std::string("\x6D\x08", 2), "\x08" + pi_bytes, std::string(1, '\0'), ColumnType::float64(), f64(3.25)},
      {"fltn 4", std::string("\x6D\x04", 2), "\x04" + half_bytes, std::string(1, '\0'), ColumnType::float64(), f64(0.5)},
      {"money -1.5", "\x3C", le(0xFFFFFFFF, 4) + le(static_cast<uint32_t>(-15000), 4), "", ColumnType::float64(),
       f64(-1.5)},
      {"smallmoney", "\x7A", le(12345, 4), "", ColumnType::float64(), f64(1.2345)},
      {"decimal(10,2) 12.34", std::string("\x6A\x05\x0A\x02", 4), std::string("\x05\x01", 2) + le(1234, 4),
       std::string(1, '\0'), ColumnType::float64(), f64(12.34)},
      {"numeric(38,0) -10^20", std::string("\x6C\x11\x26\x00", 4),
       std::string("\x11\x00", 2) + le(0x6BC75E2D63100000ULL, 8) + le(5, 8), std::string(1, '\0'), ColumnType::float64(),
       f64(-1e20)},
      {"date", "\x28", "\x03" + ts1, std::string(1, '\0'), ColumnType::date(), i64(d2000)},
      {"smalldatetime", "\x3A", le(d2000_from_1900, 2) + le(61, 2), "", ColumnType::timestamp(),
       i64(d2000 * kMicrosPerDay + 61 * 60000000LL)},
      {"datetimn 8 .997", std::string("\x6F\x08", 2), "\x08" + le(d2000_from_1900, 4) + le(299, 4), std::string(1, '\0'),
       ColumnType::timestamp(), i64(d2000 * kMicrosPerDay + 996666)},
      {"datetime2(7) with 100 ns", std::string("\x2A\x07", 2), "\x08" + le(12345671, 5) + ts1, std::string(1, '\0'),
       ColumnType::timestamp(), i64(d2000 * kMicrosPerDay + 1234567)},
      {"datetime2(0)", std::string("\x2A\x00", 2), "\x06" + le(3661, 3) + ts1, std::string(1, '\0'),
       ColumnType::timestamp(), i64(d2000 * kMicrosPerDay + 3661000000LL)},
      {"datetimeoffset(3) is the UTC instant", std::string("\x2B\x03", 2),
       "\x09" + le(1000, 4) + ts1 + le(static_cast<uint16_t>(-120), 2), std::string(1, '\0'), ColumnType::timestamp(),
       i64(d2000 * kMicrosPerDay + 1000000)},
      {"time(3)", std::string("\x29\x03", 2), "\x04" + le(3723004, 4), std::string(1, '\0'), ColumnType::utf8(),
       txt("01:02:03.004")},
      {"time(0)", std::string("\x29\x00", 2), "\x03" + le(59, 3), std::string(1, '\0'), ColumnType::utf8(),
       txt("00:00:59")},
      {"uniqueidentifier", std::string("\x24\x10", 2),
       "\x10" + std::string("\xFF\x19\x96\x6F\x86\x8B\x11\xD0\xB4\x2D\x00\xC0\x4F\xC9\x64\xFF", 16), std::string(1, '\0'),
       ColumnType::utf8(), txt("6F9619FF-8B86-D011-B42D-00C04FC964FF")},
      {"nvarchar with a surrogate pair", "\xE7" + le(100, 2) + kCollation,
       le(6, 2) + std::string("a\0\x3D\xD8\x00\xDE", 6), le(0xFFFF, 2), ColumnType::utf8(), txt("a\xF0\x9F\x98\x80")},
      {"nvarchar unpaired surrogate", "\xE7" + le(100, 2) + kCollation, le(2, 2) + std::string("\x00\xD8", 2),
       le(0xFFFF, 2), ColumnType::utf8(), txt("\xEF\xBF\xBD")},
      {"varchar cp1252", "\xA7" + le(100, 2) + kCollation, le(3, 2) + "\x80\xE9z", le(0xFFFF, 2), ColumnType::utf8(),
       txt("\xE2\x82\xAC\xC3\xA9z")},
      {"varchar UTF-8 collation", "\xA7" + le(100, 2) + std::string("\x09\x04\x00\x04\x00", 5),
       le(2, 2) + "\xC3\xA9", le(0xFFFF, 2), ColumnType::utf8(), txt("\xC3\xA9")},
      {"char", "\xAF" + le(4, 2) + kCollation, le(4, 2) + "ab  ", le(0xFFFF, 2), ColumnType::utf8(), txt("ab  ")},
      {"varbinary", "\xA5" + le(10, 2), le(2, 2) + "\x0A\xFF", le(0xFFFF, 2), ColumnType::utf8(), txt("0x0AFF")},
      {"nvarchar(max) in chunks", "\xE7" + le(0xFFFF, 2) + kCollation,
       le(8, 8) + le(4, 4) + Tds::w("ab") + le(4, 4) + Tds::w("cd") + le(0, 4), le(~0ULL, 8), ColumnType::utf8(),
       txt("abcd")},
      {"varchar(max) of unknown length", "\xA7" + le(0xFFFF, 2) + kCollation,
       le(~1ULL, 8) + le(3, 4) + "xyz" + le(0, 4), le(~0ULL, 8), ColumnType::utf8(), txt("xyz")},
      {"xml", std::string("\xF1\x00", 2), le(4, 8) + le(4, 4) + Tds::w("<a") + le(0, 4), le(~0ULL, 8),
       ColumnType::utf8(), txt("<a")},
      {"ntext", "\x63" + le(0x7FFFFFFF, 4) + kCollation + std::string(1, '\0'),
       "\x10" + std::string(16, 'p') + std::string(8, 't') + le(4, 4) + Tds::w("hi"), std::string(1, '\0'),
       ColumnType::utf8(), txt("hi")},
      {"image", "\x22" + le(0x7FFFFFFF, 4) + std::string("\x01", 1) + le(1, 2) + Tds::w("t"),
       "\x10" + std::string(16, 'p') + std::string(8, 't') + le(1, 4) + "\x01", std::string(1, '\0'), ColumnType::utf8(),
       txt("0x01")},
      {"sql_variant int", "\x62" + le(8016, 4), le(6, 4) + std::string("\x38\x00", 2) + le(static_cast<uint32_t>(-7), 4),
       le(0, 4), ColumnType::utf8(), txt("-7")},
      {"sql_variant decimal", "\x62" + le(8016, 4),
       le(2 + 2 + 5, 4) + std::string("\x6A\x02\x0A\x03", 4) + std::string("\x00", 1) + le(1234, 4), le(0, 4),
       ColumnType::utf8(), txt("-1.234")},
      {"sql_variant nvarchar", "\x62" + le(8016, 4),
       le(2 + 7 + 4, 4) + std::string("\xE7\x07", 2) + kCollation + le(100, 2) + Tds::w("ok"), le(0, 4),
       ColumnType::utf8(), txt("ok")},
  };
  for (const Cell& c : cells) {
    // Each cell becomes one column with a row holding its value, a NULL row when the type has one,
    // and a done token with count 2.
    Tds t;
    t.columns({{"c", c.info}}).row().raw(c.value);
    if (!c.null.empty()) t.row().raw(c.null);
    t.done(0xFD, 0x10, 2);
    auto r = read_all(t.b);
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
    ASSERT_TRUE(r->has_result) << c.what;
    ASSERT_EQ(r->rows, c.null.empty() ? 1u : 2u) << c.what;
    EXPECT_EQ(r->columns[0].ctype, c.type) << c.what;
    // The reply and the column builder count rows separately, and the two counts must agree before
    // finish.
    ASSERT_EQ(r->builders[0].rows(), r->rows) << c.what;
    const Column col = r->builders[0].finish();
    EXPECT_TRUE(col.check().ok()) << c.what;
    SCOPED_TRACE(c.what);
    c.check(col);
    // Row 0 holds the value and row 1 the NULL, so the validity bitmap reads 1 then 0.
    if (!c.null.empty()) {
      ASSERT_TRUE(col.validity.has_value());
      EXPECT_EQ((*col.validity)[0], 1);
      EXPECT_EQ((*col.validity)[1], 0);
    } else {
      EXPECT_FALSE(col.validity.has_value());
    }
  }
}

TEST(SqlServerTokens, NbcRowsUntypedNullsAndNames) {
  Tds t;
  // The second column has an empty name and a one-byte TYPE_INFO, the untyped form checked below.
  t.columns({{"a", std::string("\x26\x04", 2)}, {"", std::string("\x1F", 1)}});
  t.b[1] = 3;  // a third column, named "é" (UTF-16 E9 00)
  t.u32(0).u16(1).raw("\xE7" + le(20, 2) + kCollation).u8(1).raw(std::string("\xE9\x00", 2));
  // Row 1 holds a's four-byte 9, no bytes for the untyped column, and "z" for the third column.
  t.row().raw("\x04" + le(9, 4)).raw(le(2, 2) + Tds::w("z"));
  t.u8(0xD2).u8(0x03).raw(le(2, 2) + Tds::w("y"));  // a and the untyped column NULL
  t.done(0xFD, 0x10, 2);
  auto r = read_all(t.b);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->rows, 2u);
  EXPECT_EQ(r->columns[0].name, "a");
  EXPECT_EQ(r->columns[1].name, "");
  EXPECT_EQ(r->columns[2].name, "\xC3\xA9");
  // The untyped column reads as utf8, and its only row is NULL.
  EXPECT_EQ(r->columns[1].ctype, ColumnType::utf8());
  const Column a = r->builders[0].finish();
  EXPECT_EQ(a.value_at<int64_t>(0), 9);
  EXPECT_EQ((*a.validity)[1], 0);
  EXPECT_EQ((*r->builders[1].finish().validity)[0], 0);
  EXPECT_EQ(r->builders[2].finish().text(1), "y");
}

TEST(SqlServerTokens, CountsMessagesAndEnvironmentChanges) {
  Tds t;
  // The first env change carries the transaction value checked below. The second carries the
  // packet size, new value 8192 before old. The third carries a routing value of port 1444 and
  // server db2, which comes back as db2:1444.
  Tds env_tx;
  env_tx.u8(8).u8(8).u64(0x1122334455667788ULL).u8(0);
  Tds env_size;
  env_size.u8(4).bname("8192").bname("4096");
  Tds routing_value;
  routing_value.u8(0).u16(1444).usname("db2");
  Tds env_route;
  env_route.u8(20).u16(static_cast<uint16_t>(routing_value.b.size())).raw(routing_value.b).u16(0);
  // Each env change body is wrapped in token 0xE3 with a two-byte length.
  for (const Tds* e : {&env_tx, &env_size, &env_route}) t.u8(0xE3).u16(static_cast<uint16_t>(e->b.size())).raw(e->b);
  // The 0xAA that error() writes is cut off and 0xAB put before the same body, here with severity
  // 0.
  t.u8(0xAB).raw(Tds().error(5701, "Changed database context.", 0).b.substr(1));  // INFO: not an error
  t.u8(0x79).u32(0);                                                             // RETURNSTATUS
  // Four done tokens have status 0x10 and counts 2, 5, 1 and 3. The last has status 0, so its 100
  // is not added and done_count is 11.
  t.done(0xFF, 0x10, 2).done(0xFF, 0x10, 5).done(0xFD, 0x10, 1).done(0xFE, 0x10, 3).done(0xFE, 0, 100);
  // Two errors follow; the reply keeps the first, so "second" never shows.
  t.error(208, "Invalid object name 't'.").error(1, "second");
  auto r = read_all(t.b);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->transaction, 0x1122334455667788ULL);
  EXPECT_EQ(r->packet_size, 8192u);
  EXPECT_EQ(r->routing, "db2:1444");
  EXPECT_EQ(r->done_count, 11u);
  ASSERT_TRUE(r->error.has_value());
  EXPECT_EQ(describe(*r->error), "server error 208 (severity 16, state 1, line 1): Invalid object name 't'.");
}

TEST(SqlServerTokens, HostileAndTruncatedRepliesAreCorruptNotCrashes) {
  const std::string int_col = Tds().columns({{"a", std::string("\x38", 1)}}).b;
  // Worked limits: 864000000000 hundred-nanosecond units is exactly 86400 s, 25920000 datetime
  // ticks at 300 per second is also 86400 s, and 1440 minutes is a whole day. Each is refused as a
  // day or more. Lengths claiming 4 GiB with only a few bytes behind them fail as a reply that
  // ended inside a token.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\x01", "unknown token 0x01 in the reply"},
      {int_col + "\xD1\x01\x02", "the reply ended inside a token"},
      {"\xD1", "a row before its column description"},
      {Tds().columns({{"a", std::string("\x99", 1)}}).b, "unknown data type 0x99"},
      {Tds().columns({{"a", std::string("\x2A\x09", 2)}}).b, "time scale 9 above 7"},
      // A long value claiming 4 GiB with a few bytes behind it.
      {Tds().columns({{"t", "\x22" + le(0x7FFFFFFF, 4) + std::string(1, '\0')}}).row().u8(16).raw(std::string(24, 'x'))
           .u32(0xFFFFFFFF).raw("abc").b,
       "the reply ended inside a token"},
      // A PLP chunk claiming 4 GiB.
      {Tds().columns({{"t", "\xE7" + le(0xFFFF, 2) + kCollation}}).row().u64(~1ULL).u32(0xFFFFFFFF).raw("ab").b,
       "the reply ended inside a token"},
      // An int column whose INTN length is 3.
      {Tds().columns({{"a", std::string("\x26\x04", 2)}}).row().u8(3).raw("abc").b,
       "column 'a': a value of 3 bytes for data type 0x26"},
      {Tds().columns({{"d", std::string("\x6A\x05\x0A\x02", 4)}}).row().u8(18).raw(std::string(18, '\x01')).b,
       "column 'd': a value of 18 bytes for data type 0x6A"},
      {Tds().u8(0xE3).u16(4).u8(4).u8(1).raw(Tds::w("x")).b, "packet size 'x' is no number"},
      {Tds().columns({{"dt", std::string("\x3D", 1)}}).row().u32(0x7FFFFFFF).u32(0).b,
       "column 'dt': datetime day 2147483647 is outside the type's years"},
      {Tds().u8(0xAA).u16(200).u32(1).b, "the reply ended inside a token"},
      // Times of day of a day or more.
      {Tds().columns({{"t", std::string("\x2A\x07", 2)}}).row().u8(8).raw(le(864000000000ULL, 5) + le(1, 3)).b,
       "column 't': a time of day of 864000000000 units at scale 7 is a day or more"},
      {Tds().columns({{"dt", std::string("\x3D", 1)}}).row().u32(0).u32(25920000).b,
       "column 'dt': datetime time of day of 25920000 ticks is a day or more"},
      {Tds().columns({{"sd", std::string("\x3A", 1)}}).row().u16(0).u16(1440).b,
       "column 'sd': smalldatetime time of day of 1440 minutes"},
      // A sql_variant longer than the type allows.
      {Tds().columns({{"v", "\x62" + le(8016, 4)}}).row().u32(9000).raw(std::string(9000, 'v')).b,
       "column 'v': a sql_variant of 9000 bytes"},
      {Tds().u8(0xAA).u16(6).u32(1).u8(1).u8(1).b, "the reply ended inside a token"},
  };
  // Each case must fail with exactly this text and with the Corrupt kind.
  for (const auto& [bytes, message] : cases) {
    auto r = read_all(bytes);
    ASSERT_FALSE(r.ok()) << message;
    EXPECT_EQ(r.error(), message);
    EXPECT_EQ(r.error_kind(), ErrorKind::Corrupt) << message;
  }
}

TEST(SqlServerTokens, ReadsAcrossPacketBoundaries) {
  // The same reply cut into one-byte packets decodes the same.
  Tds t;
  t.columns({{"s", "\xE7" + le(0xFFFF, 2) + kCollation}, {"i", std::string("\x38", 1)}});
  // Fifty rows, each holding an unknown-length max value sent as one chunk "ab" and a zero chunk,
  // followed by the int i.
  for (int i = 0; i < 50; ++i) t.row().u64(~1ULL).u32(4).raw(Tds::w("ab")).u32(0).u32(static_cast<uint32_t>(i));
  t.done(0xFD, 0x10, 50);
  std::size_t at = 0;
  // Hands out one byte per call and returns true with the last byte, so every token and value
  // crosses a packet boundary.
  TokenInput in([&](std::string& out) -> Result<bool> {
    out.push_back(t.b[at++]);
    return at == t.b.size();
  });
  auto r = read_reply(in, ReplyOptions{true, "test"});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->rows, 50u);
  EXPECT_EQ(r->builders[1].finish().value_at<int64_t>(49), 49);
  EXPECT_EQ(r->builders[0].finish().text(49), "ab");
}

TEST(SqlServerWire, PreloginLoginAndRequests) {
  EXPECT_EQ(hex(build_prelogin(Encryption::Required)),
            "00001a0006" "01002000" "01" "02002100" "01" "03002200" "04" "04002600" "01" "ff"
            "0f0007d00000" "03" "00" "00000000" "00");
  // The encryption option written for NotSupported reads back as 0x02.
  EXPECT_EQ(read_prelogin_encryption(build_prelogin(Encryption::NotSupported)).value(), 0x02);
  EXPECT_FALSE(read_prelogin_encryption(std::string("\x01\x00\x10\x00\x01\xFF", 6)).ok());
  EXPECT_EQ(hex(obfuscate_password(to_utf16le("a"))), "b3a5");

  SqlServerConfig cfg;
  cfg.login = std::make_pair(std::string("sa"), std::string("pw"));
  cfg.database = "db";
  const std::string login = build_login7(cfg, "host", "srv");
  uint32_t len;
  // The first four bytes hold the login's total length, which is compared with its real size.
  std::memcpy(&len, login.data(), 4);
  EXPECT_EQ(len, login.size());
  EXPECT_EQ(hex(login.substr(4, 4)), "04000074");
  // UserName's offset and length, then the text.
  const uint16_t off = static_cast<uint8_t>(login[40]) | (static_cast<uint8_t>(login[41]) << 8);
  EXPECT_EQ(login.substr(off, 4), to_utf16le("sa"));

  const std::string batch = build_sql_batch("SELECT 1", 7);
  EXPECT_EQ(hex(batch.substr(0, 22)), "16000000" "12000000" "0200" "0700000000000000" "01000000");
  // After the 22-byte header, the statement follows as UTF-16LE.
  EXPECT_EQ(batch.substr(22), to_utf16le("SELECT 1"));
  const std::string rpc = build_executesql("x", 0);
  EXPECT_EQ(hex(rpc.substr(22)), "ffff0a000000" "0000e7401f0904d00034" "0200" "7800" "0000e7401f0904d00034" "0000");
  // Long statements go as NVARCHAR(MAX).
  const std::string big = build_executesql(std::string(5000, 'q'), 0);
  EXPECT_EQ(hex(big.substr(28, 5)), "0000e7ffff");
}

TEST(SqlServerTokens, DateTimesRoundTowardNegativeInfinityWithinTheirDay) {
  // Sub-microsecond digits are dropped, never carried into the next second
  // or day, on either side of 1970.
  const auto from_year1 = [](int64_t days_since_1970) {
    return le(static_cast<uint64_t>(days_since_1970 - days_from_civil(1, 1, 1)), 3);
  };
  // 86400 s times 10^7 units, minus one, is the last 100 ns unit of a day.
  const int64_t last_ns_of_day = 86400LL * 10000000 - 1;  // 23:59:59.9999999 at scale 7
  struct Case {
    const char* what;
    std::string info, value;
    int64_t micros;
  };
  // Traces: the last unit of 1969-12-31 is 0.1 µs before 1970, which floors to -1 µs, not 0. Nine
  // units (0.9 µs) into that day floor to its start, -86400000000. datetime2(4) 863999999
  // hundred-microsecond units fall 100 µs before midnight. Offset 60 leaves the datetimeoffset
  // value unmoved. datetime day -1 with 25919999 ticks is 1/300 s (3333.3 µs) before 1900, floored
  // to -3334.
  const std::vector<Case> cases = {
      {"datetime2(7) 1969-12-31 23:59:59.9999999", std::string("\x2A\x07", 2),
       "\x08" + le(last_ns_of_day, 5) + from_year1(-1), -1},
      {"datetime2(7) 1970-01-01 23:59:59.9999999", std::string("\x2A\x07", 2),
       "\x08" + le(last_ns_of_day, 5) + from_year1(0), 86400LL * 1000000 - 1},
      {"datetime2(7) 1969-12-31 00:00:00.0000009", std::string("\x2A\x07", 2), "\x08" + le(9, 5) + from_year1(-1),
       -86400LL * 1000000},
      {"datetime2(4) 1969-12-31 23:59:59.9999", std::string("\x2A\x04", 2),
       "\x07" + le(863999999, 4) + from_year1(-1), -100},
      {"datetimeoffset(7) 1969-12-31 23:59:59.9999999 UTC", std::string("\x2B\x07", 2),
       "\x0A" + le(last_ns_of_day, 5) + from_year1(-1) + le(60, 2), -1},
      {"datetime 1899-12-31 23:59:59.997", std::string("\x3D", 1), le(static_cast<uint32_t>(-1), 4) + le(25919999, 4),
       days_from_civil(1900, 1, 1) * 86400LL * 1000000 - 3334},
  };
  for (const Case& c : cases) {
    Tds t;
    t.columns({{"c", c.info}}).row().raw(c.value).done(0xFD, 0x10, 1);
    auto r = read_all(t.b);
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
    EXPECT_EQ(r->builders[0].finish().value_at<int64_t>(0), c.micros) << c.what;
  }
}

TEST(SqlServerTokens, AKeptResultStopsAtItsBudgetAndADroppedOneHoldsNothing) {
  // A reply that never ends: one bigint column, rows for ever.
  Tds head;
  head.columns({{"i", std::string("\x7F", 1)}});
  Tds row;
  // Each row is a row token followed by an eight-byte 42.
  row.row().u64(42);
  auto endless = [&](std::size_t* pulled) {
    // The callback is mutable so first can flip after the first pull. head and row are captured by
    // reference and outlive the input. Each pull adds 256 rows, adds them to *pulled, and never
    // reports an end.
    return TokenInput([&, pulled, first = true](std::string& out) mutable -> Result<bool> {
      if (first) out += head.b;
      first = false;
      for (int i = 0; i < 256; ++i) out += row.b;
      *pulled += 256;
      return false;
    });
  };
  std::size_t pulled = 0;
  TokenInput in = endless(&pulled);
  const ResultBudget budget(64 << 10);
  auto r = read_reply(in, ReplyOptions{true, "test", &budget});
  ASSERT_FALSE(r.ok());
  // 64 << 10 is 65536 bytes. The read stops after 9216 rows, which is 36 pulls of 256. pulled
  // staying under 20000 shows it stopped soon after the budget ran out rather than reading far
  // ahead.
  EXPECT_EQ(r.error(), "the result outgrew the memory budget of 65536 bytes after 9216 rows");
  EXPECT_LT(pulled, 20000u);

  // One value sent in pieces that outgrows the budget alone.
  Tds big;
  big.columns({{"s", "\xA7" + le(0xFFFF, 2) + kCollation}}).row().u64(~1ULL);
  // Forty chunks of 4096 bytes make 163840 bytes, more than twice the 65536 budget. So this single
  // value fails before its row completes, that is, after 0 rows.
  for (int i = 0; i < 40; ++i) big.u32(4096).raw(std::string(4096, 'x'));
  big.u32(0).done(0xFD, 0x10, 1);
  TokenInput bin(big.b);
  auto b = read_reply(bin, ReplyOptions{true, "test", &budget});
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error(), "the result outgrew the memory budget of 65536 bytes after 0 rows");

  // The same value in a result nobody keeps is skipped, not held.
  TokenInput skipped(big.b);
  // With false the same bytes are read through without keeping the value, and the reply still
  // records the done token's count of 1.
  auto d = read_reply(skipped, ReplyOptions{false, "test", &budget});
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d->done_count, 1u);
}
