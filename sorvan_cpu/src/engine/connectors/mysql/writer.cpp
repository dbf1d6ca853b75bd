#include "engine/connectors/mysql/writer.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "engine/base/calendar.h"
#include "engine/base/utf8.h"
#include "engine/connectors/mysql/connection.h"
#include "engine/connectors/mysql/sql_text.h"
#include "engine/connectors/postgres/sql_text.h"

namespace sorvan::mysql {

namespace {

// A transaction rolled back unless committed.
class Transaction {
 public:
  explicit Transaction(const Connection& conn) : conn_(conn) {}
  ~Transaction() { rollback(); }
  Status begin() {
    auto st = run_simple(conn_, "START TRANSACTION");
    if (!st) return make_error(ErrorKind::Io, "MySQL transaction start failed: " + st.error());
    open_ = true;
    return ok_status();
  }
  Status commit() {
    auto st = run_simple(conn_, "COMMIT");
    if (!st) return make_error(ErrorKind::Io, "MySQL commit failed: " + st.error());
    open_ = false;
    return ok_status();
  }
  void rollback() {
    if (open_) (void)mysql_query(conn_.get(), "ROLLBACK");
    open_ = false;
  }

 private:
  const Connection& conn_;
  bool open_ = false;
};

struct StmtDeleter {
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};

std::string stmt_error(MYSQL_STMT* s) {
  std::string t = mysql_stmt_error(s);
  for (char& c : t)
    if (c == '\n' || c == '\r') c = ' ';
  return t.empty() ? "unknown error" : t;
}

Status check_blocks(const Frame& frame) {
  const auto& names = frame.schema->column_names;
  for (const VastaBlock& block : frame.blocks) {
    if (block.rows == 0) continue;
    SV_TRY(pg::check_block(block, names));
  }
  return ok_status();
}

// The parameters of one row, bound to a prepared statement.
class RowBinder {
 public:
  explicit RowBinder(std::size_t n) : binds_(n), ints_(n), doubles_(n), times_(n), texts_(n), lens_(n), nulls_(n) {}

  // Fills the parameters from row `row` of the block; an error for a value
  // the server cannot take.
  Status fill(const VastaBlock& block, const std::vector<std::string>& names, uint64_t row) {
    const std::size_t n = binds_.size();
    for (std::size_t i = 0; i < n; ++i) {
      const Column& c = block.columns[i];
      MYSQL_BIND& b = binds_[i];
      std::memset(&b, 0, sizeof b);
      nulls_[i] = 0;
      b.is_null = &nulls_[i];
      if (c.validity && (*c.validity)[row] == 0) {
        nulls_[i] = 1;
        b.buffer_type = MYSQL_TYPE_NULL;
        continue;
      }
      switch (c.dtype.tag) {
        case TypeTag::Int64:
          ints_[i] = c.value_at<int64_t>(row);
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &ints_[i];
          break;
        case TypeTag::Boolean:
          ints_[i] = c.data[row] ? 1 : 0;
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &ints_[i];
          break;
        case TypeTag::Float64:
          doubles_[i] = c.value_at<double>(row);
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &doubles_[i];
          break;
        case TypeTag::Date:
        case TypeTag::Timestamp: {
          const int64_t v = c.value_at<int64_t>(row);
          const bool date = c.dtype.tag == TypeTag::Date;
          const int64_t secs = date ? 0 : floor_div(v, 1000000);
          const int64_t days = date ? v : floor_div(secs, 86400);
          if (!calendar_days_in_range(days))
            return make_error(ErrorKind::InvalidInput, fmt::format("column '{}': {} value {} is outside the calendar's years",
                                                                   names[i], type_name(c.dtype), v));
          const CivilDate d = civil_from_days(days);
          if (d.year < 0 || d.year > 9999)
            return make_error(ErrorKind::InvalidInput,
                              fmt::format("column '{}': year {} is outside MySQL's years 0 to 9999", names[i], d.year));
          MYSQL_TIME& t = times_[i];
          std::memset(&t, 0, sizeof t);
          t.year = static_cast<unsigned>(d.year);
          t.month = d.month;
          t.day = d.day;
          if (date) {
            t.time_type = MYSQL_TIMESTAMP_DATE;
            b.buffer_type = MYSQL_TYPE_DATE;
          } else {
            const int64_t tod = secs - days * 86400;
            t.hour = static_cast<unsigned>(tod / 3600);
            t.minute = static_cast<unsigned>(tod / 60 % 60);
            t.second = static_cast<unsigned>(tod % 60);
            t.second_part = static_cast<unsigned long>(floor_mod(v, 1000000));
            t.time_type = MYSQL_TIMESTAMP_DATETIME;
            b.buffer_type = MYSQL_TYPE_DATETIME;
          }
          b.buffer = &t;
          break;
        }
        case TypeTag::Decimal:
          // Exact text at the column's scale; never through a double.
          texts_[i] = format_decimal(c.value_at<int64_t>(row), c.dtype.scale);
          set_text(b, i, MYSQL_TYPE_NEWDECIMAL);
          break;
        case TypeTag::Utf8:
        case TypeTag::Json: {
          const std::string_view t = c.text(row);
          if (utf8_valid(reinterpret_cast<const uint8_t*>(t.data()), t.size())) texts_[i].assign(t);
          else texts_[i] = utf8_lossy(t);
          set_text(b, i, MYSQL_TYPE_STRING);
          break;
        }
      }
    }
    return ok_status();
  }
  MYSQL_BIND* binds() { return binds_.data(); }

