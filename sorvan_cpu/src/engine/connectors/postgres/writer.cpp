#include "engine/connectors/postgres/writer.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "engine/connectors/postgres/connection.h"
#include "engine/connectors/postgres/copy_in.h"
#include "engine/connectors/piece_queue.h"
#include "engine/connectors/postgres/sql_text.h"

namespace sorvan::pg {

namespace {

// Rows sent before the pipeline waits for their answers: small enough that
// the answers always fit the socket buffers (no deadlock in blocking mode).
constexpr uint64_t kPipelineBatch = 512;

// Sends the frame's pieces, rendered by `render` on a few threads, to the
// COPY in order.
Status send_pieces(CopyIn& copy, const std::vector<RowPiece>& pieces, const OrderedPieces::Render& render) {
  OrderedPieces rendered(pieces.size(), render);
  SV_TRY(rendered.start());
  std::string piece;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    SV_ASSIGN(bool more, rendered.next(piece));
    if (!more) break;
    SV_TRY(copy.put(piece, fmt::format("COPY write failed at row {}", pieces[i].end - 1)));
  }
  return ok_status();
}

Result<uint64_t> copy_frame(const Connection& conn, const std::string& table_sql, const std::string& columns_sql,
                            const Frame& frame) {
  const auto& names = frame.schema->column_names;
  SV_ASSIGN(CopyIn copy, CopyIn::start(conn, fmt::format("COPY {} ({}) FROM STDIN WITH (FORMAT csv)", table_sql,
                                                          columns_sql)));
  uint64_t sent = 0;
  for (const Block& block : frame.blocks) {
    if (block.rows == 0) continue;
    SV_TRY(check_block(block, names));
    sent += block.rows;
  }
  // Rows are rendered on a few threads in pieces of about two COPY chunks
  // (2 MiB) while the pieces before them are sent.
  const std::vector<RowPiece> pieces = cut_text_pieces(frame);
  auto render = [&](std::size_t index, std::string& out) -> Status {
    const RowPiece& p = pieces[index];
    return append_csv_rows(out, frame.blocks[p.block].columns, names, p.begin, p.end);
  };
  SV_TRY(send_pieces(copy, pieces, render));
  SV_TRY(copy.finish());
  return sent;
}

// A transaction rolled back unless committed.
class Transaction {
 public:
  explicit Transaction(const Connection& conn) : conn_(conn) {}
  ~Transaction() {
    if (open_) PgResult(PQexec(conn_.get(), "ROLLBACK"));
  }
  Status begin() {
    PgResult r(PQexec(conn_.get(), "BEGIN"));
    if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK)
      return make_error(ErrorKind::Io, "Transaction start failed: " + result_error_text(r.get(), conn_));
    open_ = true;
    return ok_status();
  }
  Status commit() {
    open_ = false;
    PgResult r(PQexec(conn_.get(), "COMMIT"));
    if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK)
      return make_error(ErrorKind::Io, "Commit failed: " + result_error_text(r.get(), conn_));
    return ok_status();
  }

 private:
  const Connection& conn_;
  bool open_ = false;
};

// Leaves pipeline mode on every path.
class Pipeline {
 public:
  explicit Pipeline(const Connection& conn) : conn_(conn) {}
  ~Pipeline() {
    if (!on_ || PQexitPipelineMode(conn_.get()) == 1) return;
    // Queries still pending (a failure in the middle of a batch): close them
    // with a sync and read every answer up to it, then leave.
    PQpipelineSync(conn_.get());
    for (int idle = 0; idle < 3 && PQstatus(conn_.get()) == CONNECTION_OK;) {
      PgResult r(PQgetResult(conn_.get()));
      if (r && PQresultStatus(r.get()) != PGRES_PIPELINE_SYNC) {
        idle = 0;
        continue;
      }
      if (PQexitPipelineMode(conn_.get()) == 1) return;
      if (!r) ++idle;
    }
  }
  bool enter() { return on_ = PQenterPipelineMode(conn_.get()) == 1; }

 private:
  const Connection& conn_;
  bool on_ = false;
};

struct RowParams {
  std::string text;                 // every value's text, NUL-terminated
  std::vector<std::size_t> starts;  // per column; SIZE_MAX for NULL
  std::vector<const char*> values;
};

// The parameters of one row; an error for a value that cannot be sent.
Status row_params(const Block& block, const std::vector<std::string>& names, uint64_t row, RowParams& p) {
  const std::size_t n = block.columns.size();
  p.text.clear();
  p.starts.assign(n, SIZE_MAX);
  for (std::size_t i = 0; i < n; ++i) {
    const Column& c = block.columns[i];
    if (c.validity && (*c.validity)[row] == 0) continue;
    p.starts[i] = p.text.size();
    if (!append_value_text(p.text, c, row))
      return make_error(ErrorKind::InvalidInput, fmt::format("column '{}': {} value {} is outside the calendar's years",
                                                             names[i], type_name(c.dtype), c.value_at<int64_t>(row)));
    if (c.dtype.is_variable() && std::memchr(p.text.data() + p.starts[i], '\0', p.text.size() - p.starts[i]))
      return make_error(ErrorKind::InvalidInput, fmt::format("column '{}': text holds a NUL byte", names[i]));
    p.text.push_back('\0');
  }
  p.values.assign(n, nullptr);
  for (std::size_t i = 0; i < n; ++i)
    if (p.starts[i] != SIZE_MAX) p.values[i] = p.text.data() + p.starts[i];
  return ok_status();
}

