// One COPY ... FROM STDIN on an open connection: CSV text handed over in
// large pieces, then finished or abandoned. A COPY that is not finished
// (an error, a destroyed object) is abandoned, so the server keeps none of
// its rows.
#pragma once

#include <cstdint>
#include <functional>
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

// Hands one rendered piece (its text and the last row in it) to the COPY.
using PieceEmitter = std::function<Status(std::string text, uint64_t row)>;

// Runs `render` on a second thread and sends the pieces it emits as they
// come, so rendering overlaps the transfer. A failed send stops the
// rendering and gives `what(row)` + ": " + the connection's error; a failed
// rendering stops the sending and gives its own error. The COPY is neither
// finished nor abandoned here.
Status send_rendered(CopyIn& copy, const std::function<Status(const PieceEmitter&)>& render,
                     const std::function<std::string(uint64_t row)>& what);

}  // namespace sorvan::pg
