// The SQL Server connection string: keys, aliases and their precedence, the
// server rule, the two failure texts and the time-outs.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "engine/connectors/sqlserver/config.h"
#include "sorvan.h"

using namespace sorvan;
using namespace sorvan::mssql;

namespace {

// Expected fields of one parse. The defaults are what an absent key must yield: port 1433, no
// database, no login, no trust and Encryption::Required. So a case such as {"db1"} states only its
// host, and every other field is checked against these defaults.
struct Want {
  std::string host;
  uint16_t port = 1433;
  std::optional<std::string> database = std::nullopt;
  std::optional<std::pair<std::string, std::string>> login = std::nullopt;
  bool trust = false;
  Encryption encryption = Encryption::Required;
};

}  // namespace

// The cases show this precedence. Server beats Data Source in either order, and the same key given
// twice keeps the last, so server=a;Server=b gives b. uid and User Id beat user, and Password
// beats pwd. Keys match with case and inner spaces ignored, so INITIALCATALOG repeats Initial
// Catalog and c2 wins. A login needs both a user and a password; either one alone gives no login.
TEST(SqlServerConfig, ParsesKeysAliasesAndServerForms) {
  using L = std::pair<std::string, std::string>;
  // More traced rules. A comma or colon splits off a port, but a colon before a non-number stays
  // in the host (db1:abc). A leading + is allowed, and both 0 and 65535 are in range. Encrypt
  // False, NO or 0 gives NotSupported, while yes, Optional and strict keep Required. Only TRUE and
  // 1 set trust; yes does not. A value runs from the first = to the next ;, so pwd=a=b=c keeps
  // a=b=c, and braces do not quote: {a;b} gives "{a". An empty Server value is accepted. Unknown
  // keys and text with no = are ignored.
  const std::vector<std::pair<std::string, Want>> cases = {
      {"Server=db1;Database=sales", {"db1", 1433, "sales"}},
      {" Data Source = db1 , 1444 ; User ID = bob ; Password = s3 cret ;", {"db1", 1444, {}, L{"bob", "s3 cret"}}},
      {"server=db1:1500", {"db1", 1500}},
      {"server=db1:abc", {"db1:abc", 1433}},
      {"server=db1,+1500", {"db1", 1500}},
      {"server=db1,0", {"db1", 0}},
      {"server=db1,65535", {"db1", 65535}},
      {"Server=db1;Data Source=db2", {"db1"}},
      {"Data Source=db2;server=db1", {"db1"}},
      {"server=a;Server=b", {"b"}},
      {"server=db1;uid=u1;user=u2;pwd=p", {"db1", 1433, {}, L{"u1", "p"}}},
      {"server=db1;user=u2;User Id=u0;pwd=p;Password=q", {"db1", 1433, {}, L{"u0", "q"}}},
      {"server=db1;uid=u1", {"db1"}},
      {"server=db1;pwd=p", {"db1"}},
      {"server=db1;Initial Catalog=c1;INITIALCATALOG=c2", {"db1", 1433, "c2"}},
      {"server=db1;Initial Catalog=c1;database=d", {"db1", 1433, "d"}},
      {"server=db1;Encrypt=False", {"db1", 1433, {}, {}, false, Encryption::NotSupported}},
      {"server=db1;encrypt=NO", {"db1", 1433, {}, {}, false, Encryption::NotSupported}},
      {"server=db1;encrypt=0", {"db1", 1433, {}, {}, false, Encryption::NotSupported}},
      {"server=db1;Encrypt=yes", {"db1"}},
      {"server=db1;Encrypt=Optional", {"db1"}},
      {"server=db1;Encrypt=strict", {"db1"}},
      {"server=db1;TrustServerCertificate=TRUE", {"db1", 1433, {}, {}, true}},
      {"server=db1;trust server certificate=1", {"db1", 1433, {}, {}, true}},
      {"server=db1;TrustServerCertificate=yes", {"db1"}},
      {"server=db1;uid=u;pwd=a=b=c", {"db1", 1433, {}, L{"u", "a=b=c"}}},
      {"server=db1;uid=u;pwd={a;b}", {"db1", 1433, {}, L{"u", "{a"}}},
      {"server=.", {"."}},
      {"server=db1\\SQLEXPRESS", {"db1\\SQLEXPRESS"}},
      {"server=", {""}},
      {"SERVER=db1;Application Name=x;Pooling=false;garbage", {"db1"}},
      // Unicode white space trims; full lower-casing of keys.
      {"\xE2\x80\x83Server\xC2\xA0=\xC2\xA0" "db9\xE2\x80\x83", {"db9"}},
      {"SERV\xC3\x89R=x;Server=db1", {"db1"}},
  };
  // ASSERT stops at the first string that fails to parse, because the field checks below
  // dereference cfg.
  for (const auto& [text, want] : cases) {
    auto cfg = parse_sqlserver_connection_string(text);
    ASSERT_TRUE(cfg.ok()) << text << ": " << cfg.error();
    EXPECT_EQ(cfg->host, want.host) << text;
    EXPECT_EQ(cfg->port, want.port) << text;
    EXPECT_EQ(cfg->database, want.database) << text;
    EXPECT_EQ(cfg->login, want.login) << text;
    EXPECT_EQ(cfg->trust_server_certificate, want.trust) << text;
    EXPECT_EQ(cfg->encryption, want.encryption) << text;
  }
}

