#include "engine/connectors/postgres/scan.h"

#include <charconv>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engine/base/guard_alloc.h"
#include "engine/connectors/piece_queue.h"
#include "engine/connectors/postgres/connection.h"
#include "engine/connectors/postgres/values.h"

namespace sorvan::pg {

namespace {

// The query's prepared statement and its COPY (both named: neither may
// replace the other).
constexpr const char* kStatement = "sorvan_scan";
constexpr const char* kCopyStatement = "sorvan_copy";

struct Described {
  std::vector<std::string> names;
  std::vector<ValueKind> kinds;
  std::vector<BinaryForm> forms;
  int params = 0;
};

Error exec_error(std::string text) { return make_error(ErrorKind::InvalidInput, "Query Execution Failed: " + text); }
Error prep_error(std::string text) { return make_error(ErrorKind::InvalidInput, "SQL Preparation Failed: " + text); }

bool failed_status(const PGresult* r) {
  const auto st = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  return st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK;
}

Result<Frame> make_frame(const Described& d, std::vector<Column> cols, uint64_t rows) {
  return one_block_frame(d.names, std::move(cols), rows);
}

constexpr std::size_t kPiece = 1 << 20;
constexpr std::size_t kLargeRow = 64 << 10;

// The rows of the prepared statement's own result (statements COPY cannot
// wrap: SHOW, EXPLAIN, a trailing semicolon ...), a row at a time.
Result<Frame> read_prepared(const Connection& conn, const Described& d, const ResultBudget& budget) {
  PGconn* c = conn.get();
  if (PQsendQueryPrepared(c, kStatement, 0, nullptr, nullptr, nullptr, 0) != 1) return exec_error(conn.error_text());
  PQsetSingleRowMode(c);
  ServerReader reader(conn, budget.cap());
  const int ncols = static_cast<int>(d.kinds.size());
  std::vector<ColumnBuilder> builders;
  builders.reserve(d.kinds.size());
  for (ValueKind k : d.kinds) builders.emplace_back(k);
  uint64_t rows = 0;
  for (;;) {
    auto next = reader.next_result();
    if (!next) return exec_error(next.error());
    const PgResult r = std::move(next).value();
    if (!r) break;
    const auto st = PQresultStatus(r.get());
    if (st == PGRES_COMMAND_OK) continue;
    if (st != PGRES_SINGLE_TUPLE && st != PGRES_TUPLES_OK) return exec_error(result_error_text(r.get(), conn));
    if (PQnfields(r.get()) != ncols)
      return exec_error(fmt::format("the result has {} columns, the statement described {}", PQnfields(r.get()), ncols));
    const int n = PQntuples(r.get());
    for (int row = 0; row < n; ++row) {
      std::size_t row_bytes = 0;
      for (int col = 0; col < ncols; ++col) {
        if (PQgetisnull(r.get(), row, col)) {
          builders[col].append_null();
          continue;
        }
        const auto len = static_cast<std::size_t>(PQgetlength(r.get(), row, col));
        builders[col].append({PQgetvalue(r.get(), row, col), len});
        row_bytes += len;
      }
      ++rows;
      // Every kCheckRows rows, and at once after a large row.
      if (ResultBudget::due(rows) || row_bytes >= kLargeRow) {
        uint64_t held = 0;
        for (const ColumnBuilder& b : builders) held += b.bytes();
        if (auto within = budget.check(held, rows); !within) return exec_error(within.error());
      }
    }
  }
  std::vector<Column> cols;
  for (ColumnBuilder& b : builders) cols.push_back(b.finish());
  return make_frame(d, std::move(cols), rows);
}

// A piece of COPY data: rows gathered into one buffer (the engine's
// allocator, so a failed allocation is an exception to catch, not an
// abort), or one large row as libpq handed it over, not copied again.
struct CopyPiece {
  ByteBuffer gathered;
  CopyRow row;
  std::string_view bytes() const {
    return row.data ? row.bytes()
                    : std::string_view(reinterpret_cast<const char*>(gathered.data()), gathered.size());
  }
};

// The decoding side of a COPY: pieces of whole rows go in, columns come
// out. The thread is stopped and joined on every path, an exception of the
// caller's included.
class CopyDecoder {
 public:
  CopyDecoder(const Described& d, bool binary, const ResultBudget& budget)
      : binary_(binary), text_(d.kinds, budget), binary_reader_(d.kinds, d.forms, budget, d.names) {
    thread_ = std::thread([this] { run(); });
  }
  ~CopyDecoder() {
    pieces_.stop();
    if (thread_.joinable()) thread_.join();
  }
  CopyDecoder(const CopyDecoder&) = delete;
  CopyDecoder& operator=(const CopyDecoder&) = delete;

