/*
 * Runs one COPY ... FROM STDIN. start returns an open CopyIn only when the server answered with
 * COPY_IN; put hands data to libpq, finish ends the data and reads the verdict, and abandon ends
 * it with an error so nothing is kept. finish and abandon both clear open_, so the destructor's
 * abandon does nothing after either has run. send_rendered pairs a rendering thread with the
 * calling thread, which sends, through a queue of at most 8 pieces.
 */
#include "engine/connectors/postgres/copy_in.h"

#include <thread>

#include "engine/connectors/piece_queue.h"

namespace sorvan::pg {

Result<CopyIn> CopyIn::start(const Connection& conn, const std::string& statement) {
  PgResult r(PQexec(conn.get(), statement.c_str()));
  if (!r || PQresultStatus(r.get()) != PGRES_COPY_IN)
    return make_error(ErrorKind::Io, "COPY init failed: " + result_error_text(r.get(), conn));
  return CopyIn(conn);
}

Status CopyIn::put(std::string_view data, std::string_view what) {
  if (data.empty()) return ok_status();
  // Any answer but 1 is a failure. The error text is read before abandon so that the message
  // reported is the write's own.
  if (PQputCopyData(conn_->get(), data.data(), static_cast<int>(data.size())) != 1) {
    std::string err = conn_->error_text();
    abandon("write failed");
    return make_error(ErrorKind::Io, std::string(what) + ": " + err);
  }
  return ok_status();
}

Status CopyIn::finish() {
  // Cleared first so the destructor never abandons a COPY whose end was already sent, even when
  // finishing fails.
  open_ = false;
  if (PQputCopyEnd(conn_->get(), nullptr) != 1) {
    std::string err = conn_->error_text();
    // Every remaining result is drained so the connection is idle again for the next command.
    while (PgResult(PQgetResult(conn_->get()))) {}
    return make_error(ErrorKind::Io, "COPY finish failed: " + err);
  }
  PgResult r(PQgetResult(conn_->get()));
  const bool ok = r && PQresultStatus(r.get()) == PGRES_COMMAND_OK;
  std::string err = ok ? "" : result_error_text(r.get(), *conn_);
  while (PgResult(PQgetResult(conn_->get()))) {}
  if (!ok) return make_error(ErrorKind::InvalidInput, "COPY finish failed: " + err);
  return ok_status();
}

void CopyIn::abandon(const char* reason) {
  if (!open_) return;
  open_ = false;
  // Results are drained only when the end message went out.
  if (PQputCopyEnd(conn_->get(), reason) == 1)
    while (PgResult(PQgetResult(conn_->get()))) {}
}

Status send_rendered(CopyIn& copy, const std::function<Status(const PieceEmitter&)>& render,
                     const std::function<std::string(uint64_t row)>& what) {
  struct Piece {
    std::string text;
    uint64_t row = 0;
  };
  PieceQueue<Piece> queue(8);
  Status rendered = ok_status();
  std::thread renderer([&] {
    rendered = render([&](std::string text, uint64_t row) -> Status {
      if (!queue.push(Piece{std::move(text), row})) return make_error(ErrorKind::Io, "sending stopped");
      return ok_status();
    });
    // A clean render closes the queue so pop still drains the waiting pieces; a failed one stops
    // it so pop returns false at once.
    if (rendered) queue.close();
    else queue.stop();
  });
  Status sent = ok_status();
  Piece piece;
  while (queue.pop(piece)) {
    sent = copy.put(piece.text, what(piece.row));
    if (!sent) {
      // stop wakes a renderer blocked in push, which then returns "sending stopped", so the join
      // below cannot hang.
      queue.stop();
      break;
    }
  }
  renderer.join();
  // A send error takes precedence, because the render status then only holds the "sending stopped"
  // that followed from it.
  if (!sent) return sent;
  return rendered;
}

}  // namespace sorvan::pg
