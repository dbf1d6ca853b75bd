#include "engine/connectors/postgres/scan.h"

#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engine/connectors/postgres/connection.h"
#include "engine/connectors/postgres/piece_queue.h"
#include "engine/connectors/postgres/values.h"

namespace sorvan::pg {

namespace {

// The query's prepared statement (named: the COPY below replaces the
// unnamed one).
constexpr const char* kStatement = "sorvan_scan";

struct Described {
  std::vector<std::string> names;
  std::vector<ValueKind> kinds;
  std::vector<BinaryForm> forms;
  int params = 0;
};

Error exec_error(std::string text) { return make_error(ErrorKind::InvalidInput, "Query Execution Failed: " + text); }

Result<Frame> make_frame(const Described& d, std::vector<Column> cols, uint64_t rows) {
  return one_block_frame(d.names, std::move(cols), rows);
}

constexpr std::size_t kPiece = 1 << 20;

// The rows of the prepared statement's own result (statements COPY cannot
// wrap: SHOW, EXPLAIN, a trailing semicolon ...).
Result<Frame> read_prepared(const Connection& conn, const Described& d) {
  PgResult r(PQexecPrepared(conn.get(), kStatement, 0, nullptr, nullptr, nullptr, 0));
  const auto st = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
  if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) return exec_error(result_error_text(r.get(), conn));
  const int nrows = PQntuples(r.get());
  const int ncols = static_cast<int>(d.kinds.size());
  if (PQnfields(r.get()) != ncols)
    return exec_error(fmt::format("the result has {} columns, the statement described {}", PQnfields(r.get()), ncols));
  std::vector<ColumnBuilder> builders;
  builders.reserve(d.kinds.size());
  for (ValueKind k : d.kinds) builders.emplace_back(k);
  for (int row = 0; row < nrows; ++row)
    for (int c = 0; c < ncols; ++c) {
      if (PQgetisnull(r.get(), row, c)) builders[c].append_null();
      else builders[c].append({PQgetvalue(r.get(), row, c), static_cast<std::size_t>(PQgetlength(r.get(), row, c))});
    }
  r.reset();
  std::vector<Column> cols;
  for (ColumnBuilder& b : builders) cols.push_back(b.finish());
  return make_frame(d, std::move(cols), static_cast<uint64_t>(nrows));
}

// The rows streamed by COPY (query) TO STDOUT in text form; nullopt when the
// server refuses to wrap this statement in COPY (nothing ran then).
Result<std::optional<Frame>> read_copy(const Connection& conn, const std::string& query, const Described& d) {
  // The line feed ends a trailing line comment of the query. COPY runs
  // through the extended protocol, which takes one statement only.
  // Binary when every column's binary form is known: less work for the
  // server than printing floats and timestamps.
  bool binary = true;
  for (BinaryForm f : d.forms) binary = binary && f != BinaryForm::None;
  const std::string copy = "COPY (" + query + "\n) TO STDOUT" + (binary ? " (FORMAT binary)" : "");
  PgResult r(PQexecParams(conn.get(), copy.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0));
  const auto st = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
  if (st != PGRES_COPY_OUT) {
    const std::string code = sqlstate(r.get());
    // A syntax error or an unsupported feature of the wrapped text: the
    // statement itself prepared fine, so COPY cannot take it.
    if (code == "42601" || code == "0A000" || code == "42P10") return std::optional<Frame>();
    return exec_error(result_error_text(r.get(), conn));
  }
  if (PQnfields(r.get()) != static_cast<int>(d.kinds.size())) {
    // Drain the stream before giving up.
    char* buf = nullptr;
    while (PQgetCopyData(conn.get(), &buf, 0) > 0) PQfreemem(buf);
    while (PgResult(PQgetResult(conn.get()))) {}
    return std::optional<Frame>();
  }
  r.reset();
  // The rows are gathered into pieces of about 1 MiB and decoded on a second
  // thread while the next piece arrives, so decoding overlaps the transfer.
  CopyTextReader text_reader(d.kinds);
  CopyBinaryReader binary_reader(d.kinds, d.forms);
  PieceQueue<std::string> pieces;
  Status parsed = ok_status();
  std::thread decoder([&] {
    std::string piece;
    while (pieces.pop(piece)) {
      std::string_view rest(piece);
      if (binary) {
        parsed = binary_reader.add_bytes(rest);
        rest = {};
      }
      while (!rest.empty() && parsed) {
        const std::size_t nl = rest.find('\n');
        const std::size_t len = nl == std::string_view::npos ? rest.size() : nl + 1;
        parsed = text_reader.add_row(rest.substr(0, len));
        rest.remove_prefix(len);
      }
      if (!parsed) pieces.stop();
    }
  });
  std::string piece;
  piece.reserve(kPiece + 64 * 1024);
  for (;;) {
    char* buf = nullptr;
    const int n = PQgetCopyData(conn.get(), &buf, 0);
    if (n < 0) break;  // -1: done, -2: error (reported by the result below)
    piece.append(buf, static_cast<std::size_t>(n));
    // Every text row the server sends ends with a line feed (texts escape
    // theirs); binary messages hold whole tuples.
    if (!binary && (n == 0 || buf[n - 1] != '\n')) piece.push_back('\n');
    PQfreemem(buf);
    if (piece.size() >= kPiece) {
      pieces.push(std::move(piece));
      piece = std::string();
      piece.reserve(kPiece + 64 * 1024);
    }
  }
  if (!piece.empty()) pieces.push(std::move(piece));
  pieces.close();
  decoder.join();
  PgResult end(PQgetResult(conn.get()));
  const bool ok = end && PQresultStatus(end.get()) == PGRES_COMMAND_OK;
  std::string err = ok ? "" : result_error_text(end.get(), conn);
  while (PgResult(PQgetResult(conn.get()))) {}
  if (!ok) return exec_error(err);
  if (!parsed) return exec_error(parsed.error());
  if (binary && !binary_reader.ended()) return exec_error("COPY binary data ended without its trailer");
  const uint64_t rows = binary ? binary_reader.rows() : text_reader.rows();
  SV_ASSIGN(Frame f, make_frame(d, binary ? binary_reader.finish() : text_reader.finish(), rows));
  return std::optional<Frame>(std::move(f));
}

}  // namespace

