// The SQL Server exports: the connection-string check, and against the
// scripted TDS peer what reaches the wire (encryption byte, TLS and SNI,
// LOGIN7 fields, RPC versus batch, statement texts, transaction descriptors,
// batches of 500 inside one transaction and the rollback of a failed write)
// and what comes back (frames, counts, codes and stderr lines).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "../engine/connectors/sqlserver/tds_peer.h"
#include "capi/helper.h"
#include "engine/base/calendar.h"
#include "engine/connectors/sqlserver/wire.h"
#include "engine/connectors/sqlserver/writer.h"
#include "sorvan.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::test;
using sorvan::mssql::batches_per_run;

namespace {

// start returns a reason when the peer cannot run, and the test is then skipped, not failed.
// GTEST_SKIP returns from the enclosing function, so the macro belongs directly in a test body.
// do/while(0) makes it one statement.
#define SQLSERVER_START_PEER(peer, script)                     \
  do {                                                         \
    if (auto why = (peer).start(script)) GTEST_SKIP() << *why; \
  } while (0)

// rest is spliced in before the closing brace, so a non-empty rest must begin with a comma.
std::string sqlserver_tls_script(const std::string& rest = "") {
  const TestCertificate& c = test_certificate();
  return "{\"tls\":{\"key\":\"" + c.key + "\",\"cert\":\"" + c.cert + "\"}" + rest + "}";
}

// A response of a raw token stream.
std::string sqlserver_hex_response(const std::string& tokens) { return "{\"hex\":\"" + hex(tokens) + "\"}"; }

// The frame is copied out before the handle is freed, so later checks read the copy and no handle
// leaks.
Frame sqlserver_take(sorvan_frame* h) {
  Frame f = *h;
  sorvan_free_manager(h);
  return f;
}

// Every row is first marked valid, then one is cleared; row must be below c.len.
Column sqlserver_with_null(Column c, uint64_t row) {
  c.validity.emplace(c.len, static_cast<uint8_t>(1));
  (*c.validity)[row] = 0;
  return c;
}

// A frame of one block: id 0..n-1 and a name.
sorvan_frame* sqlserver_id_frame(int64_t n) {
  // Row i holds (i, "n" + i), so row 499 renders as (499, N'n499').
  std::vector<int64_t> ids;
  std::vector<std::string> names;
  for (int64_t i = 0; i < n; ++i) {
    ids.push_back(i);
    names.push_back("n" + std::to_string(i));
  }
  Frame f;
  EXPECT_TRUE(add_block(f, make_block({"id", "name"}, {make_i64_column(ids), make_text_column(names)})).ok());
  return into_handle(std::move(f));
}

// Rows in a statement's VALUES list.
std::size_t sqlserver_rows_in(const std::string& sql) {
  // n separators "), (" mean n + 1 rows, and text with no separator counts as one row. This holds
  // only while no value contains that sequence.
  std::size_t n = 0;
  for (std::size_t at = 0; (at = sql.find("), (", at)) != std::string::npos; ++at) ++n;
  return n + 1;
}

// A frame of one column per block.
sorvan_frame* sqlserver_blocks_frame(const std::string& name, std::vector<Column> blocks) {
  // Each column becomes its own block, which lets a test set the block boundaries.
  Frame f;
  for (Column& c : blocks) EXPECT_TRUE(add_block(f, make_block({name}, {std::move(c)})).ok());
  return into_handle(std::move(f));
}

}  // namespace

TEST(SqlServerConfigOk, ReturnsOneOrMinusOneWithALineOnlyForParseErrors) {
  struct Case {
    const char* text;
    int32_t want;
    std::string line;
  };
  // Only parse failures print a line: no Server key (an empty string included), a port that is not
  // a number, and a port above 65535. A null or non-UTF-8 text returns -1 silently.
  const std::vector<Case> cases = {
      {"Server=db1;Database=sales", 1, ""},
      {"Database=x", -1, "[SorvaN MSSQL] config parse error: MSSQL Config Error: Missing 'Server' in connection string\n"},
      {"", -1, "[SorvaN MSSQL] config parse error: MSSQL Config Error: Missing 'Server' in connection string\n"},
      {"server=db1,abc", -1, "[SorvaN MSSQL] config parse error: MSSQL Config Error: Invalid port in Server='db1,abc'\n"},
      {"server=db1,65536", -1,
       "[SorvaN MSSQL] config parse error: MSSQL Config Error: Invalid port in Server='db1,65536'\n"},
      {nullptr, -1, ""},
      {"server=\xC3", -1, ""},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    const int32_t got = sorvan_sqlserver_config_ok(c.text);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line) << (c.text ? c.text : "NULL");
    EXPECT_EQ(got, c.want) << (c.text ? c.text : "NULL");
  }
}

