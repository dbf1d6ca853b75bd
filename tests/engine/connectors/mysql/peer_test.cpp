// The MySQL reader against a fake server on 127.0.0.1 that lies, stalls or
// never stops: each case says what the server does and what the caller
// must see (the error, the call ending in bounded time, memory held to the
// budget, nothing printed).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "connectors/mysql/mysql_fake_server.h"
#include "engine/connectors/mysql/reply_packets.h"
#include "engine/connectors/mysql/scan.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::test;

namespace sorvan::test::mysqlpeer {

// A reply of one result set: its head, then `rows` (payloads), then its end.
Script rows_reply(std::vector<FieldDef> cols, std::vector<std::string> rows) {
  return Script{[cols, rows](const Send& send) {
    uint8_t seq = 0;
    std::string out = result_head(cols, seq);
    for (const std::string& r : rows) out += packet(seq++, r);
    return send(out + packet(seq, eof_payload()));
  }};
}

}  // namespace sorvan::test::mysqlpeer

TEST(MysqlPeer, LyingStallingAndEndlessServers) {
  using namespace mysqlpeer;
  constexpr uint64_t kCap = 1 << 20;
  const std::vector<FieldDef> text = {{"a", 253, 0}};
  const std::vector<FieldDef> two = {{"a", 253, 0}, {"b", 253, 0}};
  // A row whose value announces 2^40 bytes, continued packet after packet.
  const Script endless_row{[&](const Send& send) {
    uint8_t seq = 0;
    if (!send(result_head(text, seq))) return false;
    const std::string full(0xFFFFFF, 'x');
    std::string first = lenenc(uint64_t{1} << 40);
    first += full.substr(first.size());
    if (!send(packet(seq++, first))) return false;
    for (int i = 0; i < 256; ++i)
      if (!send(packet(seq++, full))) return false;
    return false;
  }};
  struct Case {
    const char* what;
    Script script;
    std::string options;   // added to the URL
    std::string error;     // the call's error, from its start
    double seconds;        // the call ends within this
    uint64_t max_sent;     // the server sent at most this (0: not checked)
  };
  const std::vector<Case> cases = {
      {"a value announcing 2^62 bytes", rows_reply(text, {lenenc(uint64_t{1} << 62) + "xyz"}), "",
       "MySQL Query Failed: row 0 is malformed: value 0 announces 4611686018427387904 bytes, 3 are left in its packet",
       5, 0},
      {"a value longer than its packet", rows_reply(text, {lstr("ok"), "\x64xyz"}), "",
       "MySQL Query Failed: row 1 is malformed: value 0 announces 100 bytes, 3 are left in its packet", 5, 0},
      {"a row with a value more than the columns", rows_reply(text, {lstr("1") + lstr("2")}), "",
       "MySQL Query Failed: row 0 is malformed: it has 2 more bytes after the value of its last column", 5, 0},
      {"a row with a value less than the columns", rows_reply(two, {lstr("1")}), "",
       "MySQL Query Failed: row 0 is malformed: it ends after 1 of 2 values", 5, 0},
      {"BIGINT UNSIGNED 2^64 - 1",
       rows_reply({{"u", 8, 32}}, {lstr("9223372036854775807"), lstr("18446744073709551615")}), "",
       "MySQL Query Failed: row 1: column 'u': BIGINT UNSIGNED value 18446744073709551615 does not fit Int64", 5, 0},
      {"rows for ever",
       Script{[&](const Send& send) {
         uint8_t seq = 0;
         if (!send(result_head(text, seq))) return false;
         for (int batch = 0; batch < 100000; ++batch) {  // about 4 GB: the client stops first
           std::string out;
           for (int i = 0; i < 4096; ++i) out += packet(seq++, lstr("row value"));
           if (!send(out)) return false;
         }
         return false;
       }},
       "", "MySQL Query Failed: the result outgrew the memory budget of 1048576 bytes after ", 10, 64 << 20},
      {"one row in endless full packets (a ceiling of 4 MiB in the URL)", endless_row, "max-allowed-packet=4194304",
       "MySQL Query Failed: Lost connection to server during query (the connection broke, or a row passed 4194304 "
       "bytes, the largest packet this reader takes)",
       10, 64 << 20},
      {"one row in endless full packets", endless_row,
       "",
       "MySQL Query Failed: Lost connection to server during query (the connection broke, or a row passed 16777216 "
       "bytes, the largest packet this reader takes)",
       10, 64 << 20},
      // (The server reads on: silent until the client leaves.)
      {"silence after the query (read_timeout=1)", Script{[](const Send&) { return true; }}, "read_timeout=1",
       "MySQL Query Failed: Lost connection to server during query", 2.5, 0},
      {"a column count its definitions do not match",
       Script{[](const Send& send) {
         return send(packet(1, lenenc(2)) + packet(2, column_definition({"a", 253, 0})) + packet(3, eof_payload()) +
                     packet(4, lstr("x")) + packet(5, eof_payload()));
       }},
       "", "MySQL Query Failed: the result announces 2 columns and describes 1", 5, 0},
      {"more column definitions than the count",
       Script{[](const Send& send) {
         return send(packet(1, lenenc(1)) + packet(2, column_definition({"a", 253, 0})) +
                     packet(3, column_definition({"b", 253, 0})) + packet(4, eof_payload()));
       }},
       "", "MySQL Query Failed: the result describes more columns than the 1 it announces", 5, 0},
      // The count says 2^40: the definitions are charged as they come.
      {"column definitions for ever",
       Script{[](const Send& send) {
         uint8_t seq = 1;
         if (!send(packet(seq++, lenenc(uint64_t{1} << 40)))) return false;
         for (int batch = 0; batch < 10000; ++batch) {  // about 4 GB: the client stops first
           std::string out;
           for (int i = 0; i < 4096; ++i) out += packet(seq++, column_definition({"c", 253, 0}));
           if (!send(out)) return false;
         }
         return false;
       }},
       "", "MySQL Query Failed: the result outgrew the memory budget of 1048576 bytes after 0 rows", 10, 64 << 20},
      {"a definition cut inside its names",
       Script{[](const Send& send) { return send(packet(1, lenenc(1)) + packet(2, lstr("def") + "\x05" "ab")); }}, "",
       "MySQL Query Failed: column 0 is malformed: its definition ends inside its names", 5, 0},
      {"a column count of 0",
       Script{[](const Send& send) { return send(packet(1, std::string("\xFC\x00\x00", 3))); }}, "",
       "MySQL Query Failed: the result is malformed: its column count is not a count of columns", 5, 0},
      {"a cut OK packet", Script{[](const Send& send) { return send(packet(1, std::string("\x00\x00", 2))); }}, "",
       "MySQL Query Failed: the reply is malformed: an OK packet of 2 bytes ends before its status", 5, 0},
      {"a request for a local file",
       Script{[](const Send& send) { return send(packet(1, "\xFB/etc/passwd")); }}, "",
       "MySQL Query Failed: the server asked for a local file, which a query does not send", 5, 0},
      {"an error packet among the rows",
       rows_reply(text, {lstr("x"), "\xFF" + le(1242, 2) + "#21000Subquery returns more than 1 row"}), "",
       "MySQL Query Failed: Subquery returns more than 1 row", 5, 0},
      {"a close in the middle of the rows",
       Script{[&](const Send& send) {
         uint8_t seq = 0;
         send(result_head(text, seq) + packet(seq, lstr("x")));
         return false;
       }},
       "", "MySQL Query Failed: Lost connection to server during query", 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeMysqlServer server(c.script);
    const auto start = std::chrono::steady_clock::now();
    Result<Frame> got = make_error(ErrorKind::Internal, "not run");
    const std::string printed = stderr_of([&] {
      got = mysql::mysql_query_to_frame(server.url(c.options), "SELECT a FROM t", ResultBudget(kCap));
    });
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(starts_with(got.error(), c.error)) << got.error();
    EXPECT_EQ(printed, "");
    EXPECT_LT(took, c.seconds);
    if (c.max_sent) {
      EXPECT_LT(server.sent(), c.max_sent) << "the client kept reading";
    }
  }
}

TEST(MysqlPeer, TlsRequiredRefusesAPlainSession) {
  using namespace mysqlpeer;
  // The server offers no TLS: ssl-mode=REQUIRED (any letter case) and the
  // verifying modes fail before any statement goes over the session.
  for (const char* mode : {"REQUIRED", "required", "VERIFY_CA", "verify-identity"}) {
    FakeMysqlServer server(rows_reply({{"a", 253, 0}}, {lstr("x")}));
    auto got = mysql::mysql_query_to_frame(server.url(std::string("ssl-mode=") + mode + "&init_command=SET%20%40a%3D1"),
                                           "SELECT a FROM t");
    ASSERT_FALSE(got.ok()) << mode;
    // The verifying modes may already fail in the library's handshake.
    EXPECT_TRUE(starts_with(got.error(), "MySQL Connection Failed: ")) << got.error();
    EXPECT_TRUE(server.queries().empty()) << mode;
  }
  FakeMysqlServer plain(rows_reply({{"a", 253, 0}}, {lstr("x")}));
  auto got = mysql::mysql_query_to_frame(plain.url("ssl-mode=REQUIRED"), "SELECT a FROM t");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(),
            "MySQL Connection Failed: the session is not encrypted (the server offers no TLS), and ssl-mode requires TLS");
  // PREFERRED (and no mode) take what the server offers.
  for (const char* options : {"ssl-mode=PREFERRED", ""}) {
    FakeMysqlServer server(rows_reply({{"a", 253, 0}}, {lstr("x")}));
    auto ok = mysql::mysql_query_to_frame(server.url(options), "SELECT a FROM t");
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(ok->total_rows, 1u);
    EXPECT_EQ(server.queries(), (std::vector<std::string>{"SET time_zone = '+00:00'", "SELECT a FROM t"}));
  }
}

