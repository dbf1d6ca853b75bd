// The SQL Server exports against the scripted TDS peer: what reaches the
// wire (encryption byte, TLS and SNI, LOGIN7 fields, RPC versus batch,
// statement texts, transaction descriptors) and what comes back (frames,
// counts, codes and stderr lines).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "capi/helper.h"
#include "connectors/sqlserver/tds_peer.h"
#include "engine/base/calendar.h"
#include "engine/connectors/sqlserver/connection.h"
#include "engine/connectors/sqlserver/execute.h"
#include "engine/connectors/sqlserver/scan.h"
#include "engine/connectors/sqlserver/wire.h"
#include "engine/connectors/sqlserver/writer.h"
#include "sorvan.h"

using namespace sorvan;
using namespace sorvan::test;

namespace {

#define START_PEER(peer, script)                                   \
  do {                                                              \
    if (auto why = (peer).start(script)) GTEST_SKIP() << *why;      \
  } while (0)

std::string tls_script(const std::string& rest = "") {
  const TestCertificate& c = test_certificate();
  return "{\"tls\":{\"key\":\"" + c.key + "\",\"cert\":\"" + c.cert + "\"}" + rest + "}";
}

// A response of a raw token stream.
std::string hex_response(const std::string& tokens) { return "{\"hex\":\"" + hex(tokens) + "\"}"; }

Frame take(sorvan_frame* h) {
  Frame f = *h;
  sorvan_free_manager(h);
  return f;
}

}  // namespace

TEST(SqlServerPeer, PlainLoginCarriesTheConfiguredFieldsAndReadsAnInt) {
  TdsPeer peer;
  START_PEER(peer, R"({"responses":[{"tokens":[{"t":"result","columns":[{"name":"","type":"bigint"}],"rows":[[1]]},{"t":"doneinproc","status":16,"count":1}]}]})");
  sorvan_frame* h = nullptr;
  const std::string conn = peer.conn("Encrypt=False;uid=u1;user=u2;pwd=pw;Database=sales");
  EXPECT_EQ(stderr_of([&] { h = sorvan_read_sqlserver(conn.c_str(), "SELECT 1"); }), "");
  ASSERT_NE(h, nullptr);
  Frame f = take(h);
  ASSERT_EQ(f.total_rows, 1u);
  ASSERT_EQ(f.schema->column_names, std::vector<std::string>{""});
  EXPECT_EQ(f.schema->column_types[0], ColumnType::int64());
  EXPECT_EQ(f.blocks[0].columns[0].value_at<int64_t>(0), 1);

  auto pre = peer.events("prelogin");
  ASSERT_EQ(pre.size(), 1u);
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
  START_PEER(peer, "{}");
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
  START_PEER(peer, tls_script());
  const std::string conn = "Server=localhost," + std::to_string(peer.port()) + ";uid=a;pwd=b";
  sorvan_frame* h = nullptr;
  const std::string err = stderr_of([&] { h = sorvan_read_sqlserver(conn.c_str(), "SELECT 1"); });
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(err.rfind("[SorvaN Error] SQL Server Scan Failed: MSSQL client connect failed: TLS handshake failed: "
                      "certificate verify failed: self-signed certificate", 0), 0u)
      << err;
  auto pre = peer.events("prelogin");
  ASSERT_EQ(pre.size(), 1u);
  EXPECT_EQ(TdsPeer::field(pre[0], "encryption"), "3");
  auto hello = peer.events("clienthello");
  ASSERT_EQ(hello.size(), 1u);
  EXPECT_EQ(TdsPeer::field(hello[0], "sni"), "localhost");
  EXPECT_TRUE(peer.events("login7").empty()) << "no login after a refused certificate";
}