TEST(SqlServerPeer, PlainLoginCarriesTheConfiguredFieldsAndReadsAnInt) {
  TdsPeer peer;
  // The peer answers the one statement with a single unnamed bigint column holding 1.
  SQLSERVER_START_PEER(peer, R"({"responses":[{"tokens":[{"t":"result","columns":[{"name":"","type":"bigint"}],"rows":[[1]]},{"t":"doneinproc","status":16,"count":1}]}]})");
  sorvan_frame* h = nullptr;
  // Both uid and user are given, and the login carries uid's value, u1.
  const std::string conn = peer.conn("Encrypt=False;uid=u1;user=u2;pwd=pw;Database=sales");
  EXPECT_EQ(stderr_of([&] { h = sorvan_read_sqlserver(conn.c_str(), "SELECT 1"); }), "");
  ASSERT_NE(h, nullptr);
  Frame f = sqlserver_take(h);
  ASSERT_EQ(f.total_rows, 1u);
  ASSERT_EQ(f.schema->column_names, std::vector<std::string>{""});
  EXPECT_EQ(f.schema->column_types[0], ColumnType::int64());
  EXPECT_EQ(f.blocks[0].columns[0].value_at<int64_t>(0), 1);

  auto pre = peer.events("prelogin");
  ASSERT_EQ(pre.size(), 1u);
  // Encrypt=False sends the prelogin's no-encryption value, and no TLS handshake follows.
  EXPECT_EQ(TdsPeer::field(pre[0], "encryption"), "2");
  EXPECT_TRUE(peer.events("clienthello").empty()) << "no TLS record with Encrypt=False";
  auto login = peer.events("login7");
  ASSERT_EQ(login.size(), 1u);
  EXPECT_EQ(TdsPeer::field(login[0], "userName"), "u1");
  EXPECT_EQ(TdsPeer::field(login[0], "password"), "pw");
  EXPECT_EQ(TdsPeer::field(login[0], "database"), "sales");
  EXPECT_EQ(TdsPeer::field(login[0], "tdsVersion"), "74000004");
  EXPECT_EQ(TdsPeer::field(login[0], "serverName"), "127.0.0.1");
  EXPECT_EQ(TdsPeer::field(login[0], "encrypted"), "false");
  auto rpc = peer.events("rpc");
  ASSERT_EQ(rpc.size(), 1u);
  // The statement goes as an RPC, and the batch check at the end confirms no SQL batch was sent.
  EXPECT_EQ(TdsPeer::field(rpc[0], "proc"), "10") << "sp_executesql by its procedure id";
  const json::Value* params = TdsPeer::member(rpc[0], "params");
  ASSERT_TRUE(params && params->items.size() == 2);
  EXPECT_EQ(TdsPeer::field(params->items[0], "type"), "231") << "NVARCHAR";
  EXPECT_EQ(TdsPeer::field(params->items[0], "value"), "SELECT 1");
  EXPECT_EQ(TdsPeer::field(params->items[1], "value"), "");
  EXPECT_TRUE(peer.events("batch").empty());
}

TEST(SqlServerPeer, LoginWithoutPasswordSendsNoCredentials) {
  TdsPeer peer;
  SQLSERVER_START_PEER(peer, "{}");
  // A user with no password sends an empty user name as well, and no database is named.
  const std::string conn = peer.conn("Encrypt=no;User ID=bob");
  EXPECT_EQ(sorvan_execute_sqlserver(conn.c_str(), "SELECT 1"), 0);
  auto login = peer.events("login7");
  ASSERT_EQ(login.size(), 1u);
  EXPECT_EQ(TdsPeer::field(login[0], "userName"), "");
  EXPECT_EQ(TdsPeer::field(login[0], "password"), "");
  EXPECT_EQ(TdsPeer::field(login[0], "database"), "");
}

TEST(SqlServerPeer, DefaultEncryptionRefusesASelfSignedCertificate) {
  if (test_certificate().key.empty()) GTEST_SKIP() << "openssl cannot make a test certificate";
  TdsPeer peer;
  SQLSERVER_START_PEER(peer, sqlserver_tls_script());
  // Naming localhost instead of the peer's address lets the name reach SNI. With no Encrypt key
  // the default applies: the prelogin asks for encryption and the certificate is verified.
  const std::string conn = "Server=localhost," + std::to_string(peer.port()) + ";uid=a;pwd=b";
  sorvan_frame* h = nullptr;
  const std::string err = stderr_of([&] { h = sorvan_read_sqlserver(conn.c_str(), "SELECT 1"); });
  EXPECT_EQ(h, nullptr);
  // rfind at 0 is a prefix test, because the TLS library may add detail after the message.
  EXPECT_EQ(err.rfind("[SorvaN Error] SQL Server Scan Failed: MSSQL client connect failed: TLS handshake failed: "
                      "certificate verify failed: self-signed certificate", 0), 0u)
      << err;
  auto pre = peer.events("prelogin");
  ASSERT_EQ(pre.size(), 1u);
  EXPECT_EQ(TdsPeer::field(pre[0], "encryption"), "3");
  auto hello = peer.events("clienthello");
  ASSERT_EQ(hello.size(), 1u);
  EXPECT_EQ(TdsPeer::field(hello[0], "sni"), "localhost");
  // Verification fails before the login is sent, so no credentials cross the wire.
  EXPECT_TRUE(peer.events("login7").empty()) << "no login after a refused certificate";
}

TEST(SqlServerPeer, TrustServerCertificateEncryptsEverythingAndSendsNoSni) {
  if (test_certificate().key.empty()) GTEST_SKIP() << "openssl cannot make a test certificate";
  TdsPeer peer;
  // The peer sets the packet size to 512 bytes and returns one nvarchar column with two rows.
  SQLSERVER_START_PEER(peer, sqlserver_tls_script(R"(,"packetSize":512,"responses":[{"tokens":[{"t":"result","columns":[{"name":"s","type":"nvarchar"}],"rows":[["a"],["b"]]}]}])"));
  const std::string conn = "Server=localhost," + std::to_string(peer.port()) + ";uid=a;pwd=secret;TrustServerCertificate=true";
  // A statement longer than one 512-byte packet.
  const std::string sql = "SELECT '" + std::string(3000, 'x') + "'";
  sorvan_frame* h = nullptr;
  EXPECT_EQ(stderr_of([&] { h = sorvan_read_sqlserver(conn.c_str(), sql.c_str()); }), "");
  ASSERT_NE(h, nullptr);
  Frame f = sqlserver_take(h);
  ASSERT_EQ(f.total_rows, 2u);
  EXPECT_EQ(f.blocks[0].columns[0].text(1), "b");
  auto hello = peer.events("clienthello");
  ASSERT_EQ(hello.size(), 1u);
  EXPECT_EQ(TdsPeer::field(hello[0], "sni"), "null");
  auto login = peer.events("login7");
  ASSERT_EQ(login.size(), 1u);
  // The login and the later RPC are both encrypted, not only the login.
  EXPECT_EQ(TdsPeer::field(login[0], "encrypted"), "true");
  EXPECT_EQ(TdsPeer::field(login[0], "password"), "secret");
  auto rpc = peer.events("rpc");
  ASSERT_EQ(rpc.size(), 1u);
  EXPECT_EQ(TdsPeer::field(rpc[0], "encrypted"), "true");
  EXPECT_GT(std::stoi(TdsPeer::field(rpc[0], "packets")), 10) << "packets follow the server's packet size";
  EXPECT_EQ(TdsPeer::field(TdsPeer::member(rpc[0], "params")->items[0], "value"), sql);
}