TEST(MysqlPeer, ConnectionsProbeForAVanishedServer) {
  using namespace mysqlpeer;
  // A server that vanished sends nothing, not even a reset: keep-alive
  // probes and a TCP user time-out find it. Ours are the defaults; the
  // URL's own values win. (The server reads the options off the client's
  // socket while it answers.)
  struct Case {
    std::string options;
    SocketOptions want;
  };
  for (const Case& c : std::vector<Case>{
           {"", {1, 30, 10, 3, 60000}},
           {"keepalives_idle=7&keepalives-interval=2&keepalives_count=9&tcp_user_timeout=1234", {1, 7, 2, 9, 1234}},
           {"keepalives=false&tcp-user-timeout=0", {0, -2, -2, -2, 0}}}) {
    FakeMysqlServer server(rows_reply({{"a", 253, 0}}, {lstr("x")}));
    auto got = mysql::mysql_query_to_frame(server.url(c.options), "SELECT a FROM t");
    ASSERT_TRUE(got.ok()) << got.error();
    const SocketOptions o = server.client_options();
    EXPECT_EQ(o.keepalive, c.want.keepalive) << c.options;
    if (c.want.idle != -2) {
      EXPECT_EQ(o.idle, c.want.idle) << c.options;
      EXPECT_EQ(o.interval, c.want.interval) << c.options;
      EXPECT_EQ(o.count, c.want.count) << c.options;
    }
    EXPECT_EQ(o.user_timeout, c.want.user_timeout) << c.options;
  }
}

