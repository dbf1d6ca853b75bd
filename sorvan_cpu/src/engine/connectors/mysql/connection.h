// One MySQL / MariaDB client connection per call (MariaDB Connector/C,
// blocking), owned by the call and closed on every path. Every session
// talks utf8mb4, reads and writes TIMESTAMP values in UTC
// (time_zone '+00:00'), and may send several statements in one text.
// LOAD DATA LOCAL INFILE is refused on every connection except the bulk
// loader's, which serves only its own in-memory data.
//
// A TCP connection gets keep-alive probes and a TCP user time-out once it is
// open (the URL's keepalives* and tcp-user-timeout options, by default
// probes after 30 s idle, every 10 s, 3 unanswered, and 60 s for
// unacknowledged data), so a server that vanished fails the call within
// about a minute while a live one is waited for up to the read time-out.
// ssl-mode=REQUIRED and the verifying modes refuse a session that is not
// encrypted, whatever the client library made of the option.
#pragma once

#include <memory>
#include <string>

#include <mysql.h>

#include "engine/base/result.h"
#include "engine/connectors/mysql/url.h"

namespace sorvan::mysql {

// An open connection; closes it when destroyed.
class Connection {
 public:
  Connection() = default;
  explicit Connection(MYSQL* c) : c_(c) {}

  MYSQL* get() const { return c_.get(); }
  // The client's last error on this connection, on one line; never empty
  // (a library that gives no reason, or only its catch-all text for an
  // unreadable reply, is named as such with its error code).
  std::string error_text() const;
  unsigned error_code() const { return c_ ? mysql_errno(c_.get()) : 0; }

 private:
  struct Close {
    void operator()(MYSQL* c) const { mysql_close(c); }
  };
  std::unique_ptr<MYSQL, Close> c_;
};

// Called on the connection's handle before it connects (the bulk loader
// registers its local-file handler here).
using BeforeConnect = void (*)(MYSQL*, void*);

struct ConnectOptions {
  // Lets the server ask for a local file.
  bool local_infile = false;
  // Runs on the handle after the options are set.
  BeforeConnect before = nullptr;
  void* before_arg = nullptr;
  // The largest packet the client accepts (0: the library's default;
  // the URL's max-allowed-packet wins): a reader sets it to what it may
  // hold, so one endless row fails there.
  unsigned long max_packet = 0;
};

// Reads the URL and connects. Failures: "MySQL URL Error: ..." (see
// parse_mysql_url), "MySQL Connection Failed: {client text}" (a session
// that is not encrypted although the URL's ssl-mode asks for TLS
// included).
Result<Connection> open_mysql_connection(const std::string& url, const ConnectOptions& options = {});

// Runs one statement text whose results are not wanted (START TRANSACTION,
// COMMIT, ...), its reply read as text_query_rows reads it (text_query.h)
// and its rows dropped; the client's text, or that reader's line, on failure.
Status run_simple(const Connection& conn, const char* sql);

}  // namespace sorvan::mysql