TEST(SqlServerPeer, EncryptionDisagreementsFailTheConnection) {
  struct Case {
    std::string script;
    std::string extra;
    std::string message;
  };
  // Each case pairs a server encryption reply with a client setting it conflicts with. Both fail
  // with -100 before any login is sent.
  const std::vector<Case> cases = {
      {R"({"encryption":2})", "uid=a;pwd=b",
       "MSSQL client connect failed: the server does not support encryption, and Encrypt asks for it"},
      {R"({"encryption":3})", "Encrypt=false",
       "MSSQL client connect failed: the server requires encryption, and Encrypt=false turns it off"},
  };
  for (const Case& c : cases) {
    TdsPeer peer;
    SQLSERVER_START_PEER(peer, c.script);
    const std::string conn = peer.conn(c.extra);
    int64_t rc = 0;
    const std::string err = stderr_of([&] { rc = sorvan_execute_sqlserver(conn.c_str(), "SELECT 1"); });
    EXPECT_EQ(rc, -100);
    EXPECT_EQ(err, "[SorvaN] sorvan_execute_sqlserver error: " + c.message + "\n");
    EXPECT_TRUE(peer.events("login7").empty());
  }
}

TEST(SqlServerPeer, LoginFailuresRoutingAndSilence) {
  struct Case {
    std::string script;
    std::string extra;
    std::string message;
  };
  // Each login outcome ends with -100 and its own line. A server error reports its severity, state
  // and line. A routing reply is not followed. A reply without an acknowledgement is refused. A
  // silent login is cut off by Connect Timeout.
  const std::vector<Case> cases = {
      {R"({"login":{"error":{"number":18456,"message":"Login failed for user 'a'."}}})", "Encrypt=false",
       "MSSQL client connect failed: server error 18456 (severity 14, state 1, line 1): Login failed for user 'a'."},
      {R"({"login":{"routing":{"host":"elsewhere.example","port":1444}}})", "Encrypt=false",
       "MSSQL client connect failed: the server routes the connection to elsewhere.example:1444; redirection is not "
       "followed"},
      {R"({"login":{"noAck":true}})", "Encrypt=false",
       "MSSQL client connect failed: the server answered the login without acknowledging it"},
      {R"({"login":"silent"})", "Encrypt=false;Connect Timeout=1",
       "MSSQL client connect failed: receive timed out"},
  };
  for (const Case& c : cases) {
    TdsPeer peer;
    SQLSERVER_START_PEER(peer, c.script);
    const std::string conn = peer.conn(c.extra);
    int64_t rc = 0;
    const auto t0 = std::chrono::steady_clock::now();
    const std::string err = stderr_of([&] { rc = sorvan_execute_sqlserver(conn.c_str(), "SELECT 1"); });
    // The ten-second bound shows the silent case ended through the one-second timeout, not by
    // waiting on the peer.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_EQ(rc, -100);
    EXPECT_EQ(err, "[SorvaN] sorvan_execute_sqlserver error: " + c.message + "\n") << c.script;
    // No statement is sent after a failed login.
    EXPECT_TRUE(peer.events("rpc").empty());
  }
}

TEST(SqlServerPeer, ASilentServerDuringARequestTimesOut) {
  TdsPeer peer;
  SQLSERVER_START_PEER(peer, R"({"responses":[{"silent":true}]})");
  // Command Timeout=1 bounds the wait for a reply. The peer never answers, so the WAITFOR is never
  // run.
  const std::string conn = peer.conn("Encrypt=false;Command Timeout=1");
  int64_t rc = 0;
  const std::string err = stderr_of([&] { rc = sorvan_execute_sqlserver(conn.c_str(), "WAITFOR DELAY '1:00'"); });
  EXPECT_EQ(rc, -100);
  EXPECT_EQ(err, "[SorvaN] sorvan_execute_sqlserver error: MSSQL execute failed: receive timed out\n");
}

TEST(SqlServerPeer, ConnectFailuresNameTheirStep) {
  // A port nothing listens on, and a host with an instance name.
  struct Case {
    std::string conn;
    std::string prefix;
  };
  // Nothing listens on port 1, and the host with an instance name also ends in a TCP connect
  // failure. A config error is reported under execute's own prefix, unlike
  // sorvan_sqlserver_config_ok's "config parse error".
  const std::vector<Case> cases = {
      {"Server=127.0.0.1,1;Encrypt=false", "[SorvaN] sorvan_execute_sqlserver error: MSSQL TCP connect failed: "},
      {"Server=db1\\SQLEXPRESS;Connect Timeout=5", "[SorvaN] sorvan_execute_sqlserver error: MSSQL TCP connect failed: "},
      {"Database=x", "[SorvaN] sorvan_execute_sqlserver error: MSSQL Config Error: Missing 'Server' in connection string"},
  };
  for (const Case& c : cases) {
    int64_t rc = 0;
    const std::string err = stderr_of([&] { rc = sorvan_execute_sqlserver(c.conn.c_str(), "SELECT 1"); });
    EXPECT_EQ(rc, -100) << c.conn;
    EXPECT_EQ(err.rfind(c.prefix, 0), 0u) << err;
  }
}

