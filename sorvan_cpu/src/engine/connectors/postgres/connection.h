// One PostgreSQL client connection per call (libpq), owned by the call and
// closed on every path. The connection string is libpq's (key=value pairs or
// a postgresql:// URI) and is parsed by libpq; the engine adds only defaults
// the string does not set itself:
//   connect_timeout=30      the whole connection, start-up and
//                           authentication included, per host listed
//   keepalives=1 keepalives_idle=30 keepalives_interval=10
//   keepalives_count=3 tcp_user_timeout=60000
// so a server that vanished (a dead host, a cut network: no packets at all)
// fails the call within about a minute, while a live server that is merely
// slow is waited for as long as it takes (its kernel answers the probes).
// A server that stops reading for a minute while we send (a full window)
// counts as vanished too; tcp_user_timeout=0 in the string turns that off.
// The engine fixes what it relies on for every session:
//   client_encoding=UTF8, DateStyle=ISO, TimeZone=UTC, extra_float_digits=1
// (the shortest text that reads back to the same float).
// TLS follows the string's sslmode exactly as libpq defines it.
//
// The server's NOTICE and WARNING messages are dropped (libpq would print
// them on stderr): a call prints only its own failure line.
#pragma once

#include <cstdint>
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
  // The library's last error on this connection, on one line; never empty.
  std::string error_text() const;

 private:
  struct Close {
    void operator()(PGconn* c) const { PQfinish(c); }
  };
  std::unique_ptr<PGconn, Close> c_;
};

// Bytes the server may send before the session is ready (start-up,
// authentication, TLS handshake); a real server sends a few kilobytes.
inline constexpr uint64_t kStartupBytes = 16 << 20;

// Connects and prepares the session. Failures: "Postgres Connection Failed:
// {libpq's text}" (an unusable connection string included), "... timeout
// expired (connect_timeout=N)", "... the server sent more than N bytes
// before the session was ready".
Result<Connection> open_postgres_connection(const std::string& conninfo);

// Waits for `events` (poll's flags) on the connection's socket fd for at
// most timeout_ms (-1: no bound); false on a time-out. Errors and hang-ups
// count as ready: the next libpq call reports them.
bool pg_wait_socket(int fd, short events, int timeout_ms);

// One data message of a COPY ... TO STDOUT, as libpq hands it over.
struct CopyRow {
  struct Free {
    void operator()(char* p) const { PQfreemem(p); }
  };
  std::unique_ptr<char, Free> data;
  std::size_t size = 0;
  std::string_view bytes() const { return {data.get(), size}; }
};

// Reads the answers of the statement in flight. libpq gathers a whole
// message before it hands it over, reserving the length the message
// announces, so a server that streams one endless message would fill
// memory: the reader counts the bytes that arrive while it waits for the
// next whole message and fails once they pass `cap` (0: no cap). It waits
// for a live server as long as it takes; a dead connection fails.
class ServerReader {
 public:
  ServerReader(const Connection& conn, uint64_t cap) : conn_(conn), cap_(cap) {}

  // The next result of the statement in flight; an empty PgResult once its
  // results are done.
  Result<PgResult> next_result();
  // Every result up to the end: the first failed one, or the last.
  Result<PgResult> last_result();
  // The next data message of a COPY ... TO STDOUT into `row`: true, or
  // false once the COPY ended (its result follows through next_result).
  Result<bool> next_copy_row(CopyRow& row);

 private:
  // Waits until the server sent something and has libpq read it.
  Status read_input();

  const Connection& conn_;
  uint64_t cap_;
  uint64_t pending_ = 0;  // bytes received since the last whole message
};

// The error of a result on one line: the server's primary message, then its
// detail and context when it sends them; the connection's text when the
// result carries none (or there is no result). Never empty.
std::string result_error_text(const PGresult* r, const Connection& conn);

}  // namespace sorvan::pg