 private:
  void set_text(MYSQL_BIND& b, std::size_t i, enum_field_types type) {
    lens_[i] = static_cast<unsigned long>(texts_[i].size());
    b.buffer_type = type;
    b.buffer = texts_[i].data();
    b.buffer_length = lens_[i];
    b.length = &lens_[i];
  }

  std::vector<MYSQL_BIND> binds_;
  std::vector<int64_t> ints_;
  std::vector<double> doubles_;
  std::vector<MYSQL_TIME> times_;
  std::vector<std::string> texts_;
  std::vector<unsigned long> lens_;
  std::vector<my_bool> nulls_;
};

// ---------------------------------------------------------------- bulk load

constexpr const char* kInfileName = "sorvan_infile";

// What the local-file handler serves: the CSV text, once per request, and
// only under the name the statement gave.
struct InfileSource {
  const std::string* text = nullptr;
  bool requested = false;  // the server asked for the file
};

struct InfileReader {
  InfileSource* source;
  std::size_t pos = 0;
  std::string error;
};

int infile_init(void** ptr, const char* filename, void* userdata) {
  auto* src = static_cast<InfileSource*>(userdata);
  auto* r = new InfileReader{src, 0, {}};
  *ptr = r;
  src->requested = true;
  if (!filename || std::strcmp(filename, kInfileName) != 0) {
    r->error = fmt::format("the server asked for the local file '{}', which is not the load's data",
                           filename ? filename : "");
    return 1;
  }
  return 0;
}

int infile_read(void* ptr, char* buf, unsigned int len) {
  auto* r = static_cast<InfileReader*>(ptr);
  const std::string& t = *r->source->text;
  const std::size_t n = std::min<std::size_t>(len, t.size() - r->pos);
  std::memcpy(buf, t.data() + r->pos, n);
  r->pos += n;
  return static_cast<int>(n);
}

void infile_end(void* ptr) { delete static_cast<InfileReader*>(ptr); }

int infile_error(void* ptr, char* buf, unsigned int len) {
  auto* r = static_cast<InfileReader*>(ptr);
  const std::string& e = r && !r->error.empty() ? r->error : std::string("local file unavailable");
  if (len > 0) {
    const std::size_t n = std::min<std::size_t>(len - 1, e.size());
    std::memcpy(buf, e.data(), n);
    buf[n] = '\0';
  }
  return 2000;  // CR_UNKNOWN_ERROR
}

void register_infile(MYSQL* m, void* source) {
  mysql_set_local_infile_handler(m, infile_init, infile_read, infile_end, infile_error, source);
}

// Server error codes of a refused LOAD DATA LOCAL: "The used command is
// not allowed with this MariaDB version" and "Loading local data is
// disabled", and the client's own refusal.
bool is_local_refusal(unsigned code) { return code == 1148 || code == 3948 || code == 4166 || code == 2068; }

}  // namespace


Result<uint64_t> write_mysql_frame(const std::string& url, const std::string& table, const Frame& frame,
                                   const std::string& mode, const std::vector<std::string>& keys) {
  const auto& names = frame.schema->column_names;
  SV_TRY(check_blocks(frame));
  auto batch_error = [](std::string text) {
    return make_error(ErrorKind::InvalidInput, "MySQL batch insert failed: " + std::move(text));
  };
  SV_ASSIGN(Connection conn, open_mysql_connection(url));
  auto sql = insert_statement(table, names, mode, keys);
  if (!sql) return batch_error(sql.error());
  Transaction tx(conn);
  SV_TRY(tx.begin());
  std::unique_ptr<MYSQL_STMT, StmtDeleter> stmt(mysql_stmt_init(conn.get()));
  if (!stmt) return batch_error(conn.error_text());
  if (mysql_stmt_prepare(stmt.get(), sql->data(), sql->size()) != 0) return batch_error(stmt_error(stmt.get()));
  RowBinder binder(names.size());
  uint64_t written = 0;
  for (const VastaBlock& block : frame.blocks) {
    for (uint64_t start = 0; start < block.rows; start += kInsertBatch) {
      const uint64_t stop = std::min(block.rows, start + kInsertBatch);
      for (uint64_t row = start; row < stop; ++row) {
        auto st = binder.fill(block, names, row);
        if (!st) return batch_error(st.error());
        if (mysql_stmt_bind_param(stmt.get(), binder.binds()) != 0 || mysql_stmt_execute(stmt.get()) != 0)
          return batch_error(stmt_error(stmt.get()));
      }
      written += stop - start;
    }
  }
  stmt.reset();
  SV_TRY(tx.commit());
  return written;
}

Result<uint64_t> bulk_load_mysql_frame(const std::string& url, const std::string& table, const Frame& frame) {
  const auto& names = frame.schema->column_names;
  SV_TRY(check_blocks(frame));
  SV_ASSIGN(std::string sql, load_data_statement(table, names, kInfileName));
  // The whole frame as one CSV text, reserved at 16 bytes a cell.
  std::string text;
  text.reserve(static_cast<std::size_t>(std::min<uint64_t>(frame.total_rows * names.size() * 16, uint64_t{1} << 32)));
  for (const VastaBlock& block : frame.blocks)
    if (block.rows) SV_TRY(append_load_rows(text, block.columns, names, 0, block.rows));

  InfileSource source{&text};
  SV_ASSIGN(Connection conn, open_mysql_connection(url, {.local_infile = true, .before = register_infile, .before_arg = &source}));
  Transaction tx(conn);
  SV_TRY(tx.begin());
  if (mysql_real_query(conn.get(), sql.data(), sql.size()) != 0) {
    const unsigned code = conn.error_code();
    const std::string why = conn.error_text();
    // Refused before any data was asked for: nothing was written.
    if (!source.requested && is_local_refusal(code)) return make_error(ErrorKind::Unsupported, why);
    return make_error(ErrorKind::Io, "MySQL LOAD DATA failed: " + why);
  }
  const uint64_t affected = mysql_affected_rows(conn.get());
  const unsigned warnings = mysql_warning_count(conn.get());
  if (affected != frame.total_rows || warnings != 0) {
    // Name the first thing the server complained about.
    std::string first;
    if (warnings != 0 && mysql_query(conn.get(), "SHOW WARNINGS LIMIT 1") == 0) {
      if (MYSQL_RES* r = mysql_store_result(conn.get())) {
        if (MYSQL_ROW row = mysql_fetch_row(r))
          if (mysql_num_fields(r) >= 3 && row[2]) first = fmt::format(" (first: {})", row[2]);
        mysql_free_result(r);
      }
    }
    tx.rollback();
    return make_error(ErrorKind::InvalidInput,
                      fmt::format("MySQL LOAD DATA loaded {} of {} rows with {} warnings{}; rolled back", affected,
                                  frame.total_rows, warnings, first));
  }
  SV_TRY(tx.commit());
  return frame.total_rows;
}

}  // namespace sorvan::mysql
