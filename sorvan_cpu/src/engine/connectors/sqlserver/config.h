// The SQL Server connection string: ADO-style key=value pairs separated by
// semicolons, read into the record the connection step uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/base/result.h"

namespace sorvan::mssql {

// TDS PRELOGIN ENCRYPT values the client offers.
enum class Encryption : uint8_t {
  Required = 0x03,      // ENCRYPT_REQ: TLS for the whole connection
  NotSupported = 0x02,  // ENCRYPT_NOT_SUP: no TLS at all
};

// Default bounds of a connection (seconds).
inline constexpr uint32_t kDefaultConnectTimeout = 15;
inline constexpr uint32_t kDefaultCommandTimeout = 600;

struct SqlServerConfig {
  std::string host;
  uint16_t port = 1433;
  std::optional<std::string> database;
  std::optional<std::pair<std::string, std::string>> login;  // user, password
  bool trust_server_certificate = false;
  Encryption encryption = Encryption::Required;
  // The deadline of the whole login: TCP connect, PRELOGIN, TLS and LOGIN7
  // together ("Connect Timeout" / "Connection Timeout"); 0 waits without
  // bound.
  uint32_t connect_timeout_s = kDefaultConnectTimeout;
  // The deadline of each command, from its request's first byte to its
  // reply's last ("Command Timeout"): a server that trickles its answer
  // cannot outlive it; 0 waits without bound.
  uint32_t command_timeout_s = kDefaultCommandTimeout;
};

// Reads the connection string. Errors (InvalidInput):
//   "MSSQL Config Error: Missing 'Server' in connection string"
//   "MSSQL Config Error: Invalid port in Server='{server value}'"
Result<SqlServerConfig> parse_sqlserver_connection_string(std::string_view text);

}  // namespace sorvan::mssql