TEST(SqlServerPeer, TrustServerCertificateEncryptsEverythingAndSendsNoSni) {
  if (test_certificate().key.empty()) GTEST_SKIP() << "openssl cannot make a test certificate";
  TdsPeer peer;
  START_PEER(peer, tls_script(R"(,"packetSize":512,"responses":[{"tokens":[{"t":"result","columns":[{"name":"s","type":"nvarchar"}],"rows":[["a"],["b"]]}]}])"));
  const std::string conn = "Server=localhost," + std::to_string(peer.port()) + ";uid=a;pwd=secret;TrustServerCertificate=true";
  // A statement longer than one 512-byte packet.
  const std::string sql = "SELECT '" + std::string(3000, 'x') + "'";
  sorvan_frame* h = nullptr;
  EXPECT_EQ(stderr_of([&] { h = sorvan_read_sqlserver(conn.c_str(), sql.c_str()); }), "");
  ASSERT_NE(h, nullptr);
  Frame f = take(h);
  ASSERT_EQ(f.total_rows, 2u);
  EXPECT_EQ(f.blocks[0].columns[0].text(1), "b");
  auto hello = peer.events("clienthello");
  ASSERT_EQ(hello.size(), 1u);
  EXPECT_EQ(TdsPeer::field(hello[0], "sni"), "null");
  auto login = peer.events("login7");
  ASSERT_EQ(login.size(), 1u);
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
  const std::vector<Case> cases = {
      {R"({"encryption":2})", "uid=a;pwd=b",
       "MSSQL client connect failed: the server does not support encryption, and Encrypt asks for it"},
      {R"({"encryption":3})", "Encrypt=false",
       "MSSQL client connect failed: the server requires encryption, and Encrypt=false turns it off"},
  };
  for (const Case& c : cases) {
    TdsPeer peer;
    START_PEER(peer, c.script);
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
    START_PEER(peer, c.script);
    const std::string conn = peer.conn(c.extra);
    int64_t rc = 0;
    const auto t0 = std::chrono::steady_clock::now();
    const std::string err = stderr_of([&] { rc = sorvan_execute_sqlserver(conn.c_str(), "SELECT 1"); });
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_EQ(rc, -100);
    EXPECT_EQ(err, "[SorvaN] sorvan_execute_sqlserver error: " + c.message + "\n") << c.script;
    EXPECT_TRUE(peer.events("rpc").empty());
  }
}

TEST(SqlServerPeer, ASilentServerDuringARequestTimesOut) {
  TdsPeer peer;
  START_PEER(peer, R"({"responses":[{"silent":true}]})");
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
  const int32_t days_2024 = static_cast<int32_t>(days_from_civil(2024, 1, 1) - days_from_civil(1900, 1, 1));
  const uint32_t date_1969 = static_cast<uint32_t>(days_from_civil(1969, 12, 31) - days_from_civil(1, 1, 1));
  t.row().u8(7).u16(static_cast<uint16_t>(-3)).u32(100000).u64(static_cast<uint64_t>(-9000000000LL));
  t.u8(8).u32(0).u32(12345);  // money: high half, low half
  t.u32(static_cast<uint32_t>(days_2024)).u32(1);
  t.u8(3).u8(date_1969 & 0xFF).u8((date_1969 >> 8) & 0xFF).u8(date_1969 >> 16);
  t.u8(0);  // NULL int
  t.done(0xFF, 0x10, 1);
  t.columns({{"other", std::string("\x38", 1)}}).row().u32(5).done(0xFF, 0x10, 1).done(0xFE, 0, 0);
  TdsPeer peer;
  START_PEER(peer, "{\"responses\":[" + hex_response(t.b) + "]}");
  sorvan_frame* h = nullptr;
  const std::string conn = peer.conn();
  EXPECT_EQ(stderr_of([&] { h = sorvan_read_sqlserver(conn.c_str(), "SELECT ..."); }), "");
  ASSERT_NE(h, nullptr);
  Frame f = take(h);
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
  EXPECT_EQ(c[6].value_at<int64_t>(0), -1);
  ASSERT_TRUE(c[7].validity.has_value());
  EXPECT_EQ((*c[7].validity)[0], 0);
  for (int i = 0; i < 7; ++i) EXPECT_FALSE(c[i].validity.has_value()) << "column " << i;
}