Result<Frame> postgres_query_to_frame(const std::string& conninfo, const std::string& query) {
  SV_ASSIGN(Connection conn, open_postgres_connection(conninfo));
  PgResult prep(PQprepare(conn.get(), kStatement, query.c_str(), 0, nullptr));
  if (!prep || PQresultStatus(prep.get()) != PGRES_COMMAND_OK)
    return make_error(ErrorKind::InvalidInput, "SQL Preparation Failed: " + result_error_text(prep.get(), conn));
  PgResult desc(PQdescribePrepared(conn.get(), kStatement));
  if (!desc || PQresultStatus(desc.get()) != PGRES_COMMAND_OK)
    return make_error(ErrorKind::InvalidInput, "SQL Preparation Failed: " + result_error_text(desc.get(), conn));
  Described d;
  d.params = PQnparams(desc.get());
  const int nf = PQnfields(desc.get());
  for (int i = 0; i < nf; ++i) {
    d.names.emplace_back(PQfname(desc.get(), i));
    d.kinds.push_back(value_kind(PQftype(desc.get(), i)));
    d.forms.push_back(binary_form(PQftype(desc.get(), i)));
  }
  desc.reset();
  // A statement with placeholders or without result columns runs as
  // prepared: the server reports the missing parameters itself.
  if (d.params == 0 && nf > 0) {
    SV_ASSIGN(auto copied, read_copy(conn, query, d));
    if (copied) return std::move(*copied);
  }
  return read_prepared(conn, d);
}

}  // namespace sorvan::pg
