// The SQL Server connector against the scripted TDS peer: the write batches
// the peer refuses as a server would, peers that trickle, stall or send rows
// for ever (each call ends by its bound), and the result budget. (The
// exports against the peer are tested in tests/capi/sqlserver_test.cpp.)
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

// Starts the peer, and when start gives a reason (node missing, or the peer never printed its
// port) the test is skipped rather than failed. GTEST_SKIP returns from the enclosing test body,
// so inside a start loop one missing node skips the whole test. The do/while makes the macro a
// single statement.
#define START_PEER(peer, script)                                   \
  do {                                                              \
    if (auto why = (peer).start(script)) GTEST_SKIP() << *why;      \
  } while (0)

}  // namespace

TEST(SqlServerPeer, RefusesWriteBatchesARealServerRefuses) {
  // The peer stands in for a server in the writer's tests: what a server
  // refuses to store, it refuses too (0: taken).
  TdsPeer peer;
  START_PEER(peer, R"({"tables":{"t":{"ts":"datetime","sd":"smalldatetime","d2":"datetime2","x":"float"}}})");
  struct Case {
    std::string sql;
    int32_t error;
  };
  // The expected numbers are the ones the peer replies with. NaN and the infinities are refused
  // with 128 in INSERT and with 207 in MERGE. Datetime or smalldatetime literals with more
  // fractional digits than the column holds get 241, and so does a ten-digit literal cast to
  // datetime2(6) into datetime. A six-digit cast, three digits into datetime, six into datetime2,
  // and finite floats up to 1e300 are all taken.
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
    // Each case gets a fresh connection, so an error reply in one case leaves no connection state
    // for the next.
    auto conn = mssql::open_sqlserver_connection(peer.conn());
    ASSERT_TRUE(conn.ok()) << conn.error();
    auto r = conn->request(mssql::kPacketSqlBatch, mssql::build_sql_batch(c.sql, 0), mssql::ReplyOptions{});
    ASSERT_TRUE(r.ok()) << c.sql << ": " << r.error();
    // gtest evaluates the streamed message only when the expectation fails, which is only when an
    // error is present. So *r->error is never dereferenced while empty.
    if (c.error == 0) EXPECT_FALSE(r->error.has_value()) << c.sql << ": " << mssql::describe(*r->error);
    else if (!r->error) ADD_FAILURE() << c.sql << ": taken";
    else EXPECT_EQ(r->error->number, c.error) << c.sql;
  }
}

namespace {

// Resident set size from /proc/self/status. The VmRSS figure is in kB, hence the factor 1024;
// stoull skips the leading spaces and stops at " kB". When the file or line is absent it returns
// 0, and the memory check at the end of the next test then passes trivially.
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
  // A comma precedes every row but the first, giving ["row 0"],["row 1"],… up to ["row 299"].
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
  // Each peer is held behind unique_ptr because TdsPeer deletes its copy constructor. That also
  // leaves it with no move constructor, so vector growth could not move it. All peers start before
  // any thread, so a skip happens before any thread exists.
  std::vector<std::unique_ptr<TdsPeer>> peers;
  for (const Case& c : cases) {
    peers.push_back(std::make_unique<TdsPeer>());
    START_PEER(*peers.back(), c.script);
  }
  struct Outcome {
    std::string error = "(no failure)";
    double seconds = 0;
  };
  // The vector is pre-sized so each thread writes only its own slot and needs no lock. The slots
  // are read only after every join.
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
      // Time is measured on success too. A call that succeeds leaves error as "(no failure)",
      // which then fails the comparison.
      got[i].seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (!st) got[i].error = st.error();
    });
  for (std::thread& t : threads) t.join();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(got[i].error, cases[i].error);
    // The 0.9 lower bound checks that the call waited about its whole time-out rather than failing
    // early. The +5 s upper bound gives slack for seven cases running at once.
    EXPECT_GE(got[i].seconds, cases[i].bound * 0.9);
    EXPECT_LT(got[i].seconds, cases[i].bound + 5);
  }
  // Rows nobody keeps are not held.
  EXPECT_LT(resident_bytes(), rss_before + (64u << 20));
}

// The 30 s command time-out is far off, so only the 1 << 20 = 1048576-byte budget can end the
// endless result, and the 10 s check confirms it did. Only the start of the message is compared;
// the row count that follows is not checked.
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