  // False once the decoder stopped (an error).
  bool push(CopyPiece piece) { return pieces_.push(std::move(piece)); }
  // No more pieces: waits for the decoding to end and gives its outcome.
  Status finish() {
    pieces_.close();
    thread_.join();
    return parsed_;
  }
  bool ended() const { return !binary_ || binary_reader_.ended(); }
  uint64_t rows() const { return binary_ ? binary_reader_.rows() : text_.rows(); }
  std::vector<Column> columns() { return binary_ ? binary_reader_.finish() : text_.finish(); }

 private:
  void run() {
    Status st = guard_alloc("out of memory while reading the result", [&]() -> Status {
      CopyPiece piece;
      while (pieces_.pop(piece)) {
        std::string_view rest = piece.bytes();
        if (binary_) {
          parsed_ = binary_reader_.add_bytes(rest);
          rest = {};
        }
        while (!rest.empty() && parsed_) {
          const std::size_t nl = rest.find('\n');
          const std::size_t len = nl == std::string_view::npos ? rest.size() : nl + 1;
          parsed_ = text_.add_row(rest.substr(0, len));
          rest.remove_prefix(len);
        }
        if (!parsed_) break;
      }
      return ok_status();
    });
    if (!st) parsed_ = std::move(st);
    if (!parsed_) pieces_.stop();
  }

