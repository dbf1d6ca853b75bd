#include "engine/connectors/postgres/writer.h"

#include <poll.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "engine/connectors/postgres/connection.h"
#include "engine/connectors/postgres/copy_in.h"
#include "engine/connectors/piece_queue.h"
#include "engine/connectors/postgres/sql_text.h"
#include "engine/connectors/postgres/values.h"
#include "engine/base/calendar.h"
#include "engine/base/utf8.h"

namespace sorvan::pg {

namespace {

// Rows of one pipeline sync, and the batches sent before the writer waits
// for the oldest one's answers. The connection is non-blocking while
// batches are in flight: answers are read whenever the socket does not
// take more rows, so neither side waits on a full buffer.
constexpr uint64_t kPipelineBatch = 512;
constexpr std::size_t kPipelineInFlight = 4;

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
    SV_TRY(check_write_block(block, names));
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

// How one column's values travel as parameters of the prepared INSERT. A
// column goes in binary only where the server inferred exactly the type of
// the column's natural reading, so the value it stores is the one the text
// would have given; every other column goes as text, cast by the server as
// before.
enum class PgParamForm : uint8_t { Text, Int8, Float8, DecimalFloat8, Bool, Date, Timestamp, Bytes };

// The form of a column of frame type `t` whose parameter the server typed
// `param_oid`.
PgParamForm pg_param_form(const ColumnType& t, unsigned param_oid, bool integer_datetimes) {
  switch (t.tag) {
    case TypeTag::Int64: return param_oid == oid::kInt8 ? PgParamForm::Int8 : PgParamForm::Text;
    case TypeTag::Float64: return param_oid == oid::kFloat8 ? PgParamForm::Float8 : PgParamForm::Text;
    case TypeTag::Decimal: return param_oid == oid::kFloat8 ? PgParamForm::DecimalFloat8 : PgParamForm::Text;
    case TypeTag::Boolean: return param_oid == oid::kBool ? PgParamForm::Bool : PgParamForm::Text;
    case TypeTag::Date: return param_oid == oid::kDate ? PgParamForm::Date : PgParamForm::Text;
    case TypeTag::Timestamp:
      return param_oid == oid::kTimestamp && integer_datetimes ? PgParamForm::Timestamp : PgParamForm::Text;
    case TypeTag::Utf8:
    case TypeTag::Json:
      return param_oid == oid::kText || param_oid == oid::kVarchar ? PgParamForm::Bytes : PgParamForm::Text;
  }
  return PgParamForm::Text;
}

// Days from 1970-01-01 to the server's epoch, 2000-01-01.
constexpr int64_t kPgEpochDays = 10957;
// The days of 0001-01-01 and 10000-01-01: inside them the server reads a
// date or timestamp text as exactly the value it stands for, so the binary
// form stores the same; outside them values go as text (the server's range
// checks and messages stay its own).
constexpr int64_t kPgBinaryFirstDay = -719162, kPgBinaryEndDay = 2932897;

void pg_put_be32(std::string& out, uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
  out.append(b, 4);
}
void pg_put_be64(std::string& out, uint64_t v) {
  pg_put_be32(out, static_cast<uint32_t>(v >> 32));
  pg_put_be32(out, static_cast<uint32_t>(v));
}
void pg_put_float8(std::string& out, double v) {
  // Every NaN as the one the server makes of the text "NaN".
  if (std::isnan(v)) v = std::numeric_limits<double>::quiet_NaN();
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  pg_put_be64(out, bits);
}

// The types the server inferred for the parameters of the prepared
// statement; none (every value as text) when it does not describe it.
struct PgParamTypes {
  std::vector<unsigned> oids;
  bool integer_datetimes = false;
};

PgParamTypes pg_param_types(const Connection& conn, std::size_t n) {
  PgParamTypes t;
  t.oids.assign(n, 0);
  PgResult d(PQdescribePrepared(conn.get(), ""));
  if (!d || PQresultStatus(d.get()) != PGRES_COMMAND_OK || PQnparams(d.get()) != static_cast<int>(n)) return t;
  for (std::size_t i = 0; i < n; ++i) t.oids[i] = PQparamtype(d.get(), static_cast<int>(i));
  const char* idt = PQparameterStatus(conn.get(), "integer_datetimes");
  t.integer_datetimes = idt && std::strcmp(idt, "on") == 0;
  return t;
}

// The parameters of up to kPipelineBatch rows of one block: every row's
// values, lengths and formats side by side, their bytes in one buffer kept
// from batch to batch.
class PgBatchParams {
 public:
  explicit PgBatchParams(PgParamTypes types) : types_(std::move(types)) {}