TEST(SqlServerPeer, EmptyAndMissingFirstResultsGiveAFrameWithoutColumns) {
  Tds empty;
  empty.columns({{"a", std::string("\x38", 1)}}).done(0xFF, 0x10, 0).columns({{"b", std::string("\x38", 1)}});
  empty.row().u32(1).done(0xFF, 0x10, 1).done(0xFE, 0, 0);
  Tds none;
  none.done(0xFF, 0x10, 3).done(0xFE, 0, 0);
  for (const std::string& tokens : {empty.b, none.b}) {
    TdsPeer peer;
    START_PEER(peer, "{\"responses\":[" + hex_response(tokens) + "]}");
    const std::string conn = peer.conn();
    sorvan_frame* h = sorvan_read_sqlserver(conn.c_str(), "x");
    ASSERT_NE(h, nullptr);
    Frame f = take(h);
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
  const std::vector<std::pair<std::string, std::string>> cases = {
      {before.b, "MSSQL query failed: server error 102 (severity 16, state 1, line 1): Incorrect syntax near 'FROM'."},
      {after.b, "MSSQL fetch results failed: server error 8134 (severity 16, state 1, line 1): Divide by zero error "
                "encountered."},
      {truncated.b, "MSSQL fetch results failed: the reply ended inside a token"},
  };
  for (const auto& [tokens, message] : cases) {
    TdsPeer peer;
    START_PEER(peer, "{\"responses\":[" + hex_response(tokens) + "]}");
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
    START_PEER(peer, "{\"responses\":[" + c.response + "]}");
    const std::string conn = peer.conn();
    int64_t rc = 0;
    EXPECT_EQ(stderr_of([&] { rc = sorvan_execute_sqlserver(conn.c_str(), "x"); }), c.line);
    EXPECT_EQ(rc, c.want) << c.response;
  }
}

TEST(SqlServerArguments, UnusableArgumentsAreSilentCodes) {
  const char* bad = "\xC3";
  Frame f;
  ASSERT_TRUE(add_block(f, make_block({"id"}, {make_i64_column(std::vector<int64_t>{1})})).ok());
  sorvan_frame* h = into_handle(std::move(f));
  struct Case {
    const char* what;
    std::function<bool()> call;
  };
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
  START_PEER(peer, R"({"responses":[{"tokens":[{"t":"doneinproc","status":16,"count":2},{"t":"doneinproc","status":16,"count":5},{"t":"doneproc","status":0,"count":0}]}]})");
  const std::string conn = peer.conn();
  EXPECT_EQ(sorvan_execute_sqlserver(conn.c_str(), "INSERT 2; INSERT 5"), 7);
  auto rpc = peer.events("rpc");
  ASSERT_EQ(rpc.size(), 1u);
  EXPECT_EQ(TdsPeer::field(TdsPeer::member(rpc[0], "params")->items[0], "value"), "INSERT 2; INSERT 5");
}

TEST(SqlServerPeer, RefusesWriteBatchesARealServerRefuses) {
  // The peer stands in for a server in the writer's tests: what a server
  // refuses to store, it refuses too (0: taken).
  TdsPeer peer;
  START_PEER(peer, R"({"tables":{"t":{"ts":"datetime","sd":"smalldatetime","d2":"datetime2","x":"float"}}})");
  struct Case {
    std::string sql;
    int32_t error;
  };
  const std::vector<Case> cases = {
      {"INSERT INTO [t] ([x]) VALUES (NaN);", 128},
      {"INSERT INTO [t] ([x]) VALUES (1), (-inf);", 128},
      {"INSERT INTO [t] ([x]) VALUES (Infinity);", 128},
      {"MERGE INTO [t] AS T USING (VALUES (NaN)) AS S ([x]) ON (T.[x] = S.[x]) WHEN NOT MATCHED THEN INSERT ([x]) "
       "VALUES (S.[x]);",
       207},
      {"INSERT INTO [dbo].[t] ([ts]) VALUES ('2024-01-01 00:00:00.123456');", 241},
      {"INSERT INTO [t] ([sd]) VALUES (N'2024-01-01 00:00:00.1234');", 241},
      {"INSERT INTO [t] ([ts]) VALUES (CAST('2024-01-01 00:00:00.1234567890' AS datetime2(6)));", 241},
      {"INSERT INTO [t] ([ts]) VALUES ('2024-01-01 00:00:00.123');", 0},
      {"INSERT INTO [t] ([d2]) VALUES ('2024-01-01 00:00:00.123456');", 0},
      {"INSERT INTO [t] ([ts], [sd]) VALUES (CAST('2024-01-01T00:00:00.123456' AS datetime2(6)), NULL);", 0},
      {"INSERT INTO [t] ([x]) VALUES (1.5), (-2), (NULL), (1e300);", 0},
  };
  for (const Case& c : cases) {
    auto conn = mssql::open_sqlserver_connection(peer.conn());
    ASSERT_TRUE(conn.ok()) << conn.error();
    auto r = conn->request(mssql::kPacketSqlBatch, mssql::build_sql_batch(c.sql, 0), mssql::ReplyOptions{});
    ASSERT_TRUE(r.ok()) << c.sql << ": " << r.error();
    if (c.error == 0) EXPECT_FALSE(r->error.has_value()) << c.sql << ": " << mssql::describe(*r->error);
    else if (!r->error) ADD_FAILURE() << c.sql << ": taken";
    else EXPECT_EQ(r->error->number, c.error) << c.sql;
  }
}

namespace {

uint64_t resident_bytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// A result of 300 text rows (some kilobytes), for a peer to trickle.
std::string long_result() {
  std::string rows;
  for (int i = 0; i < 300; ++i) rows += std::string(i ? "," : "") + "[\"row " + std::to_string(i) + "\"]";
  return R"({"t":"result","columns":[{"name":"s","type":"nvarchar"}],"rows":[)" + rows + "]}";
}

}  // namespace

TEST(SqlServerPeer, TricklesStallsAndEndlessRowsEndByTheirBounds) {
  // Each case: what the peer does -> the error the caller sees, within its
  // bound (the time-out named in the connection string) plus slack. The
  // cases run side by side, each against its own peer.
  const std::string endless = R"({"endless":{"columns":[{"name":"i","type":"bigint"},{"name":"s","type":"nvarchar"}],"row":[7,"endless row"]}})";
  const std::string trickled = R"({"trickle":40,"tokens":[)" + long_result() + "]}";
  struct Case {
    const char* what;
    std::string script;
    std::string options;
    const char* call;   // "read", "execute" or "write"
    std::string error;  // what the call fails with
    double bound;       // seconds
  };
  const std::vector<Case> cases = {
      {"trickles its login answer", R"({"login":{"trickle":100}})", "Encrypt=false;Connect Timeout=1", "execute",
       "MSSQL client connect failed: receive timed out", 1},
      {"never answers the login", R"({"login":"silent"})", "Encrypt=false;Connect Timeout=1", "read",
       "MSSQL client connect failed: receive timed out", 1},
      {"trickles a query's result", "{\"responses\":[" + trickled + "]}", "Encrypt=false;Command Timeout=1", "read",
       "MSSQL query failed: receive timed out", 1},
      {"trickles a statement's answer", "{\"responses\":[" + trickled + "]}", "Encrypt=false;Command Timeout=1",
       "execute", "MSSQL execute failed: receive timed out", 1},
      {"sends rows for ever to a statement", "{\"responses\":[" + endless + "]}", "Encrypt=false;Command Timeout=2",
       "execute", "MSSQL execute failed: receive timed out", 2},
      {"never answers a write batch", R"({"responses":[{"silent":true}]})", "Encrypt=false;Command Timeout=1", "write",
       "MSSQL result drain failed: receive timed out", 1},
      {"trickles a write batch's answer", R"({"responses":[{"trickle":200,"tokens":[{"t":"done","count":2}]}]})",
       "Encrypt=false;Command Timeout=1", "write", "MSSQL result drain failed: receive timed out", 1},
  };
  Frame rows;
  ASSERT_TRUE(add_block(rows, make_block({"id"}, {make_i64_column(std::vector<int64_t>{1, 2})})).ok());
  std::vector<std::unique_ptr<TdsPeer>> peers;
  for (const Case& c : cases) {
    peers.push_back(std::make_unique<TdsPeer>());
    START_PEER(*peers.back(), c.script);
  }
  struct Outcome {
    std::string error = "(no failure)";
    double seconds = 0;
  };
  std::vector<Outcome> got(cases.size());
  const uint64_t rss_before = resident_bytes();
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < cases.size(); ++i)
    threads.emplace_back([&, i] {
      const Case& c = cases[i];
      const std::string conn = peers[i]->conn(c.options);
      const auto t0 = std::chrono::steady_clock::now();
      Status st = ok_status();
      if (std::string(c.call) == "read") {
        auto r = mssql::sqlserver_query_to_frame(conn, "SELECT ...");
        if (!r) st = r.take_error();
      } else if (std::string(c.call) == "execute") {
        auto r = mssql::sqlserver_execute(conn, "SELECT ...");
        if (!r) st = r.take_error();
      } else {
        auto r = mssql::sqlserver_write_frame(rows, conn, "t", "append", {});
        if (!r) st = r.take_error();
      }
      got[i].seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (!st) got[i].error = st.error();
    });
  for (std::thread& t : threads) t.join();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(got[i].error, cases[i].error);
    EXPECT_GE(got[i].seconds, cases[i].bound * 0.9);
    EXPECT_LT(got[i].seconds, cases[i].bound + 5);
  }
  // Rows nobody keeps are not held.
  EXPECT_LT(resident_bytes(), rss_before + (64u << 20));
}

TEST(SqlServerPeer, EndlessRowsFailAtTheResultBudget) {
  TdsPeer peer;
  START_PEER(peer, R"({"responses":[{"endless":{"columns":[{"name":"i","type":"bigint"},{"name":"s","type":"nvarchar"}],"row":[7,"endless row"]}}]})");
  const auto t0 = std::chrono::steady_clock::now();
  auto r = mssql::sqlserver_query_to_frame(peer.conn("Encrypt=false;Command Timeout=30"), "SELECT ...",
                                           ResultBudget(1 << 20));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(starts_with(r.error(), "MSSQL fetch results failed: the result outgrew the memory budget of 1048576 "
                                     "bytes after "))
      << r.error();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}
