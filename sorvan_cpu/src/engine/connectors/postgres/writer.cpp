#include "engine/connectors/postgres/writer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "engine/base/calendar.h"
#include "engine/base/utf8.h"
#include "engine/connectors/postgres/connection.h"
#include "engine/connectors/postgres/copy_in.h"
#include "engine/connectors/postgres/piece_queue.h"
#include "engine/connectors/postgres/values.h"
#include "engine/connectors/postgres/sql_text.h"

namespace sorvan::pg {

namespace {

// Rows sent before the pipeline waits for their answers: small enough that
// the answers always fit the socket buffers (no deadlock in blocking mode).
constexpr uint64_t kPipelineBatch = 512;

// Rows of text per piece: about two COPY chunks.
uint64_t rows_per_piece(const Frame& frame) {
  return std::clamp<uint64_t>(2 * kCopyChunk / estimated_row_text_bytes(frame), 256, 1 << 20);
}

// Sends the frame's pieces, rendered by `render` on a few threads, to the
// COPY in order.
Status send_pieces(CopyIn& copy, const std::vector<RowPiece>& pieces, const OrderedPieces::Render& render) {
  OrderedPieces rendered(pieces.size(), render);
  const std::size_t workers = rendering_threads();
  SV_TRY(rendered.start(workers, workers + 2));
  std::string piece;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    SV_ASSIGN(bool more, rendered.next(piece));
    if (!more) break;
    SV_TRY(copy.put(piece, fmt::format("COPY write failed at row {}", pieces[i].end - 1)));
  }
  return ok_status();
}

// ------------------------------------------------------- COPY binary

// Seconds from 1970-01-01 to 2000-01-01, PostgreSQL's epoch of dates and
// timestamps in binary form.
constexpr int64_t kPgEpochDays = 10957;
constexpr int64_t kPgEpochMicros = kPgEpochDays * 86400 * int64_t{1000000};

// How a frame column goes into a COPY binary stream.
enum class BinaryField : uint8_t { Int8, Float8, Bool, Date, Timestamp, Text };

// The binary field of a frame column for a target column of `type_oid`:
// only where the target's type is exactly the one the column's text would
// be read as, so the server stores the same value either way.
std::optional<BinaryField> binary_field_for(const ColumnType& t, unsigned type_oid) {
  switch (t.tag) {
    case TypeTag::Int64: if (type_oid == oid::kInt8) return BinaryField::Int8; break;
    case TypeTag::Float64: if (type_oid == oid::kFloat8) return BinaryField::Float8; break;
    case TypeTag::Boolean: if (type_oid == oid::kBool) return BinaryField::Bool; break;
    case TypeTag::Date: if (type_oid == oid::kDate) return BinaryField::Date; break;
    // The session's time zone is UTC, so a timestamp's text means the same
    // instant in a timestamptz column.
    case TypeTag::Timestamp:
      if (type_oid == oid::kTimestamp || type_oid == oid::kTimestampTz) return BinaryField::Timestamp;
      break;
    case TypeTag::Utf8: if (type_oid == kTextOid || type_oid == kVarcharOid) return BinaryField::Text; break;
    default: break;
  }
  return std::nullopt;
}

void put_be16(std::string& out, uint16_t v) {
  const char b[2] = {static_cast<char>(v >> 8), static_cast<char>(v)};
  out.append(b, 2);
}
void put_be32(std::string& out, uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
  out.append(b, 4);
}
void put_be64(std::string& out, uint64_t v) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (56 - 8 * i));
  out.append(b, 8);
}

}  // namespace

std::optional<std::vector<uint8_t>> copy_binary_fields(const Frame& frame, const std::vector<unsigned>& type_oids) {
  const auto& types = frame.schema->column_types;
  if (types.size() != type_oids.size() || types.size() > 0x7fff) return std::nullopt;
  std::vector<uint8_t> fields;
  for (std::size_t i = 0; i < types.size(); ++i) {
    auto f = binary_field_for(types[i], type_oids[i]);
    if (!f) return std::nullopt;
    fields.push_back(static_cast<uint8_t>(*f));
  }
  return fields;
}

Status append_copy_binary_rows(std::string& out, std::span<const Column> columns, std::span<const std::string> names,
                               const std::vector<uint8_t>& fields, uint64_t begin, uint64_t end) {
  const std::size_t n = columns.size();
  std::string repaired;
  for (uint64_t row = begin; row < end; ++row) {
    put_be16(out, static_cast<uint16_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
      const Column& c = columns[i];
      if (c.validity && (*c.validity)[row] == 0) {
        put_be32(out, 0xffffffffu);
        continue;
      }
      switch (static_cast<BinaryField>(fields[i])) {
        case BinaryField::Int8:
          put_be32(out, 8);
          put_be64(out, static_cast<uint64_t>(c.value_at<int64_t>(row)));
          break;
        case BinaryField::Float8: {
          double d = c.value_at<double>(row);
          // Every NaN as the one the server reads from the text "NaN".
          if (std::isnan(d)) d = std::numeric_limits<double>::quiet_NaN();
          uint64_t bits;
          std::memcpy(&bits, &d, 8);
          put_be32(out, 8);
          put_be64(out, bits);
          break;
        }
        case BinaryField::Bool:
          put_be32(out, 1);
          out.push_back(c.data[row] ? 1 : 0);
          break;
        case BinaryField::Date: {
          const int64_t days = c.value_at<int64_t>(row);
          if (!calendar_days_in_range(days)) return outside_calendar_error(c, i < names.size() ? names[i] : "?", row);
          put_be32(out, 4);
          put_be32(out, static_cast<uint32_t>(static_cast<int32_t>(days - kPgEpochDays)));
          break;
        }
        case BinaryField::Timestamp: {
          const int64_t us = c.value_at<int64_t>(row);
          if (!calendar_days_in_range(floor_div(floor_div(us, 1000000), 86400)))
            return outside_calendar_error(c, i < names.size() ? names[i] : "?", row);
          put_be32(out, 8);
          put_be64(out, static_cast<uint64_t>(us - kPgEpochMicros));
          break;
        }
        case BinaryField::Text: {
          std::string_view t = c.text(row);
          if (!utf8_valid(reinterpret_cast<const uint8_t*>(t.data()), t.size())) {
            repaired.clear();
            append_utf8_lossy(repaired, t);
            t = repaired;
          }
          if (t.size() > 0x7fffffffu)
            return make_error(ErrorKind::InvalidInput,
                              fmt::format("column '{}': a text of {} bytes is too long for COPY", names[i], t.size()));
          put_be32(out, static_cast<uint32_t>(t.size()));
          out.append(t);
          break;
        }
      }
    }
  }
  return ok_status();
}

