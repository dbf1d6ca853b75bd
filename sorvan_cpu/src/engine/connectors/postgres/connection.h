// One PostgreSQL client connection per call (libpq, blocking), owned by the
// call and closed on every path. The connection string is libpq's (key=value
// pairs or a postgresql:// URI) and is parsed by libpq; the engine adds only
// defaults the string does not set itself:
//   connect_timeout=30   a dead server never hangs the caller for good
// and fixes what the engine relies on for every session:
//   client_encoding=UTF8, DateStyle=ISO, TimeZone=UTC, extra_float_digits=1
// (the shortest text that reads back to the same float).
// TLS follows the string's sslmode exactly as libpq defines it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <libpq-fe.h>

#include "engine/base/result.h"
#include "engine/connectors/sql_names.h"

namespace sorvan::pg {

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, ResultDeleter>;

// An open connection; closes it when destroyed.
class Connection {
 public:
  Connection() = default;
  explicit Connection(PGconn* c) : c_(c) {}

  PGconn* get() const { return c_.get(); }
  // The library's last error on this connection, on one line.
  std::string error_text() const;

 private:
  struct Close {
    void operator()(PGconn* c) const { PQfinish(c); }
  };
  std::unique_ptr<PGconn, Close> c_;
};

// Connects and prepares the session. Failures: "Postgres Connection Failed:
// {libpq's text}" (an unusable connection string included).
Result<Connection> open_postgres_connection(const std::string& conninfo);

// The error of a result on one line: the server's primary message, then its
// detail and context when it sends them; the connection's text when the
// result carries none (or there is no result).
std::string result_error_text(const PGresult* r, const Connection& conn);

// The SQLSTATE of a failed result, or "".
std::string sqlstate(const PGresult* r);

}  // namespace sorvan::pg