TEST(SqlServerPeer, DotConnectsToLocalhostOn1433) {
  TdsPeer peer;
  // The test needs port 1433 free on this machine, and is skipped otherwise.
  if (auto why = peer.start("{}", 1433)) GTEST_SKIP() << "no peer on port 1433: " << *why;
  EXPECT_EQ(sorvan_execute_sqlserver("Server=.;Encrypt=false", "SELECT 1"), 0);
  auto c = peer.events("connect");
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(TdsPeer::field(c[0], "local"), "127.0.0.1:1433");
}

TEST(SqlServerPeer, ReadsTypesNullsAndOnlyTheFirstResult) {
  // tinyint 7, smallint -3, int 100000, bigint, money 1.2345, datetime
  // 2024-01-01 00:00:00.003, date 1969-12-31, a NULL int; then a second
  // result set that is dropped.
  Tds t;
  t.columns({{"ti", std::string("\x30", 1)},
             {"si", std::string("\x34", 1)},
             {"i", std::string("\x38", 1)},
             {"bi", std::string("\x7F", 1)},
             {"m", std::string("\x6E\x08", 2)},
             {"dt", std::string("\x3D", 1)},
             {"d", std::string("\x28", 1)},
             {"n", std::string("\x26\x04", 2)}});
  // The datetime value counts days from 1900-01-01. The date value counts days from 0001-01-01 and
  // is written as three little-endian bytes.
  const int32_t days_2024 = static_cast<int32_t>(days_from_civil(2024, 1, 1) - days_from_civil(1900, 1, 1));
  const uint32_t date_1969 = static_cast<uint32_t>(days_from_civil(1969, 12, 31) - days_from_civil(1, 1, 1));
  // Negative values are passed as their two's-complement unsigned bit patterns.
  t.row().u8(7).u16(static_cast<uint16_t>(-3)).u32(100000).u64(static_cast<uint64_t>(-9000000000LL));
  // 12345 in the low half, with a zero high half, reads as 12345 / 10000 = 1.2345.
  t.u8(8).u32(0).u32(12345);  // money: high half, low half
  // The second half is one tick of 1/300 second, which comes back as 3333 microseconds.
  t.u32(static_cast<uint32_t>(days_2024)).u32(1);
  t.u8(3).u8(date_1969 & 0xFF).u8((date_1969 >> 8) & 0xFF).u8(date_1969 >> 16);
  t.u8(0);  // NULL int
  t.done(0xFF, 0x10, 1);
  // The second result set, with its column "other", is dropped, so the frame keeps the first
  // result's eight columns.
  t.columns({{"other", std::string("\x38", 1)}}).row().u32(5).done(0xFF, 0x10, 1).done(0xFE, 0, 0);
  TdsPeer peer;
  SQLSERVER_START_PEER(peer, "{\"responses\":[" + sqlserver_hex_response(t.b) + "]}");
  sorvan_frame* h = nullptr;
  const std::string conn = peer.conn();
  EXPECT_EQ(stderr_of([&] { h = sorvan_read_sqlserver(conn.c_str(), "SELECT ..."); }), "");
  ASSERT_NE(h, nullptr);
  Frame f = sqlserver_take(h);
  ASSERT_EQ(f.total_rows, 1u);
  ASSERT_EQ(f.schema->column_names.size(), 8u);
  const auto& c = f.blocks[0].columns;
  EXPECT_EQ(c[0].value_at<int64_t>(0), 7);
  EXPECT_EQ(c[1].value_at<int64_t>(0), -3);
  EXPECT_EQ(c[2].value_at<int64_t>(0), 100000);
  EXPECT_EQ(c[3].value_at<int64_t>(0), -9000000000LL);
  EXPECT_EQ(c[4].value_at<double>(0), 1.2345);
  EXPECT_EQ(f.schema->column_types[5], ColumnType::timestamp());
  EXPECT_EQ(c[5].value_at<int64_t>(0), days_from_civil(2024, 1, 1) * 86400000000LL + 3333);
  EXPECT_EQ(f.schema->column_types[6], ColumnType::date());
  // The date comes back as days from 1970-01-01, so 1969-12-31 is -1.
  EXPECT_EQ(c[6].value_at<int64_t>(0), -1);
  ASSERT_TRUE(c[7].validity.has_value());
  EXPECT_EQ((*c[7].validity)[0], 0);
  // Columns with no NULL carry no validity at all, not an all-ones one.
  for (int i = 0; i < 7; ++i) EXPECT_FALSE(c[i].validity.has_value()) << "column " << i;
}

TEST(SqlServerPeer, EmptyAndMissingFirstResultsGiveAFrameWithoutColumns) {
  Tds empty;
  // The first result describes column a but ends with no rows. The later result, which has a row,
  // is still ignored.
  empty.columns({{"a", std::string("\x38", 1)}}).done(0xFF, 0x10, 0).columns({{"b", std::string("\x38", 1)}});
  empty.row().u32(1).done(0xFF, 0x10, 1).done(0xFE, 0, 0);
  Tds none;
  // Only done tokens and no column description, so there is no result to read.
  none.done(0xFF, 0x10, 3).done(0xFE, 0, 0);
  for (const std::string& tokens : {empty.b, none.b}) {
    TdsPeer peer;
    SQLSERVER_START_PEER(peer, "{\"responses\":[" + sqlserver_hex_response(tokens) + "]}");
    const std::string conn = peer.conn();
    sorvan_frame* h = sorvan_read_sqlserver(conn.c_str(), "x");
    ASSERT_NE(h, nullptr);
    Frame f = sqlserver_take(h);
    EXPECT_EQ(f.total_rows, 0u);
    EXPECT_TRUE(f.blocks.empty());
    EXPECT_TRUE(f.schema->column_names.empty());
  }
}