namespace {

// The types of the target's columns named like the frame's, in the frame's
// order; nullopt when the catalog does not say (the COPY then goes as text
// and the server reports whatever is wrong with the table).
std::optional<std::vector<unsigned>> target_column_types(const Connection& conn, const std::string& table_sql,
                                                         const std::vector<std::string>& names) {
  const char* sql =
      "SELECT a.attname, a.atttypid FROM pg_catalog.pg_attribute a "
      "WHERE a.attrelid = $1::regclass AND a.attnum > 0 AND NOT a.attisdropped";
  const char* params[1] = {table_sql.c_str()};
  PgResult r(PQexecParams(conn.get(), sql, 1, nullptr, params, nullptr, nullptr, 0));
  if (!r || PQresultStatus(r.get()) != PGRES_TUPLES_OK) return std::nullopt;
  std::vector<unsigned> types(names.size(), 0);
  std::vector<bool> found(names.size(), false);
  for (int row = 0; row < PQntuples(r.get()); ++row) {
    const std::string_view name = PQgetvalue(r.get(), row, 0);
    const unsigned type = static_cast<unsigned>(std::strtoul(PQgetvalue(r.get(), row, 1), nullptr, 10));
    for (std::size_t i = 0; i < names.size(); ++i)
      if (!found[i] && names[i] == name) {
        types[i] = type;
        found[i] = true;
      }
  }
  for (bool f : found)
    if (!f) return std::nullopt;
  return types;
}

Result<uint64_t> copy_frame(const Connection& conn, const std::string& table_sql, const std::string& columns_sql,
                            const Frame& frame, CopyFormat format) {
  const auto& names = frame.schema->column_names;
  uint64_t sent = 0;
  for (const Block& block : frame.blocks) {
    if (block.rows == 0) continue;
    SV_TRY(check_block(block, names));
    sent += block.rows;
  }
  std::optional<std::vector<uint8_t>> fields;
  if (format != CopyFormat::Text)
    if (auto types = target_column_types(conn, table_sql, names)) fields = copy_binary_fields(frame, *types);
  if (format == CopyFormat::Binary && !fields)
    return make_error(ErrorKind::InvalidInput, "COPY binary: the target's column types do not match the frame's");
  const bool binary = fields.has_value();
  SV_ASSIGN(CopyIn copy, CopyIn::start(conn, fmt::format("COPY {} ({}) FROM STDIN WITH (FORMAT {})", table_sql,
                                                          columns_sql, binary ? "binary" : "csv")));
  // Rows are rendered on a few threads in pieces of about two kCopyChunk
  // bytes while the pieces before them are sent.
  const std::vector<RowPiece> pieces = cut_row_pieces(frame, rows_per_piece(frame));
  auto render = [&](std::size_t index, std::string& out) -> Status {
    const RowPiece& p = pieces[index];
    const Block& block = frame.blocks[p.block];
    if (binary) return append_copy_binary_rows(out, block.columns, names, *fields, p.begin, p.end);
    return append_csv_rows(out, block.columns, names, p.begin, p.end);
  };
  if (binary) {
    // Signature, flags (none) and an empty header extension.
    static constexpr char kHead[19] = {'P', 'G', 'C', 'O', 'P', 'Y', '\n', '\377', '\r', '\n', '\0', 0, 0, 0, 0, 0, 0, 0, 0};
    SV_TRY(copy.put(std::string_view(kHead, sizeof kHead), "COPY write failed at row 0"));
  }
  SV_TRY(send_pieces(copy, pieces, render));
  if (binary) {
    static constexpr char kTrailer[2] = {'\377', '\377'};
    SV_TRY(copy.put(std::string_view(kTrailer, 2), fmt::format("COPY write failed at row {}", sent ? sent - 1 : 0)));
  }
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
                                         const std::string& mode, const std::vector<std::string>& conflict,
                                         CopyFormat format) {
  SV_ASSIGN(Connection conn, open_postgres_connection(conninfo));
  const auto& names = frame.schema->column_names;
  if (names.empty() || frame.total_rows == 0) return uint64_t{0};
  if (mode == "append" && frame.total_rows > kCopyThreshold) {
    SV_ASSIGN(std::string table_sql, quote_table_name(table));
    SV_ASSIGN(std::string columns_sql, quote_identifier_list(names));
    return copy_frame(conn, table_sql, columns_sql, frame, format);
  }
  SV_ASSIGN(std::string sql, insert_statement(table, names, mode, conflict));
  return insert_rows(conn, sql, frame);
}

}  // namespace sorvan::pg
