// The connection URL of the MySQL connector: parts, percent-decoding,
// options, and error texts that never show the password.
#include <gtest/gtest.h>

#include "engine/connectors/mysql/url.h"

using namespace sorvan;
using namespace sorvan::mysql;

TEST(MysqlUrl, ReadsEveryPart) {
  auto u = parse_mysql_url("mysql://us%40er:p%3Aw%2Fd@db.example:3307/sales%20db?connect_timeout=5&read_timeout=7"
                           "&ssl-mode=REQUIRED&compress=true&init_command=SET%20x%3D1&socket=/tmp/s.sock");
  ASSERT_TRUE(u.ok()) << u.error();
  EXPECT_EQ(u->user, "us@er");
  EXPECT_EQ(u->password.value_or("?"), "p:w/d");
  EXPECT_EQ(u->host, "db.example");
  EXPECT_EQ(u->port, 3307);
  EXPECT_EQ(u->database, "sales db");
  EXPECT_EQ(u->connect_timeout, 5u);
  EXPECT_EQ(u->read_timeout, 7u);
  EXPECT_EQ(u->write_timeout, 600u);
  EXPECT_EQ(u->ssl_mode, SslMode::Required);
  EXPECT_TRUE(u->compress);
  EXPECT_EQ(u->socket, "/tmp/s.sock");
  ASSERT_EQ(u->init_commands.size(), 1u);
  EXPECT_EQ(u->init_commands[0], "SET x=1");
  // TCP liveness: defaults, then the URL's own values.
  EXPECT_TRUE(u->keepalives);
  EXPECT_EQ(u->keepalives_idle, 30u);
  EXPECT_EQ(u->keepalives_interval, 10u);
  EXPECT_EQ(u->keepalives_count, 3u);
  EXPECT_EQ(u->tcp_user_timeout_ms, 60000u);
  auto k = parse_mysql_url("mysql://h/d?keepalives=0&keepalives_idle=5&keepalives-interval=6&keepalives_count=7"
                           "&tcp_user_timeout=0");
  ASSERT_TRUE(k.ok()) << k.error();
  EXPECT_FALSE(k->keepalives);
  EXPECT_EQ(k->keepalives_idle, 5u);
  EXPECT_EQ(k->keepalives_interval, 6u);
  EXPECT_EQ(k->keepalives_count, 7u);
  EXPECT_EQ(k->tcp_user_timeout_ms, 0u);
  EXPECT_EQ(k->max_allowed_packet, 0u);
  auto m = parse_mysql_url("mysql://h/d?max_allowed_packet=2048");
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->max_allowed_packet, 2048u);
}

TEST(MysqlUrl, DefaultsAndHostForms) {
  struct Case {
    const char* url;
    const char* user;
    bool has_password;
    const char* host;
    uint16_t port;
    const char* db;
  };
  const Case cases[] = {
      {"mysql://h", "", false, "h", 3306, ""},
      {"MySQL://u@h/", "u", false, "h", 3306, ""},
      {"mariadb://u:@h:1/d", "u", true, "h", 1, "d"},
      {"mysql://u:p@[::1]:3310/d", "u", true, "::1", 3310, "d"},
      {"mysql://u:p@[::1]/d", "u", true, "::1", 3306, "d"},
      // The last '@' ends the user part: a password may hold a raw '@'.
      {"mysql://u:a@b@h/d", "u", true, "h", 3306, "d"},
      {"mysql:///d?socket=/s", "", false, "", 3306, "d"},
  };
  for (const Case& c : cases) {
    auto u = parse_mysql_url(c.url);
    ASSERT_TRUE(u.ok()) << c.url << ": " << u.error();
    EXPECT_EQ(u->user, c.user) << c.url;
    EXPECT_EQ(u->password.has_value(), c.has_password) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->database, c.db) << c.url;
    EXPECT_EQ(u->connect_timeout, 30u) << c.url;
  }
}

TEST(MysqlUrl, RejectsWithRedactedText) {
  struct Case {
    const char* url;
    const char* why;  // part of the message
  };
  const Case cases[] = {
      {"postgres://u:secret@h/d", "unsupported scheme 'postgres'"},
      {"u:secret@h/d", "expected mysql://"},
      {"mysql://u:secret@h:0/d", "invalid port '0'"},
      {"mysql://u:secret@h:65536/d", "invalid port '65536'"},
      {"mysql://u:secret@h:12x/d", "invalid port '12x'"},
      {"mysql://u:secret@h:/d", "invalid port ''"},
      {"mysql://u:secret@[::1/d", "unterminated '['"},
      {"mysql://u:secret@h/d/e", "more than a database"},
      {"mysql://u:secret@h/d?colour=red", "unknown option 'colour'"},
      {"mysql://u:secret@h/d?connect_timeout=0", "seconds from 1 to 86400"},
      {"mysql://u:secret@h/d?read_timeout=-1", "seconds from 1 to 86400"},
      {"mysql://u:secret@h/d?ssl-mode=maybe", "unknown ssl-mode 'maybe'"},
      {"mysql://u:secret@h/d?compress=yes", "needs true or false"},
      {"mysql://u:secret@h/d?keepalives=on", "option 'keepalives' needs true or false"},
      {"mysql://u:secret@h/d?keepalives_idle=0", "option 'keepalives-idle' needs a number from 1 to 86400"},
      {"mysql://u:secret@h/d?keepalives_count=86401", "option 'keepalives-count' needs a number from 1 to 86400"},
      {"mysql://u:secret@h/d?tcp_user_timeout=-1", "needs milliseconds from 0 to 86400000"},
      {"mysql://u:secret@h/d?max_allowed_packet=1023", "needs bytes from 1024 to 1073741824"},
      {"mysql://u:secret@h/d?max-allowed-packet=1073741825", "needs bytes from 1024 to 1073741824"},
      {"mysql://u:secret%zz@h/d", "percent-encoding in the password"},
      {"mysql://u:secret@h/d%00", "percent-encoding in the database"},
      {"mysql://u:secret@h/d%C3", "percent-encoding in the database"},
  };
  for (const Case& c : cases) {
    auto u = parse_mysql_url(c.url);
    ASSERT_FALSE(u.ok()) << c.url;
    const std::string& e = u.error();
    EXPECT_EQ(e.rfind("MySQL URL Error: ", 0), 0u) << e;
    EXPECT_NE(e.find(c.why), std::string::npos) << c.url << " -> " << e;
    EXPECT_EQ(e.find("secret"), std::string::npos) << c.url << " -> " << e;
  }
}

TEST(MysqlUrl, RedactsOnlyThePassword) {
  const std::pair<const char*, const char*> cases[] = {
      {"mysql://u:pw@h:1/d", "mysql://u:***@h:1/d"},
      {"mysql://u:p@w@h/d?x=1", "mysql://u:***@h/d?x=1"},
      {"mysql://u@h:1/d", "mysql://u@h:1/d"},
      {"mysql://h:1/d?x=a@b", "mysql://h:1/d?x=a@b"},
      {"u:pw@h", "u:***@h"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(redact_url(in), want) << in;
}
