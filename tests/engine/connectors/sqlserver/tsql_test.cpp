// An independent client against the TDS peer: FreeTDS tsql logs in (without
// encryption) and runs a query, so the peer answers what a real client
// expects and is not shaped by our own client alone.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "connectors/sqlserver/tds_peer.h"

using namespace sorvan;
using namespace sorvan::test;

TEST(SqlServerPeerCrossCheck, TsqlLogsInAndRunsAQuery) {
  // find_program gives an empty path when tsql is not on the system, and the test is then skipped
  // rather than failed.
  const std::string tsql = find_program("tsql");
  if (tsql.empty()) GTEST_SKIP() << "FreeTDS tsql is not installed (Debian package freetds-bin)";
  TdsPeer peer;
  // The peer answers the batch "SELECT 42" with an int column and an nvarchar column, one row of
  // values and one all-NULL row, then a done token. In TDS, status 16 marks its count as valid,
  // and tsql prints that count as "(2 rows affected)". start returns a reason when the peer cannot
  // run.
  if (auto why = peer.start(R"({"responses":[{"match":"SELECT 42","tokens":[
      {"t":"result","columns":[{"name":"answer","type":"int"},{"name":"greeting","type":"nvarchar"}],
       "rows":[[42,"h\u00e9llo"],[null,null]]},{"t":"done","status":16,"count":2}]}]})"))
    GTEST_SKIP() << *why;
  // TDS 7.4 here is what the login event later reports as tdsVersion 74000004, and encryption
  // stays off so the peer sees plain packets.
  const std::string conf = peer.dir().file("freetds.conf");
  std::ofstream(conf) << "[global]\n\ttds version = 7.4\n\tencryption = off\n[peer]\n\thost = 127.0.0.1\n\tport = "
                      << peer.port() << "\n";
  // printf feeds the query, "go" to send it and "exit" to end. timeout caps a hung session at 30
  // seconds, and 2>&1 puts tsql's errors into out for the failure messages. The password holds a
  // space to show it arrives intact.
  const std::string cmd = "printf 'SELECT 42\\ngo\\nexit\\n' | FREETDSCONF='" + conf + "' timeout 30 '" + tsql +
                          "' -S peer -U sorvan -P 'pass word' 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  // pclose returns the wait status, so zero means tsql, run under timeout, exited with status 0.
  const int rc = pclose(p);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("answer\tgreeting"), std::string::npos) << out;
  // The é goes out from the peer as nvarchar and must come back from tsql as its two UTF-8 bytes.
  EXPECT_NE(out.find("42\th\xC3\xA9llo"), std::string::npos) << out;
  EXPECT_NE(out.find("NULL\tNULL"), std::string::npos) << out;
  EXPECT_NE(out.find("(2 rows affected)"), std::string::npos) << out;

  auto login = peer.events("login7");
  ASSERT_EQ(login.size(), 1u);
  EXPECT_EQ(TdsPeer::field(login[0], "userName"), "sorvan");
  EXPECT_EQ(TdsPeer::field(login[0], "password"), "pass word");
  EXPECT_EQ(TdsPeer::field(login[0], "tdsVersion"), "74000004");
  auto batches = peer.events("batch");
  ASSERT_FALSE(batches.empty());
  // tsql sends the lines typed before "go", newline included.
  EXPECT_EQ(TdsPeer::field(batches.back(), "text"), "SELECT 42\n");
}