Result<uint64_t> insert_rows(const Connection& conn, const std::string& sql, const Frame& frame) {
  const auto& names = frame.schema->column_names;
  Transaction tx(conn);
  SV_TRY(tx.begin());
  {
    PgResult r(PQprepare(conn.get(), "", sql.c_str(), 0, nullptr));
    if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK)
      return make_error(ErrorKind::InvalidInput, "Prepare failed: " + result_error_text(r.get(), conn));
  }
  const int nparams = static_cast<int>(names.size());
  uint64_t sent = 0;
  RowParams params;
  {
    Pipeline pipe(conn);
    if (!pipe.enter()) return make_error(ErrorKind::Io, "Insert failed at row 0: " + conn.error_text());
    for (const Block& block : frame.blocks) {
      if (block.rows == 0) continue;
      SV_TRY(check_block(block, names));
      sent += block.rows;
      for (uint64_t first = 0; first < block.rows; first += kPipelineBatch) {
        const uint64_t last = std::min(block.rows, first + kPipelineBatch);
        for (uint64_t row = first; row < last; ++row) {
          auto st = row_params(block, names, row, params);
          if (!st) return make_error(st.error_kind(), fmt::format("Insert failed at row {}: {}", row, st.error()));
          if (PQsendQueryPrepared(conn.get(), "", nparams, params.values.data(), nullptr, nullptr, 0) != 1)
            return make_error(ErrorKind::Io, fmt::format("Insert failed at row {}: {}", row, conn.error_text()));
        }
        if (PQpipelineSync(conn.get()) != 1)
          return make_error(ErrorKind::Io, fmt::format("Insert failed at row {}: {}", last - 1, conn.error_text()));
        // One answer per row (then NULL), then the sync's.
        std::optional<Error> failure;
        for (uint64_t row = first; row < last; ++row) {
          PgResult r(PQgetResult(conn.get()));
          const auto st = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
          if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && !failure) {
            if (!r) return make_error(ErrorKind::Io, fmt::format("Insert failed at row {}: {}", row, conn.error_text()));
            failure = make_error(ErrorKind::InvalidInput,
                                 fmt::format("Insert failed at row {}: {}", row, result_error_text(r.get(), conn)));
          }
          while (PgResult(PQgetResult(conn.get()))) {}
        }
        PgResult sync(PQgetResult(conn.get()));
        if (failure) return *failure;
        if (!sync || PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC)
          return make_error(ErrorKind::Io, fmt::format("Insert failed at row {}: {}", last - 1, conn.error_text()));
      }
    }
  }
  SV_TRY(tx.commit());
  return sent;
}

}  // namespace


Result<std::string> insert_statement(const std::string& table, const std::vector<std::string>& columns,
                                     const std::string& mode, const std::vector<std::string>& conflict) {
  SV_ASSIGN(std::string table_sql, quote_table_name(table));
  SV_ASSIGN(std::string columns_sql, quote_identifier_list(columns));
  std::string placeholders;
  for (std::size_t i = 0; i < columns.size(); ++i) placeholders += fmt::format("{}${}", i ? ", " : "", i + 1);
  std::string sql = fmt::format("INSERT INTO {} ({}) VALUES ({})", table_sql, columns_sql, placeholders);
  if (mode != "upsert" || conflict.empty()) return sql;
  SV_ASSIGN(std::string keys_sql, quote_identifier_list(conflict));
  std::string sets;
  for (const std::string& c : columns) {
    if (std::find(conflict.begin(), conflict.end(), c) != conflict.end()) continue;
    SV_ASSIGN(std::string q, quote_identifier(c));
    if (!sets.empty()) sets += ", ";
    sets += fmt::format("{} = EXCLUDED.{}", q, q);
  }
  if (sets.empty()) return sql + fmt::format(" ON CONFLICT ({}) DO NOTHING", keys_sql);
  return sql + fmt::format(" ON CONFLICT ({}) DO UPDATE SET {}", keys_sql, sets);
}

Result<uint64_t> write_frame_to_postgres(const std::string& conninfo, const Frame& frame, const std::string& table,
                                         const std::string& mode, const std::vector<std::string>& conflict) {
  SV_ASSIGN(Connection conn, open_postgres_connection(conninfo));
  const auto& names = frame.schema->column_names;
  if (names.empty() || frame.total_rows == 0) return uint64_t{0};
  if (mode == "append" && frame.total_rows > kCopyThreshold) {
    SV_ASSIGN(std::string table_sql, quote_table_name(table));
    SV_ASSIGN(std::string columns_sql, quote_identifier_list(names));
    return copy_frame(conn, table_sql, columns_sql, frame);
  }
  SV_ASSIGN(std::string sql, insert_statement(table, names, mode, conflict));
  return insert_rows(conn, sql, frame);
}

}  // namespace sorvan::pg
