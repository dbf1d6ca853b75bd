// One logged-in TDS connection: TCP (no Nagle), PRELOGIN, TLS carried inside
// PRELOGIN packets and then around every packet (OpenSSL over memory BIOs),
// LOGIN7, and the request / reply exchange after it. The login as a whole
// ends by Connect Timeout, each command (send() or request() up to the end
// of its reply) by Command Timeout; a bound passed fails as "receive timed
// out" or "send timed out".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/base/result.h"
#include "engine/connectors/sqlserver/config.h"
#include "engine/connectors/sqlserver/tokens.h"

namespace sorvan::mssql {

class Connection {
 public:
  Connection();
  ~Connection();
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;

  // Sends one message (split into packets of the agreed size); starts a
  // command, whose reply read_reply() reads.
  Status send(uint8_t type, std::string_view payload);
  // Sends a request and reads its whole reply; follows transaction changes.
  // A failure to send or read is an Io or Corrupt error; server errors are in
  // the reply.
  Result<Reply> request(uint8_t type, std::string_view payload, const ReplyOptions& options,
                        bool* fault_after_columns = nullptr);
  // Reads the reply to a request sent with send().
  Result<Reply> read_reply(const ReplyOptions& options, bool* fault_after_columns = nullptr);
  // The descriptor of the open transaction (0 outside one).
  uint64_t transaction() const;

  struct Impl;

 private:
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend Result<Connection> open_sqlserver_connection(std::string_view connection_string);
  friend Result<Connection> open_sqlserver_connection(const SqlServerConfig& cfg);
};

// Parses the connection string and opens a logged-in connection. Errors:
//   the parse errors of parse_sqlserver_connection_string, unchanged;
//   "MSSQL TCP connect failed: {}" (Io);
//   "set_nodelay failed: {}" (Io);
//   "MSSQL client connect failed: {}" for PRELOGIN, TLS and login, a
//   routing answer included (the redirection is not followed).
Result<Connection> open_sqlserver_connection(std::string_view connection_string);
Result<Connection> open_sqlserver_connection(const SqlServerConfig& cfg);

}  // namespace sorvan::mssql