TEST(SqlServerPeer, QueryFailuresBeforeAndAfterTheFirstDescription) {
  Tds before;
  before.error(102, "Incorrect syntax near 'FROM'.").done(0xFE, 0x02, 0);
  Tds after;
  after.columns({{"a", std::string("\x38", 1)}}).row().u32(1).done(0xFF, 0x10, 1);
  after.error(8134, "Divide by zero error encountered.").done(0xFE, 0x02, 0);
  Tds truncated;
  truncated.columns({{"a", std::string("\x38", 1)}}).row().u16(1);
  // An error before any column description reports "query failed", and one after rows have arrived
  // reports "fetch results failed". The truncated reply writes a 2-byte value where the same
  // column type takes 4 bytes at 816.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {before.b, "MSSQL query failed: server error 102 (severity 16, state 1, line 1): Incorrect syntax near 'FROM'."},
      {after.b, "MSSQL fetch results failed: server error 8134 (severity 16, state 1, line 1): Divide by zero error "
                "encountered."},
      {truncated.b, "MSSQL fetch results failed: the reply ended inside a token"},
  };
  for (const auto& [tokens, message] : cases) {
    TdsPeer peer;
    SQLSERVER_START_PEER(peer, "{\"responses\":[" + sqlserver_hex_response(tokens) + "]}");
    const std::string conn = peer.conn();
    sorvan_frame* h = nullptr;
    const std::string err = stderr_of([&] { h = sorvan_read_sqlserver(conn.c_str(), "x"); });
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(err, "[SorvaN Error] SQL Server Scan Failed: " + message + "\n");
  }
}

TEST(SqlServerPeer, ExecuteCountsSelectRowsAndReportsServerErrors) {
  struct Case {
    std::string response;
    int64_t want;
    std::string line;
  };
  // A SELECT's rows count as affected rows (4). A done token whose status lacks the count bit adds
  // nothing, so of the two doneproc tokens only the 3 is taken. A server error returns -100 with
  // one line.
  const std::vector<Case> cases = {
      {R"({"tokens":[{"t":"result","columns":[{"name":"a","type":"int"}],"rows":[[1],[2],[3],[4]]},{"t":"doneinproc","status":16,"count":4}]})",
       4, ""},
      {R"({"tokens":[{"t":"doneinproc","status":0,"count":0}]})", 0, ""},
      {R"({"tokens":[{"t":"doneproc","status":16,"count":3},{"t":"doneproc","status":0,"count":9}]})", 3, ""},
      {R"({"tokens":[{"t":"error","number":2627,"message":"Violation of PRIMARY KEY constraint."},{"t":"doneproc","status":2,"count":0}]})",
       -100,
       "[SorvaN] sorvan_execute_sqlserver error: MSSQL execute failed: server error 2627 (severity 16, state 1, line 1): "
       "Violation of PRIMARY KEY constraint.\n"},
  };
  for (const Case& c : cases) {
    TdsPeer peer;
    SQLSERVER_START_PEER(peer, "{\"responses\":[" + c.response + "]}");
    const std::string conn = peer.conn();
    int64_t rc = 0;
    EXPECT_EQ(stderr_of([&] { rc = sorvan_execute_sqlserver(conn.c_str(), "x"); }), c.line);
    EXPECT_EQ(rc, c.want) << c.response;
  }
}

TEST(SqlServerArguments, UnusableArgumentsAreSilentCodes) {
  // A lone lead byte with no continuation, so it is not valid UTF-8.
  const char* bad = "\xC3";
  Frame f;
  ASSERT_TRUE(add_block(f, make_block({"id"}, {make_i64_column(std::vector<int64_t>{1})})).ok());
  sorvan_frame* h = into_handle(std::move(f));
  struct Case {
    const char* what;
    std::function<bool()> call;
  };
  // read returns null for any bad argument. execute returns -1 for the connection and -2 for the
  // statement. write returns -1 to -5 for frame, connection, table, mode and keys in argument
  // order. No case prints anything. The keys check is reached with "upsert".
  const std::vector<Case> cases = {
      {"read, NULL connection", [] { return sorvan_read_sqlserver(nullptr, "SELECT 1") == nullptr; }},
      {"read, NULL query", [] { return sorvan_read_sqlserver("Server=x", nullptr) == nullptr; }},
      {"read, non-UTF-8 query", [&] { return sorvan_read_sqlserver("Server=x", bad) == nullptr; }},
      {"execute, NULL both", [] { return sorvan_execute_sqlserver(nullptr, nullptr) == -1; }},
      {"execute, non-UTF-8 connection", [&] { return sorvan_execute_sqlserver(bad, "x") == -1; }},
      {"execute, NULL statement", [] { return sorvan_execute_sqlserver("Server=x", nullptr) == -2; }},
      {"write, NULL frame", [] { return sorvan_write_sqlserver(nullptr, "Server=x", "t", "append", "[]") == -1; }},
      {"write, NULL connection", [&] { return sorvan_write_sqlserver(h, nullptr, "t", "append", "[]") == -2; }},
      {"write, bad table", [&] { return sorvan_write_sqlserver(h, "Server=x", bad, "append", "[]") == -3; }},
      {"write, NULL mode", [&] { return sorvan_write_sqlserver(h, "Server=x", "t", nullptr, "[]") == -4; }},
      {"write, NULL keys", [&] { return sorvan_write_sqlserver(h, "Server=x", "t", "upsert", nullptr) == -5; }},
  };
  for (const Case& c : cases) {
    bool ok = false;
    EXPECT_EQ(stderr_of([&] { ok = c.call(); }), "") << c.what;
    EXPECT_TRUE(ok) << c.what;
  }
  sorvan_free_manager(h);
}

TEST(SqlServerPeer, ExecuteSumsDoneInProcCounts) {
  TdsPeer peer;
  SQLSERVER_START_PEER(peer, R"({"responses":[{"tokens":[{"t":"doneinproc","status":16,"count":2},{"t":"doneinproc","status":16,"count":5},{"t":"doneproc","status":0,"count":0}]}]})");
  const std::string conn = peer.conn();
  // Counts 2 + 5 = 7. The final doneproc reports 0 without the count bit and adds nothing. The
  // whole text travels as one RPC.
  EXPECT_EQ(sorvan_execute_sqlserver(conn.c_str(), "INSERT 2; INSERT 5"), 7);
  auto rpc = peer.events("rpc");
  ASSERT_EQ(rpc.size(), 1u);
  EXPECT_EQ(TdsPeer::field(TdsPeer::member(rpc[0], "params")->items[0], "value"), "INSERT 2; INSERT 5");
}

