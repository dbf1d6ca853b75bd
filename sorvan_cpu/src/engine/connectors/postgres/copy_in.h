// One COPY ... FROM STDIN on an open connection: CSV text handed over in
// large pieces, then finished or abandoned. A COPY that is not finished
// (an error, a destroyed object) is abandoned, so the server keeps none of
// its rows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/base/result.h"
#include "engine/connectors/postgres/connection.h"

namespace sorvan::pg {

// Text gathered before it is handed to the connection.
inline constexpr std::size_t kCopyChunk = 1 << 20;

class CopyIn {
 public:
  // Starts the statement: "COPY init failed: {}".
  static Result<CopyIn> start(const Connection& conn, const std::string& statement);
  CopyIn(CopyIn&& o) noexcept : conn_(o.conn_), open_(o.open_) { o.open_ = false; }
  CopyIn(const CopyIn&) = delete;
  CopyIn& operator=(const CopyIn&) = delete;
  CopyIn& operator=(CopyIn&&) = delete;
  ~CopyIn() { abandon("abandoned"); }

  // Hands `data` to the connection; `what` (e.g. "COPY write failed at row 7")
  // prefixes the connection's error.
  Status put(std::string_view data, std::string_view what);
  // Ends the data and waits for the server's verdict: "COPY finish failed: {}".
  Status finish();
  // Ends the COPY with an error so the server discards it.
  void abandon(const char* reason);

 private:
  explicit CopyIn(const Connection& conn) : conn_(&conn), open_(true) {}
  const Connection* conn_;
  bool open_;
};

}  // namespace sorvan::pg