  // Renders rows [first, last) of a checked block; on a value that cannot
  // be sent, the row and its error.
  Status render(const Block& block, const std::vector<std::string>& names, uint64_t first, uint64_t last,
                uint64_t& failed_row) {
    const std::size_t n = types_.oids.size();
    const std::size_t cells = static_cast<std::size_t>(last - first) * n;
    bytes_.clear();
    values_.assign(cells, nullptr);
    lengths_.assign(cells, 0);
    formats_.assign(cells, 0);
    offsets_.assign(cells, kNoOffset);
    for (uint64_t row = first; row < last; ++row) {
      const std::size_t base = static_cast<std::size_t>(row - first) * n;
      for (std::size_t i = 0; i < n; ++i) {
        const Column& c = block.columns[i];
        auto st = render_cell(c, pg_param_form(c.dtype, types_.oids[i], types_.integer_datetimes), names[i], row,
                              base + i);
        if (!st) {
          failed_row = row;
          return st;
        }
      }
    }
    for (std::size_t k = 0; k < cells; ++k)
      if (offsets_[k] != kNoOffset) values_[k] = bytes_.data() + offsets_[k];
    return ok_status();
  }

  // The arrays of row `index` of the rendered batch.
  const char* const* values(std::size_t index) const { return values_.data() + index * types_.oids.size(); }
  const int* lengths(std::size_t index) const { return lengths_.data() + index * types_.oids.size(); }
  const int* formats(std::size_t index) const { return formats_.data() + index * types_.oids.size(); }

 private:
  static constexpr std::size_t kNoOffset = SIZE_MAX;

  void binary_at(std::size_t k, std::size_t start) {
    offsets_[k] = start;
    lengths_[k] = static_cast<int>(bytes_.size() - start);
    formats_[k] = 1;
  }

  Status render_cell(const Column& c, PgParamForm form, const std::string& name, uint64_t row, std::size_t k) {
    if (c.validity && (*c.validity)[row] == 0) return ok_status();  // NULL
    const std::size_t start = bytes_.size();
    switch (form) {
      case PgParamForm::Int8:
        pg_put_be64(bytes_, static_cast<uint64_t>(c.value_at<int64_t>(row)));
        binary_at(k, start);
        return ok_status();
      case PgParamForm::Float8:
        pg_put_float8(bytes_, c.value_at<double>(row));
        binary_at(k, start);
        return ok_status();
      case PgParamForm::DecimalFloat8: {
        // The double the server would read from the exact text.
        const std::string text = format_decimal(c.value_at<int64_t>(row), c.dtype.scale);
        double v = 0;
        const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
        if (r.ec != std::errc() || r.ptr != text.data() + text.size()) break;
        pg_put_float8(bytes_, v);
        binary_at(k, start);
        return ok_status();
      }
      case PgParamForm::Bool:
        bytes_.push_back(c.data[row] ? '\1' : '\0');
        binary_at(k, start);
        return ok_status();
      case PgParamForm::Date: {
        const int64_t days = c.value_at<int64_t>(row);
        if (days < kPgBinaryFirstDay || days >= kPgBinaryEndDay) break;
        pg_put_be32(bytes_, static_cast<uint32_t>(static_cast<int32_t>(days - kPgEpochDays)));
        binary_at(k, start);
        return ok_status();
      }
      case PgParamForm::Timestamp: {
        const int64_t micros = c.value_at<int64_t>(row);
        const int64_t days = floor_div(micros, kMicrosPerDay);
        if (days < kPgBinaryFirstDay || days >= kPgBinaryEndDay) break;
        pg_put_be64(bytes_, static_cast<uint64_t>(micros - kPgEpochDays * 86400 * int64_t{1000000}));
        binary_at(k, start);
        return ok_status();
      }
      case PgParamForm::Bytes: {
        const std::string_view text = c.text(row);
        if (std::memchr(text.data(), '\0', text.size()))
          return make_error(ErrorKind::InvalidInput, fmt::format("column '{}': text holds a NUL byte", name));
        if (text.size() > static_cast<std::size_t>(INT32_MAX)) break;
        if (utf8_valid(reinterpret_cast<const uint8_t*>(text.data()), text.size())) {
          // Sent from the column itself.
          values_[k] = text.empty() ? "" : text.data();
          lengths_[k] = static_cast<int>(text.size());
          formats_[k] = 1;
          return ok_status();
        }
        break;  // repaired as text
      }
      case PgParamForm::Text: break;
    }
    // Text, NUL-terminated, as the server reads it for any column type.
    bytes_.resize(start);
    if (!append_value_text(bytes_, c, row)) return outside_calendar_error(c, name, row);
    if (c.dtype.is_variable() && std::memchr(bytes_.data() + start, '\0', bytes_.size() - start))
      return make_error(ErrorKind::InvalidInput, fmt::format("column '{}': text holds a NUL byte", name));
    bytes_.push_back('\0');
    offsets_[k] = start;
    return ok_status();
  }

  PgParamTypes types_;
  std::string bytes_;
  std::vector<const char*> values_;
  std::vector<int> lengths_, formats_;
  std::vector<std::size_t> offsets_;
};

// Sets the connection non-blocking for its lifetime, blocking again after.
class PgNonBlocking {
 public:
  explicit PgNonBlocking(const Connection& conn) : conn_(conn) {}
  ~PgNonBlocking() {
    if (on_) PQsetnonblocking(conn_.get(), 0);
  }
  bool enter() { return on_ = PQsetnonblocking(conn_.get(), 1) == 0; }