// The missing-Server text covers empty, separator-only and blank input, an absent key, and a key
// that only starts with server. The invalid-port text quotes the value trimmed at its ends with
// inner spaces kept ('db1 ,'). It covers a bare +, a minus sign, trailing letters, 65536 and
// above, and a 20-digit number beyond 64 bits.
TEST(SqlServerConfig, FailsWithTheMissingServerAndInvalidPortTexts) {
  const std::string missing = "MSSQL Config Error: Missing 'Server' in connection string";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", missing},
      {";;;", missing},
      {"   ", missing},
      {"Database=x", missing},
      {"serverx=db1", missing},
      {"server=db1,abc", "MSSQL Config Error: Invalid port in Server='db1,abc'"},
      {"server = db1 , ", "MSSQL Config Error: Invalid port in Server='db1 ,'"},
      {"server=db1,+", "MSSQL Config Error: Invalid port in Server='db1,+'"},
      {"server=db1,-1", "MSSQL Config Error: Invalid port in Server='db1,-1'"},
      {"server=db1,14x3", "MSSQL Config Error: Invalid port in Server='db1,14x3'"},
      {"server=db1,65536", "MSSQL Config Error: Invalid port in Server='db1,65536'"},
      {"server=db1,70000", "MSSQL Config Error: Invalid port in Server='db1,70000'"},
      {"server=db1,99999999999999999999", "MSSQL Config Error: Invalid port in Server='db1,99999999999999999999'"},
  };
  for (const auto& [text, message] : cases) {
    auto cfg = parse_sqlserver_connection_string(text);
    ASSERT_FALSE(cfg.ok()) << text;
    EXPECT_EQ(cfg.error(), message) << text;
  }
}

TEST(SqlServerConfig, TimeoutsHaveDefaultsAndAreOverridable) {
  auto d = parse_sqlserver_connection_string("server=db1");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->connect_timeout_s, kDefaultConnectTimeout);
  EXPECT_EQ(d->command_timeout_s, kDefaultCommandTimeout);
  auto a = parse_sqlserver_connection_string("server=db1;Connect Timeout=3;Command Timeout=7");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->connect_timeout_s, 3u);
  EXPECT_EQ(a->command_timeout_s, 7u);
  // Unlike a bad port, a time-out that is no number does not fail the parse.
  auto b = parse_sqlserver_connection_string("server=db1;Connection Timeout=4;Connect Timeout=x");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->connect_timeout_s, kDefaultConnectTimeout);  // the key listed first wins, and x is no number
}
