// One MySQL / MariaDB client connection per call (MariaDB Connector/C,
// blocking), owned by the call and closed on every path. Every session
// talks utf8mb4, reads and writes TIMESTAMP values in UTC
// (time_zone '+00:00'), and may send several statements in one text.
// LOAD DATA LOCAL INFILE is refused on every connection except the bulk
// loader's, which serves only its own in-memory data.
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
  // The client's last error on this connection, on one line.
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

// Reads the URL and connects. Failures: "MySQL URL Error: ..." (see
// parse_mysql_url), "MySQL Connection Failed: {client text}".
// `local_infile` lets the server ask for a local file; `before` runs on the
// handle after the options are set.
Result<Connection> open_mysql_connection(const std::string& url, bool local_infile = false,
                                         BeforeConnect before = nullptr, void* before_arg = nullptr);

// Runs one statement text whose results are not wanted (START TRANSACTION,
// COMMIT, ...); the client's text on failure.
Status run_simple(const Connection& conn, const char* sql);

}  // namespace sorvan::mysql