 private:
  const Connection& conn_;
  bool on_ = false;
};

// The answers of the batches in flight, read in order as they arrive. Each
// row has one result (then the end of its results), each batch a sync.
class PgAnswers {
 public:
  explicit PgAnswers(const Connection& conn) : conn_(conn) {}

  void sent(uint64_t first, uint64_t last) { batches_.push_back({first, last}); }

  // Takes every answer libpq has whole without waiting; the first failure
  // in row order once its batch's sync arrived.
  Status take_ready() {
    PGconn* c = conn_.get();
    while (!batches_.empty() && !PQisBusy(c)) {
      Batch& b = batches_.front();
      PgResult r(PQgetResult(c));
      switch (phase_) {
        case Phase::Row: {
          const uint64_t row = b.first + done_;
          const auto st = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
          if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && !failure_) {
            if (!r) return io_error();
            failure_ = make_error(ErrorKind::InvalidInput,
                                  fmt::format("Insert failed at row {}: {}", row, result_error_text(r.get(), conn_)));
          }
          phase_ = Phase::RowEnd;
          break;
        }
        case Phase::RowEnd:
          if (r) break;  // more results of the same row
          ++done_;
          phase_ = b.first + done_ == b.last ? Phase::Sync : Phase::Row;
          break;
        case Phase::Sync: {
          if (failure_) return *failure_;
          if (!r || PQresultStatus(r.get()) != PGRES_PIPELINE_SYNC)
            return make_error(ErrorKind::Io, fmt::format("Insert failed at row {}: {}", b.last - 1, conn_.error_text()));
          batches_.pop_front();
          done_ = 0;
          phase_ = Phase::Row;
          break;
        }
      }
    }
    return ok_status();
  }

  // Sends what libpq holds and reads answers until at most `keep` batches
  // are in flight (0: all answered).
  Status settle(std::size_t keep) {
    PGconn* c = conn_.get();
    for (;;) {
      const int flushed = PQflush(c);
      if (flushed < 0) return io_error();
      SV_TRY(take_ready());
      if (flushed == 0 && batches_.size() <= keep) return ok_status();
      const int fd = PQsocket(c);
      if (fd < 0) return io_error();
      pg_wait_socket(fd, static_cast<short>(POLLIN | (flushed ? POLLOUT : 0)), 100);
      if (PQconsumeInput(c) != 1) return io_error();
    }
  }

 private:
  struct Batch {
    uint64_t first, last;
  };
  enum class Phase : uint8_t { Row, RowEnd, Sync };

  Error io_error() const {
    const uint64_t row = batches_.empty() ? 0 : batches_.front().first + done_;
    return make_error(ErrorKind::Io, fmt::format("Insert failed at row {}: {}", row, conn_.error_text()));
  }

  const Connection& conn_;
  std::deque<Batch> batches_;
  uint64_t done_ = 0;  // rows of the front batch answered
  Phase phase_ = Phase::Row;
  std::optional<Error> failure_;
};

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
  PgBatchParams params(pg_param_types(conn, names.size()));
  uint64_t sent = 0;
  {
    Pipeline pipe(conn);
    if (!pipe.enter()) return make_error(ErrorKind::Io, "Insert failed at row 0: " + conn.error_text());
    // Batches are sent while the answers of earlier ones are read, so the
    // server always has rows to work on.
    PgNonBlocking nonblocking(conn);
    if (!nonblocking.enter()) return make_error(ErrorKind::Io, "Insert failed at row 0: " + conn.error_text());
    PgAnswers answers(conn);
    for (const Block& block : frame.blocks) {
      if (block.rows == 0) continue;
      SV_TRY(check_write_block(block, names));
      sent += block.rows;
      for (uint64_t first = 0; first < block.rows; first += kPipelineBatch) {
        const uint64_t last = std::min(block.rows, first + kPipelineBatch);
        uint64_t bad_row = 0;
        if (auto st = params.render(block, names, first, last, bad_row); !st) {
          // The rows sent before it are answered first: their failure comes
          // first.
          SV_TRY(answers.settle(0));
          return make_error(st.error_kind(), fmt::format("Insert failed at row {}: {}", bad_row, st.error()));
        }
        for (uint64_t row = first; row < last; ++row) {
          const std::size_t k = static_cast<std::size_t>(row - first);
          if (PQsendQueryPrepared(conn.get(), "", nparams, params.values(k), params.lengths(k), params.formats(k),
                                  0) != 1)
            return make_error(ErrorKind::Io, fmt::format("Insert failed at row {}: {}", row, conn.error_text()));
        }
        if (PQpipelineSync(conn.get()) != 1)
          return make_error(ErrorKind::Io, fmt::format("Insert failed at row {}: {}", last - 1, conn.error_text()));
        answers.sent(first, last);
        SV_TRY(answers.settle(kPipelineInFlight));
      }
    }
    SV_TRY(answers.settle(0));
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