  const bool binary_;
  CopyTextReader text_;
  CopyBinaryReader binary_reader_;
  PieceQueue<CopyPiece> pieces_;
  Status parsed_ = ok_status();
  std::thread thread_;
};

// The rows streamed by COPY (query) TO STDOUT; nullopt when the server
// refuses to parse the COPY of this statement (nothing ran then).
Result<std::optional<Frame>> read_copy(const Connection& conn, const std::string& query, const Described& d,
                                       const ResultBudget& budget) {
  PGconn* c = conn.get();
  // The line feed ends a trailing line comment of the query. COPY runs
  // through the extended protocol, which takes one statement only.
  // Binary when every column's binary form is known: less work for the
  // server than printing floats and timestamps.
  bool binary = true;
  for (BinaryForm f : d.forms) binary = binary && f != BinaryForm::None;
  const std::string copy = "COPY (" + query + "\n) TO STDOUT" + (binary ? " (FORMAT binary)" : "");
  ServerReader reader(conn, budget.cap());
  // Parsed on its own first: a statement COPY cannot wrap (a syntax error
  // of the wrapped text) fails here, before anything ran.
  if (PQsendPrepare(c, kCopyStatement, copy.c_str(), 0, nullptr) != 1) return exec_error(conn.error_text());
  {
    auto prepared = reader.last_result();
    if (!prepared) return exec_error(prepared.error());
    if (failed_status(prepared->get())) return std::optional<Frame>();
  }
  if (PQsendQueryPrepared(c, kCopyStatement, 0, nullptr, nullptr, nullptr, 0) != 1)
    return exec_error(conn.error_text());
  {
    auto started = reader.next_result();
    if (!started) return exec_error(started.error());
    const PGresult* r = started->get();
    if (!r || PQresultStatus(r) != PGRES_COPY_OUT) return exec_error(result_error_text(r, conn));
    if (PQnfields(r) != static_cast<int>(d.kinds.size()))
      return exec_error(
          fmt::format("COPY sent {} columns, the statement described {}", PQnfields(r), d.kinds.size()));
    if ((PQbinaryTuples(r) == 1) != binary)
      return exec_error(fmt::format("COPY sent {} data, {} was asked for", binary ? "text" : "binary",
                                    binary ? "binary" : "text"));
  }
  // The rows are gathered into pieces of about 1 MiB and decoded on a second
  // thread while the next piece arrives, so decoding overlaps the transfer.
  CopyDecoder decoder(d, binary, budget);
  std::optional<Error> transfer_error;
  CopyPiece piece;
  piece.gathered.reserve(kPiece + 64 * 1024);
  bool decoding = true;
  for (;;) {
    CopyRow row;
    auto more = reader.next_copy_row(row);
    if (!more) {
      transfer_error = more.take_error();
      break;
    }
    if (!*more) break;
    // Every text row the server sends ends with a line feed (texts escape
    // theirs); binary messages hold whole tuples. A piece ends a row too.
    if (row.size >= kPiece) {
      if (piece.gathered.size() && !(decoding = decoder.push(std::move(piece)))) break;
      piece = CopyPiece();
      CopyPiece large;
      large.row = std::move(row);
      if (!(decoding = decoder.push(std::move(large)))) break;
      piece.gathered.reserve(kPiece + 64 * 1024);
      continue;
    }
    piece.gathered.append(reinterpret_cast<const uint8_t*>(row.data.get()), row.size);
    if (!binary && (row.size == 0 || row.bytes().back() != '\n')) piece.gathered.push_back('\n');
    if (piece.gathered.size() >= kPiece) {
      if (!(decoding = decoder.push(std::move(piece)))) break;
      piece = CopyPiece();
      piece.gathered.reserve(kPiece + 64 * 1024);
    }
  }
  if (!transfer_error && decoding && piece.gathered.size()) decoder.push(std::move(piece));
  if (auto parsed = decoder.finish(); !parsed) return exec_error(parsed.error());
  if (transfer_error) return exec_error(transfer_error->message);
  auto ended = reader.next_result();
  if (!ended) return exec_error(ended.error());
  if (failed_status(ended->get())) return exec_error(result_error_text(ended->get(), conn));
  if (!decoder.ended()) return exec_error("COPY binary data ended without its trailer");
  const uint64_t rows = decoder.rows();
  // "COPY n": the rows the server says it sent.
  const char* tag = PQcmdTuples(ended->get());
  uint64_t told = 0;
  if (tag && *tag) {
    auto [p, ec] = std::from_chars(tag, tag + std::strlen(tag), told);
    if (ec == std::errc() && *p == '\0' && told != rows)
      return exec_error(fmt::format("the server reported {} rows, {} arrived", told, rows));
  }
  SV_ASSIGN(Frame f, make_frame(d, decoder.columns(), rows));
  return std::optional<Frame>(std::move(f));
}

Result<Frame> query_to_frame(const std::string& conninfo, const std::string& query, const ResultBudget& budget) {
  SV_ASSIGN(Connection conn, open_postgres_connection(conninfo));
  PGconn* c = conn.get();
  ServerReader reader(conn, budget.cap());
  if (PQsendPrepare(c, kStatement, query.c_str(), 0, nullptr) != 1) return prep_error(conn.error_text());
  {
    auto prep = reader.last_result();
    if (!prep) return prep_error(prep.error());
    if (!*prep || PQresultStatus(prep->get()) != PGRES_COMMAND_OK)
      return prep_error(result_error_text(prep->get(), conn));
  }
  if (PQsendDescribePrepared(c, kStatement) != 1) return prep_error(conn.error_text());
  auto desc_result = reader.last_result();
  if (!desc_result) return prep_error(desc_result.error());
  const PGresult* desc = desc_result->get();
  if (!desc || PQresultStatus(desc) != PGRES_COMMAND_OK) return prep_error(result_error_text(desc, conn));
  Described d;
  d.params = PQnparams(desc);
  const int nf = PQnfields(desc);
  for (int i = 0; i < nf; ++i) {
    d.names.emplace_back(PQfname(desc, i));
    d.kinds.push_back(value_kind(PQftype(desc, i)));
    d.forms.push_back(binary_form(PQftype(desc, i)));
  }
  desc_result->reset();
  // A statement with placeholders or without result columns runs as
  // prepared: the server reports the missing parameters itself.
  if (d.params == 0 && nf > 0) {
    SV_ASSIGN(auto copied, read_copy(conn, query, d, budget));
    if (copied) return std::move(*copied);
  }
  return read_prepared(conn, d, budget);
}

}  // namespace

Result<Frame> postgres_query_to_frame(const std::string& conninfo, const std::string& query,
                                      const ResultBudget& budget) {
  try {
    return guard_alloc("Query Execution Failed: out of memory while reading the result",
                       [&] { return query_to_frame(conninfo, query, budget); });
  } catch (const std::system_error& e) {
    return exec_error(fmt::format("cannot start the decoding thread: {}", e.what()));
  }
}

}  // namespace sorvan::pg
