// The connection URL of the MySQL / MariaDB connector:
//
//   mysql://[user[:password]@]host[:port][/database][?key=value&...]
//
// (scheme "mysql" or "mariadb", any letter case). User, password, host,
// database and option values are percent-decoded; an IPv6 host stands in
// brackets. Options:
//   socket=PATH                       a Unix socket instead of TCP
//   connect_timeout, read_timeout,    seconds (1 .. 86400); defaults 30, 600
//   write_timeout                     and 600
//   ssl-mode=DISABLED|PREFERRED|REQUIRED|VERIFY_CA|VERIFY_IDENTITY
//   ssl-ca, ssl-cert, ssl-key=PATH    (ssl_mode, ssl_ca ... are accepted too)
//   compress=true|false
//   init_command=SQL                  run after connecting (may repeat)
//   keepalives=true|false             TCP keep-alive probes; default true
//   keepalives-idle, keepalives-      seconds idle before the first probe,
//   interval, keepalives-count        between probes, probes unanswered
//                                     before the connection fails (1 ..
//                                     86400); defaults 30, 10, 3
//   tcp-user-timeout=MS               how long sent data may stay
//                                     unacknowledged (0: the system's
//                                     default); default 60000
//   max-allowed-packet=BYTES          the largest packet (a row) the client
//                                     takes, 1024 .. 1073741824; by default
//                                     a reader takes up to 64 MiB (within
//                                     its memory budget), the writers the
//                                     client library's default
// Any other option is an error. Parsing is purely local.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/result.h"

namespace sorvan::mysql {

enum class SslMode : uint8_t { Default, Disabled, Preferred, Required, VerifyCa, VerifyIdentity };

struct MysqlUrl {
  std::string user;
  std::optional<std::string> password;
  std::string host;  // empty: localhost
  uint16_t port = 3306;
  std::string database;  // empty: none
  std::string socket;
  unsigned connect_timeout = 30;
  unsigned read_timeout = 600;
  unsigned write_timeout = 600;
  SslMode ssl_mode = SslMode::Default;
  std::string ssl_ca, ssl_cert, ssl_key;
  bool compress = false;
  std::vector<std::string> init_commands;
  bool keepalives = true;
  unsigned keepalives_idle = 30;
  unsigned keepalives_interval = 10;
  unsigned keepalives_count = 3;
  unsigned tcp_user_timeout_ms = 60000;
  unsigned max_allowed_packet = 0;  // 0: not set
};

// Reads a URL. The error text is "MySQL URL Error: {why} in '{url}'" with
// the URL's password replaced by "***" (see redact_url).
Result<MysqlUrl> parse_mysql_url(std::string_view url);

// The URL with the password of its user part (between the first ':' after
// the scheme and the last '@' before the path) replaced by "***"; other
// text unchanged.
std::string redact_url(std::string_view url);

}  // namespace sorvan::mysql