TEST(SqlServerWriter, WritesBatchesOf500InsideOneTransaction) {
  TdsPeer peer;
  if (auto why = peer.start("{}")) GTEST_SKIP() << *why;
  // 1234 rows give BEGIN, inserts of 500, 500 and 234, and COMMIT, five batches in all.
  sorvan_frame* h = sqlserver_id_frame(1234);
  const std::string conn = peer.conn();
  testing::internal::CaptureStderr();
  EXPECT_EQ(sorvan_write_sqlserver(h, conn.c_str(), "sales.t", "append", "[]"), 1234);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  sorvan_free_manager(h);
  auto batches = peer.events("batch");
  ASSERT_EQ(batches.size(), 5u);
  EXPECT_EQ(TdsPeer::field(batches[0], "text"), "BEGIN TRANSACTION");
  // BEGIN goes out before any transaction exists, so its descriptor is zero. Every later request
  // carries the descriptor the peer returned.
  EXPECT_EQ(TdsPeer::field(batches[0], "transaction"), "0000000000000000");
  const std::string tx = TdsPeer::field(batches[1], "transaction");
  EXPECT_NE(tx, "0000000000000000") << "requests inside the transaction carry its descriptor";
  const std::size_t want_rows[] = {500, 500, 234};
  for (int i = 0; i < 3; ++i) {
    const std::string sql = TdsPeer::field(batches[1 + i], "text");
    // The name "sales.t" is split on its dot and each part bracket-quoted.
    EXPECT_EQ(sql.rfind("INSERT INTO [sales].[t] ([id], [name]) VALUES (", 0), 0u) << sql.substr(0, 80);
    EXPECT_EQ(sqlserver_rows_in(sql), want_rows[i]);
    EXPECT_EQ(TdsPeer::field(batches[1 + i], "transaction"), tx);
  }
  // Batch one ends at row 499, the 500th row, with a semicolon.
  EXPECT_NE(TdsPeer::field(batches[1], "text").find("(499, N'n499');"), std::string::npos);
  EXPECT_EQ(TdsPeer::field(batches[4], "text"), "COMMIT TRANSACTION");
  EXPECT_TRUE(peer.events("rpc").empty()) << "rows travel as SQL batches";
}

TEST(SqlServerWriter, AFailedBatchRollsBackAndNamesItsRows) {
  TdsPeer peer;
  // The peer accepts the first insert and fails the second with a key violation.
  if (auto why = peer.start(R"({"responses":[{"tokens":[{"t":"done","status":16,"count":500}]},
      {"tokens":[{"t":"error","number":2627,"message":"Violation of PRIMARY KEY constraint 'pk'."},{"t":"done","status":2,"count":0}]}]})"))
    GTEST_SKIP() << *why;
  sorvan_frame* h = sqlserver_id_frame(1500);
  const std::string conn = peer.conn();
  testing::internal::CaptureStderr();
  // The failed batch's rows are named as the half-open range 500..1000. After BEGIN and the two
  // inserts, a rollback follows inside the same transaction, four batches in all.
  EXPECT_EQ(sorvan_write_sqlserver(h, conn.c_str(), "t", "append", "[]"), -100);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[SorvaN] sorvan_write_sqlserver error: MSSQL write failed (rows 500..1000): server error 2627 (severity "
            "16, state 1, line 1): Violation of PRIMARY KEY constraint 'pk'.\n");
  sorvan_free_manager(h);
  auto batches = peer.events("batch");
  ASSERT_EQ(batches.size(), 4u);
  EXPECT_EQ(TdsPeer::field(batches[3], "text"), "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION");
  EXPECT_EQ(TdsPeer::field(batches[3], "transaction"), TdsPeer::field(batches[1], "transaction"));
}

TEST(SqlServerWriter, AValueThatCannotBeWrittenStopsAtItsBatch) {
  // Batches are rendered ahead of the one on the wire: a date outside the
  // calendar in the sixth batch still lets the first five go, then rolls
  // back and names the sixth's rows.
  TdsPeer peer;
  if (auto why = peer.start("{}")) GTEST_SKIP() << *why;
  // 3500 rows of day 19000, with row 2700 one day past the calendar's end, in the sixth batch
  // (rows 2500..3000).
  std::vector<int64_t> days(3500, 19000);
  days[2700] = calendar_max_days() + 1;
  sorvan_frame* h = sqlserver_blocks_frame("d", {make_i64_column(days, ColumnType::date())});
  const std::string conn = peer.conn();
  testing::internal::CaptureStderr();
  EXPECT_EQ(sorvan_write_sqlserver(h, conn.c_str(), "t", "append", "[]"), -100);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[SorvaN] sorvan_write_sqlserver error: MSSQL write failed (rows 2500..3000): day " +
                std::to_string(days[2700]) + " is outside the calendar's years\n");
  sorvan_free_manager(h);
  auto batches = peer.events("batch");
  // BEGIN, the five good inserts and the rollback make seven batches. The sixth insert is rendered
  // but never sent.
  ASSERT_EQ(batches.size(), 7u);
  EXPECT_EQ(sqlserver_rows_in(TdsPeer::field(batches[5], "text")), 500u);
  EXPECT_EQ(TdsPeer::field(batches[6], "text"), "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION");
}