TEST(MysqlPeer, ValuesThatDoNotFitTheirColumnAreCountedInALine) {
  using namespace mysqlpeer;
  // A server that sends texts its column types cannot hold: each such value
  // is a NULL cell, and each column with any gets one line with the count.
  // SQL NULL is no misfit.
  const std::string nul(1, '\xFB');
  struct Case {
    const char* what;
    std::vector<FieldDef> cols;
    std::vector<std::string> rows;
    std::string printed;
    std::vector<std::vector<bool>> valid;  // per column, per row
  };
  const std::vector<Case> cases = {
      {"a word in an INT column",
       {{"i", 3, 0}},
       {lstr("7"), lstr("notanumber")},
       "[SorvaN MySQL] column 'i': 1 values did not fit type Int64 and were read as NULL\n",
       {{true, false}}},
      {"misfits in two columns, NULLs beside them",
       {{"i", 8, 0}, {"d", 10, 0}, {"x", 5, 0}, {"v", 253, 0}},
       {lstr("notanumber") + lstr("0000-00-00") + lstr("1.5") + lstr("a"),
        nul + lstr("2024-02-30") + nul + lstr("b"), lstr("99999999999999999999") + lstr("2024-02-29") + lstr("nan") + nul},
       "[SorvaN MySQL] column 'i': 2 values did not fit type Int64 and were read as NULL\n"
       "[SorvaN MySQL] column 'd': 2 values did not fit type Date and were read as NULL\n",
       {{false, false, false}, {false, false, true}, {true, false, true}, {true, true, false}}},
      {"a double that is no number",
       {{"x", 5, 0}},
       {lstr("1e999"), lstr("--1"), lstr("")},
       "[SorvaN MySQL] column 'x': 2 values did not fit type Float64 and were read as NULL\n",
       {{true, false, false}}},
      {"every value fits", {{"i", 3, 0}}, {lstr("-3"), nul}, "", {{true, false}}},
      {"a value below zero in UNSIGNED columns",
       {{"u", 8, 32}, {"i", 3, 32}, {"d", 246, 32}, {"s", 8, 0}},
       {lstr("-1") + lstr("-2147483648") + lstr("-0.5") + lstr("-1"), lstr("5") + lstr("0") + lstr("0.5") + lstr("-5")},
       "[SorvaN MySQL] column 'u': 1 values did not fit type Int64 and were read as NULL\n"
       "[SorvaN MySQL] column 'i': 1 values did not fit type Int64 and were read as NULL\n"
       "[SorvaN MySQL] column 'd': 1 values did not fit type Float64 and were read as NULL\n",
       {{false, true}, {false, true}, {false, true}, {true, true}}},
      {"text that is not JSON in a JSON column",
       {{"j", 245, 0}},
       {lstr(R"({"a": 1})"), lstr("{bad"), lstr(""), lstr("[1]")},
       "[SorvaN MySQL] column 'j': 2 values did not fit type Json and were read as NULL\n",
       {{true, false, false, true}}},
      // Repaired text keeps its value; its line follows the misfit lines.
      {"invalid UTF-8 in text and binary columns",
       {{"v", 253, 0}, {"b", 254, 128}, {"i", 3, 0}, {"ok", 253, 0}},
       {lstr("a\xFF") + lstr(std::string("\x00\xC3", 2)) + lstr("x") + lstr("fine"),
        lstr("\xC3\x28") + lstr("\xE9t\xE9") + lstr("1") + lstr("caf\xC3\xA9")},
       "[SorvaN MySQL] column 'i': 1 values did not fit type Int64 and were read as NULL\n"
       "[SorvaN MySQL] column 'v': 2 values were not valid UTF-8 and were repaired (U+FFFD)\n"
       "[SorvaN MySQL] column 'b': 2 values were not valid UTF-8 and were repaired (U+FFFD)\n",
       {{true, true}, {true, true}, {false, true}, {true, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeMysqlServer server(rows_reply(c.cols, c.rows));
    Result<Frame> got = make_error(ErrorKind::Internal, "not run");
    const std::string printed = stderr_of([&] { got = mysql::mysql_query_to_frame(server.url(), "SELECT * FROM t"); });
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(printed, c.printed);
    ASSERT_EQ(got->total_rows, c.rows.size());
    for (std::size_t col = 0; col < c.cols.size(); ++col)
      for (std::size_t row = 0; row < c.rows.size(); ++row)
        EXPECT_EQ(first_block_column(*got, col).is_valid(row), c.valid[col][row]) << col << "," << row;
  }
  // A failed read prints only its error (the caller's line), no count.
  FakeMysqlServer broken(rows_reply({{"i", 3, 0}}, {lstr("notanumber"), lstr("1") + lstr("2")}));
  Result<Frame> got = make_error(ErrorKind::Internal, "not run");
  EXPECT_EQ(stderr_of([&] { got = mysql::mysql_query_to_frame(broken.url(), "SELECT * FROM t"); }), "");
  EXPECT_FALSE(got.ok());
}

TEST(MysqlPeer, AnEndlessResultEndsWithinItsBudget) {
  using namespace mysqlpeer;
  // Rows for ever, in a few shapes: the call fails at its budget, and what
  // the rows it names take at the least (the values, a text's offset, a NULL
  // flag once a column has a NULL) fits the budget: buffers are charged as
  // they are allocated, before they grow, not once the values have passed
  // the cap.
  constexpr uint64_t kCap = 1 << 20;
  const std::string nul(1, '\xFB');
  struct Case {
    const char* what;
    std::vector<FieldDef> cols;
    std::string row;
    uint64_t row_bytes;  // what one row holds at the least
  };
  const std::vector<Case> cases = {
      {"one text column", {{"a", 253, 0}}, lstr("row value"), 9 + 4},
      {"numbers and NULLs", {{"i", 8, 0}, {"x", 5, 0}, {"n", 3, 0}}, lstr("12") + lstr("1.5") + nul, 8 + 8 + 8 + 1},
      {"a large text", {{"a", 252, 0}}, lstr(std::string(40000, 'x')), 40000 + 4},
      // Mid-size texts, whose buffers' sizes fall between the allocator's
      // classes differently.
      {"texts of 1,000 bytes", {{"a", 253, 0}}, lstr(std::string(1000, 'x')), 1000 + 4},
      {"texts of 4,000 bytes", {{"a", 253, 0}}, lstr(std::string(4000, 'x')), 4000 + 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeMysqlServer server(Script{[&](const Send& send) {
      uint8_t seq = 0;
      if (!send(result_head(c.cols, seq))) return false;
      for (int batch = 0; batch < 100000; ++batch) {
        std::string out;
        for (int i = 0; i < 64; ++i) out += packet(seq++, c.row);
        if (!send(out)) return false;
      }
      return false;
    }});
    auto got = mysql::mysql_query_to_frame(server.url(), "SELECT * FROM t", ResultBudget(kCap));
    ASSERT_FALSE(got.ok());
    const std::string head = "MySQL Query Failed: the result outgrew the memory budget of 1048576 bytes after ";
    ASSERT_TRUE(starts_with(got.error(), head)) << got.error();
    const uint64_t rows = std::stoull(got.error().substr(head.size()));
    EXPECT_LE(rows * c.row_bytes, kCap) << rows;
    // Nor does it stop far short: finished blocks are held at their values'
    // size, and the builders grow their buffers in the first blocks only, so
    // the values reach most of the cap.
    EXPECT_GE(4 * rows * c.row_bytes, 3 * kCap) << rows;
  }
}

TEST(MysqlPeer, AResultNearItsBudgetReadsWholeInBlocks) {
  using namespace mysqlpeer;
  // A finite result whose values take about three quarters of a 2 MiB
  // budget reads whole, as several blocks: every value and NULL lands in its
  // row across the blocks' bounds, and the lines count each column's misfits
  // and repairs once, over all blocks. A BIGINT UNSIGNED value past Int64 in
  // a later block names its row in the result.
  constexpr uint64_t kCap = 2 << 20;
  constexpr uint64_t kRows = 42000;
  const std::string nul(1, '\xFB');
  const std::vector<FieldDef> cols = {{"i", 8, 0}, {"t", 253, 0}, {"u", 8, 32}};
  enum Cell { Value, Null, Odd };  // Odd: a misfit in i, invalid UTF-8 in t
  auto i_cell = [](uint64_t r) { return r % 97 == 0 ? Null : r % 1000 == 500 ? Odd : Value; };
  auto t_cell = [](uint64_t r) { return r % 89 == 0 ? Null : r % 777 == 0 ? Odd : Value; };
  auto i_value = [](uint64_t r) { return static_cast<int64_t>(r) * 3 - 7; };
  auto t_value = [](uint64_t r) { return "t" + std::to_string(r) + std::string(r % 23, 'z'); };
  auto row_of = [&](uint64_t r) {
    std::string row;
    row += i_cell(r) == Null ? nul : lstr(i_cell(r) == Odd ? "x" : std::to_string(i_value(r)));
    row += t_cell(r) == Null ? nul : lstr(t_cell(r) == Odd ? "\xFF" + std::to_string(r) : t_value(r));
    return row + lstr(std::to_string(r));
  };
  std::vector<std::string> rows;
  uint64_t misfits = 0, repairs = 0;
  for (uint64_t r = 0; r < kRows; ++r) {
    rows.push_back(row_of(r));
    misfits += i_cell(r) == Odd;
    repairs += t_cell(r) == Odd;
  }

  FakeMysqlServer server(rows_reply(cols, rows));
  Result<Frame> got = make_error(ErrorKind::Internal, "not run");
  const std::string printed = stderr_of([&] {
    got = mysql::mysql_query_to_frame(server.url(), "SELECT * FROM t", ResultBudget(kCap));
  });
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(printed, "[SorvaN MySQL] column 'i': " + std::to_string(misfits) +
                         " values did not fit type Int64 and were read as NULL\n"
                         "[SorvaN MySQL] column 't': " + std::to_string(repairs) +
                         " values were not valid UTF-8 and were repaired (U+FFFD)\n");
  ASSERT_EQ(got->total_rows, kRows);
  EXPECT_GT(got->blocks.size(), 2u);
  uint64_t r = 0, values = 0;
  for (const Block& b : got->blocks) {
    ASSERT_EQ(b.column_names, (std::vector<std::string>{"i", "t", "u"}));
    for (const Column& c : b.columns) {
      ASSERT_TRUE(c.check().ok()) << c.check().error();
      ASSERT_EQ(c.len, b.rows);
      values += c.data.size() + (c.offsets ? c.offsets->size() * 4 : 0) + (c.validity ? c.validity->size() : 0);
    }
    for (uint64_t k = 0; k < b.rows; ++k, ++r) {
      const Column &i = b.columns[0], &t = b.columns[1], &u = b.columns[2];
      ASSERT_EQ(i.is_valid(k), i_cell(r) == Value) << r;
      ASSERT_EQ(i.value_at<int64_t>(k), i_cell(r) == Value ? i_value(r) : 0) << r;
      ASSERT_EQ(t.is_valid(k), t_cell(r) != Null) << r;
      ASSERT_EQ(t.text(k), t_cell(r) == Null  ? ""
                           : t_cell(r) == Odd ? "\xEF\xBF\xBD" + std::to_string(r)
                                              : t_value(r))
          << r;
      ASSERT_TRUE(u.is_valid(k)) << r;
      ASSERT_EQ(u.value_at<int64_t>(k), static_cast<int64_t>(r)) << r;
    }
  }
  EXPECT_EQ(r, kRows);
  // The test is what it says: the values take about three quarters of the
  // budget.
  EXPECT_GT(values, kCap * 7 / 10);

  // A BIGINT UNSIGNED value past Int64 some blocks in.
  constexpr uint64_t kBad = 20000;
  rows.resize(kBad);
  rows.push_back(lstr("1") + lstr("t") + lstr("18446744073709551615"));
  FakeMysqlServer late(rows_reply(cols, rows));
  got = mysql::mysql_query_to_frame(late.url(), "SELECT * FROM t", ResultBudget(kCap));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "MySQL Query Failed: row 20000: column 'u': BIGINT UNSIGNED value 18446744073709551615 "
                         "does not fit Int64");

  // A small result stays one block.
  FakeMysqlServer small(rows_reply(cols, {row_of(1), row_of(2)}));
  got = mysql::mysql_query_to_frame(small.url(), "SELECT * FROM t", ResultBudget(kCap));
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->blocks.size(), 1u);
  EXPECT_EQ(got->total_rows, 2u);
}

TEST(MysqlPeer, LaterResultsAreReadAndDropped) {
  using namespace mysqlpeer;
  // Statements after the first: their results are read to their end and
  // dropped, whatever they hold; a failure of one fails the call. The first
  // result alone makes the frame (none when it has no rows).
  auto end_with = [](unsigned status) { return "\xFE" + le(0, 2) + le(status, 2); };
  auto ok_with = [](unsigned status) { return std::string("\x00\x00\x00", 3) + le(status, 2) + le(0, 2); };
  auto result = [&](uint8_t& seq, const std::vector<FieldDef>& cols, const std::vector<std::string>& rows,
                    unsigned status) {
    std::string out = packet(seq++, lenenc(cols.size()));
    for (const FieldDef& c : cols) out += packet(seq++, column_definition(c));
    out += packet(seq++, eof_payload());
    for (const std::string& r : rows) out += packet(seq++, r);
    return out + packet(seq++, end_with(status));
  };
  const std::string error = "\xFF" + le(1146, 2) + "#42S02Table 'd.nope' doesn't exist";
  struct Case {
    const char* what;
    std::function<std::string()> reply;
    uint64_t rows;        // the frame's
    std::string failure;  // the call's error, when it fails
  };
  const std::vector<Case> cases = {
      {"a result, another, an OK",
       [&] {
         uint8_t seq = 1;
         std::string out = result(seq, {{"a", 3, 0}}, {lstr("1"), lstr("2")}, 2 | mysql::kMoreResults);
         out += result(seq, {{"x", 253, 0}, {"y", 253, 0}}, {lstr("p") + lstr("q")}, 2 | mysql::kMoreResults);
         return out + packet(seq, ok_with(2));
       },
       2, ""},
      {"an OK first: no rows",
       [&] {
         uint8_t seq = 1;
         std::string out = packet(seq++, ok_with(2 | mysql::kMoreResults));
         return out + result(seq, {{"a", 3, 0}}, {lstr("1")}, 2);
       },
       0, ""},
      {"a later statement fails",
       [&] {
         uint8_t seq = 1;
         return result(seq, {{"a", 3, 0}}, {lstr("1")}, 2 | mysql::kMoreResults) + packet(seq, error);
       },
       0, "MySQL Query Failed: Table 'd.nope' doesn't exist"},
      {"a later result's rows fail",
       [&] {
         uint8_t seq = 1;
         std::string out = result(seq, {{"a", 3, 0}}, {lstr("1")}, 2 | mysql::kMoreResults);
         for (const std::string& p : {lenenc(1), column_definition({"b", 3, 0}), eof_payload(), lstr("7")})
           out += packet(seq++, p);
         return out + packet(seq, error);
       },
       0, "MySQL Query Failed: Table 'd.nope' doesn't exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bytes = c.reply();
    FakeMysqlServer server(Script{[&](const Send& send) { return send(bytes); }});
    auto got = mysql::mysql_query_to_frame(server.url(), "SELECT 1; SELECT 2; DO 3");
    if (!c.failure.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), c.failure);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->total_rows, c.rows);
    if (c.rows) {
      EXPECT_EQ(got->schema->column_names, std::vector<std::string>{"a"});
      EXPECT_EQ(first_block_column(*got, 0).value_at<int64_t>(1), 2);
    } else {
      EXPECT_TRUE(got->schema->column_names.empty());
    }
  }
}