TEST(SqlServerWriter, UpsertNullsAndEmptyFrames) {
  TdsPeer peer;
  if (auto why = peer.start("{}")) GTEST_SKIP() << *why;
  const std::string conn = peer.conn();
  // The quote in O'Brien must be doubled, and the second name is NULL.
  Column name = make_text_column({"O'Brien", "x"});
  name.validity.emplace(2, static_cast<uint8_t>(1));
  (*name.validity)[1] = 0;
  Frame f;
  ASSERT_TRUE(add_block(f, make_block({"id", "name"}, {make_i64_column(std::vector<int64_t>{1, 2}), name})).ok());
  sorvan_frame* h = into_handle(std::move(f));
  // With key column id, upsert sends one MERGE between BEGIN and COMMIT, three batches in all.
  EXPECT_EQ(sorvan_write_sqlserver(h, conn.c_str(), "t", "upsert", "[\"id\"]"), 2);
  sorvan_free_manager(h);
  auto batches = peer.events("batch");
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(TdsPeer::field(batches[1], "text"),
            "MERGE INTO [t] AS T USING (VALUES (1, N'O''Brien'), (2, NULL)) AS S ([id], [name]) ON (T.[id] = S.[id]) "
            "WHEN MATCHED THEN UPDATE SET T.[name] = S.[name] WHEN NOT MATCHED THEN INSERT ([id], [name]) VALUES "
            "(S.[id], S.[name]);");

  // No rows: a login, then nothing; an unreachable server fails even then.
  sorvan_frame* empty = into_handle(empty_frame());
  EXPECT_EQ(sorvan_write_sqlserver(empty, conn.c_str(), "t", "append", "[]"), 0);
  // The empty frame still logs in (a second login) but adds no batch, not even BEGIN.
  EXPECT_EQ(peer.events("login7").size(), 2u);
  EXPECT_EQ(peer.events("batch").size(), 3u);
  testing::internal::CaptureStderr();
  // With no rows the connection is still made, so an unreachable server still returns -100.
  EXPECT_EQ(sorvan_write_sqlserver(empty, "Server=127.0.0.1,1;Encrypt=false", "t", "append", "[]"), -100);
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind(
                "[SorvaN] sorvan_write_sqlserver error: MSSQL TCP connect failed: ", 0),
            0u);
  sorvan_free_manager(empty);
}

TEST(SqlServerWriter, WritesWhatEveryDateTimeColumnTakesAndRefusesNonFiniteFloats) {
  // Each case: a frame written into table t whose column types the peer
  // knows -> the code, the line, and what the peer did.
  const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    std::string column_type;
    std::function<sorvan_frame*()> frame;
    int64_t rc;
    std::string line;
    std::string peer;  // "rows" (stored), "refused" (error 241 from the peer), "none" (no login)
  };
  // Microsecond timestamps are stored in both datetime and datetime2. Text with three fraction
  // digits goes into datetime, but six digits draws the peer's error 241 and a rollback. NaN or an
  // infinity is refused before any connection, with its row counted across blocks: -inf is row 3,
  // after block one's two rows. A NaN under NULL is written as NULL.
  const std::vector<Case> cases = {
      {"microsecond timestamps into datetime", "datetime",
       [] { return sqlserver_blocks_frame("ts", {make_i64_column(std::vector<int64_t>{-1, 1500001}, ColumnType::timestamp())}); },
       2, "", "rows"},
      {"microsecond timestamps into datetime2", "datetime2",
       [] { return sqlserver_blocks_frame("ts", {make_i64_column(std::vector<int64_t>{0}, ColumnType::timestamp())}); }, 1, "",
       "rows"},
      {"text with 3 fraction digits into datetime", "datetime",
       [] { return sqlserver_blocks_frame("ts", {make_text_column({"2024-01-01 10:00:00.123"})}); }, 1, "", "rows"},
      {"text with 6 fraction digits into datetime (refused by a server too)", "datetime",
       [] { return sqlserver_blocks_frame("ts", {make_text_column({"2024-01-01 10:00:00.123456"})}); }, -100,
       "[SorvaN] sorvan_write_sqlserver error: MSSQL write failed (rows 0..1): server error 241 (severity 16, state "
       "1, line 1): Conversion failed when converting date and/or time from character string.\n",
       "refused"},
      {"NaN", "float", [=] { return sqlserver_blocks_frame("x", {make_f64_column(std::vector<double>{1.5, nan})}); }, -100,
       "[SorvaN] sorvan_write_sqlserver error: MSSQL write failed: column 'x' holds nan at row 1; SQL Server float "
       "columns take no NaN or infinity (nothing was written)\n",
       "none"},
      {"an infinity in a later block", "float",
       [=] {
         return sqlserver_blocks_frame("x", {make_f64_column(std::vector<double>{1, 2}), make_f64_column(std::vector<double>{3, -inf})});
       },
       -100,
       "[SorvaN] sorvan_write_sqlserver error: MSSQL write failed: column 'x' holds -inf at row 3; SQL Server float "
       "columns take no NaN or infinity (nothing was written)\n",
       "none"},
      {"NaN under a NULL", "float",
       [=] { return sqlserver_blocks_frame("x", {sqlserver_with_null(make_f64_column(std::vector<double>{nan, 0.25}), 0)}); }, 2, "",
       "rows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TdsPeer peer;
    // The table's column name must match the frame's: "x" for float cases, "ts" otherwise.
    const std::string column = c.column_type == "float" ? "x" : "ts";
    // The script tells the peer table t's column type, so it can store or refuse values as that
    // type would.
    if (auto why = peer.start(R"({"tables":{"t":{")" + column + R"(":")" + c.column_type + R"("}}})"))
      GTEST_SKIP() << *why;
    sorvan_frame* h = c.frame();
    const std::string conn = peer.conn();
    int64_t rc = 0;
    EXPECT_EQ(stderr_of([&] { rc = sorvan_write_sqlserver(h, conn.c_str(), "t", "append", "[]"); }), c.line);
    sorvan_free_manager(h);
    EXPECT_EQ(rc, c.rc);
    // Cases refused before connecting stop here, since the peer holds no rows and no batches.
    if (c.peer == "none") {
      EXPECT_TRUE(peer.events("login7").empty()) << "refused before connecting";
      continue;
    }
    EXPECT_EQ(peer.events("refused").size(), c.peer == "refused" ? 1u : 0u);
    EXPECT_EQ(peer.events("rows").size(), c.peer == "rows" ? 1u : 0u);
    if (c.peer == "refused") {
      auto batches = peer.events("batch");
      EXPECT_EQ(TdsPeer::field(batches.back(), "text"), "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION");
    }
  }
}

TEST(SqlServerWriter, TimestampsTravelAsTypedValues) {
  TdsPeer peer;
  if (auto why = peer.start(R"({"tables":{"t":{"ts":"datetime"}}})")) GTEST_SKIP() << *why;
  // 86399999999 microseconds is one day less one microsecond, so 1970-01-01T23:59:59.999999.
  sorvan_frame* h = sqlserver_blocks_frame("ts", {make_i64_column(std::vector<int64_t>{-1, 86399999999}, ColumnType::timestamp())});
  const std::string conn = peer.conn();
  EXPECT_EQ(sorvan_write_sqlserver(h, conn.c_str(), "t", "append", "[]"), 2);
  sorvan_free_manager(h);
  auto rows = peer.events("rows");
  ASSERT_EQ(rows.size(), 1u);
  // Timestamps travel as casts typed datetime2(6) even into a datetime column, keeping all six
  // fraction digits.
  EXPECT_EQ(TdsPeer::field(rows[0], "rows"),
            R"j([[{"k":"cast","v":"1969-12-31T23:59:59.999999","type":"datetime2(6)"}],)j"
            R"j([{"k":"cast","v":"1970-01-01T23:59:59.999999","type":"datetime2(6)"}]])j");
}

namespace {

// The ids of every accepted batch the peer logged, one list a batch.
std::vector<std::vector<int64_t>> sqlserver_logged_ids(const TdsPeer& peer) {
  // Rows with no items are skipped, and each row's first item is read as its id.
  std::vector<std::vector<int64_t>> out;
  for (const auto& ev : peer.events("rows")) {
    std::vector<int64_t> ids;
    if (const auto* rows = TdsPeer::member(ev, "rows"))
      for (const auto& row : rows->items)
        if (!row.items.empty()) ids.push_back(std::stoll(TdsPeer::field(row.items[0], "v")));
    out.push_back(std::move(ids));
  }
  return out;
}

}  // namespace

TEST(SqlServerWriter, BatchesKeepTheirOrderAcrossRunsAndBlocks) {
  // Blocks of 1200, 0, 700 and 2600 rows: eleven batches (never across a
  // block), in runs of eight, the second run starting inside the last block
  // and ending short. With a day outside the calendar in the tenth batch,
  // the nine before it go (the first of its run included), then the
  // rollback, and the tenth's rows are named.
  for (const bool bad_day : {false, true}) {
    SCOPED_TRACE(bad_day ? "bad day" : "all rows");
    TdsPeer peer;
    if (auto why = peer.start("{}")) GTEST_SKIP() << *why;
    Frame f;
    int64_t next_id = 0;
    // 4500 rows in all. Batches never cross a block: 1200 gives 500, 500, 200; 0 gives none; 700
    // gives 500, 200; 2600 gives five of 500 and one of 100. That makes eleven, as sizes lists.
    for (const int64_t rows : {1200, 0, 700, 2600}) {
      std::vector<int64_t> ids(static_cast<std::size_t>(rows)), days(static_cast<std::size_t>(rows), 19000);
      for (auto& id : ids) id = next_id++;
      // Row 2200 of the last block falls in its batch 2000..2500, the tenth overall. The error
      // names that range counted within the block, not the frame's rows 3900..4400.
      if (bad_day && rows == 2600) days[2200] = calendar_max_days() + 1;  // row 2200 of the block: batch 10
      ASSERT_TRUE(add_block(f, make_block({"id", "day"}, {make_i64_column(ids), make_i64_column(days, ColumnType::date())})).ok());
    }
    // With eight batches per run, the first run takes batches 0..7 and the second takes 8..10,
    // three short of a full run. A failure in batch 9 still lets batch 8 through.
    ASSERT_EQ(batches_per_run(f), 8u);
    sorvan_frame* h = into_handle(std::move(f));
    const std::string conn = peer.conn();
    testing::internal::CaptureStderr();
    const int64_t written = sorvan_write_sqlserver(h, conn.c_str(), "t", "append", "[]");
    const std::string err = testing::internal::GetCapturedStderr();
    sorvan_free_manager(h);
    const auto logged = sqlserver_logged_ids(peer);
    const std::vector<std::size_t> sizes = {500, 500, 200, 500, 200, 500, 500, 500, 500, 500, 100};
    // With the bad day, nine batches reach the peer; otherwise all eleven do.
    const std::size_t sent = bad_day ? 9 : sizes.size();
    ASSERT_EQ(logged.size(), sent);
    int64_t id = 0;
    for (std::size_t b = 0; b < sent; ++b) {
      ASSERT_EQ(logged[b].size(), sizes[b]) << "batch " << b;
      // Ids must rise by one across every logged batch, so order holds across blocks and runs.
      for (int64_t got : logged[b]) ASSERT_EQ(got, id++) << "batch " << b;
    }
    const auto batches = peer.events("batch");
    ASSERT_FALSE(batches.empty());
    if (!bad_day) {
      EXPECT_EQ(written, 4500);
      EXPECT_EQ(err, "");
      EXPECT_EQ(TdsPeer::field(batches.back(), "text"), "COMMIT TRANSACTION");
    } else {
      EXPECT_EQ(written, -100);
      EXPECT_EQ(err, "[SorvaN] sorvan_write_sqlserver error: MSSQL write failed (rows 2000..2500): day " +
                         std::to_string(calendar_max_days() + 1) + " is outside the calendar's years\n");
      EXPECT_EQ(TdsPeer::field(batches.back(), "text"), "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION");
    }
  }
}
