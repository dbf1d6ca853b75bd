#include "engine/connectors/mysql/writer.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "engine/base/calendar.h"
#include "engine/base/utf8.h"
#include "engine/connectors/mysql/connection.h"
#include "engine/connectors/mysql/sql_text.h"
#include "engine/connectors/mysql/url.h"
#include "engine/connectors/mysql/write_session.h"
#include "engine/connectors/postgres/sql_text.h"

namespace sorvan::mysql {

namespace {

struct StmtDeleter {
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};

std::string stmt_error(MYSQL_STMT* s) {
  std::string t = mysql_stmt_error(s);
  for (char& c : t)
    if (c == '\n' || c == '\r') c = ' ';
  return t.empty() ? "unknown error" : t;
}

// The MYSQL_TIME of a Date or Timestamp cell; an error for a year MySQL
// cannot hold.
Status mysql_time_of(const Column& c, uint64_t row, const std::string& name, MYSQL_TIME& t) {
  const int64_t v = c.value_at<int64_t>(row);
  const bool date = c.dtype.tag == TypeTag::Date;
  const int64_t secs = date ? 0 : floor_div(v, 1000000);
  const int64_t days = date ? v : floor_div(secs, 86400);
  if (!calendar_days_in_range(days))
    return make_error(ErrorKind::InvalidInput, fmt::format("column '{}': {} value {} is outside the calendar's years",
                                                           name, type_name(c.dtype), v));
  const CivilDate d = civil_from_days(days);
  if (d.year < 0 || d.year > 9999)
    return make_error(ErrorKind::InvalidInput,
                      fmt::format("column '{}': year {} is outside MySQL's years 0 to 9999", name, d.year));
  std::memset(&t, 0, sizeof t);
  t.year = static_cast<unsigned>(d.year);
  t.month = d.month;
  t.day = d.day;
  if (date) {
    t.time_type = MYSQL_TIMESTAMP_DATE;
    return ok_status();
  }
  const int64_t tod = secs - days * 86400;
  t.hour = static_cast<unsigned>(tod / 3600);
  t.minute = static_cast<unsigned>(tod / 60 % 60);
  t.second = static_cast<unsigned>(tod % 60);
  t.second_part = static_cast<unsigned long>(floor_mod(v, 1000000));
  t.time_type = MYSQL_TIMESTAMP_DATETIME;
  return ok_status();
}

// The parameters of one row, bound to a prepared statement.
class RowBinder {
 public:
  explicit RowBinder(std::size_t n) : binds_(n), ints_(n), doubles_(n), times_(n), texts_(n), lens_(n), nulls_(n) {}

  // Fills the parameters from row `row` of the block; an error for a value
  // the server cannot take.
  Status fill(const Block& block, const std::vector<std::string>& names, uint64_t row) {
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
        case TypeTag::Timestamp:
          SV_TRY(mysql_time_of(c, row, names[i], times_[i]));
          b.buffer_type = c.dtype.tag == TypeTag::Date ? MYSQL_TYPE_DATE : MYSQL_TYPE_DATETIME;
          b.buffer = &times_[i];
          break;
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

// ---------------------------------------------------------- bulk executions

// Parameter arrays of one batch of rows, bound column-wise for one bulk
// execution: a value array per column (int64 or double; for date-times an
// array of pointers to MYSQL_TIME values; for texts and decimals an array of
// pointers and one of lengths) and, for a column with
// NULLs, an indicator array. Texts point into the frame, except repaired
// UTF-8 and decimals, which are written into a per-column arena.
class BulkBinder {
 public:
  explicit BulkBinder(std::size_t n) : cols_(n), binds_(n) {}

  // An upper bound of row `row`'s bytes in a bulk execution packet: an
  // indicator byte per value, then the value (8 bytes for a number, 12 for
  // a date-time, a length prefix of up to 9 bytes and the bytes for a text).
  static uint64_t row_bytes(const Block& block, uint64_t row) {
    uint64_t n = 0;
    for (const Column& c : block.columns) {
      n += 1;
      if (c.validity && (*c.validity)[row] == 0) continue;
      switch (c.dtype.tag) {
        case TypeTag::Utf8:
        case TypeTag::Json: {
          const std::string_view t = c.text(row);
          // Repaired text (not UTF-8) grows to at most 3 bytes per byte.
          const bool valid = utf8_valid(reinterpret_cast<const uint8_t*>(t.data()), t.size());
          n += 9 + uint64_t{t.size()} * (valid ? 1 : 3);
          break;
        }
        case TypeTag::Decimal: n += 9 + 24; break;
        case TypeTag::Date:
        case TypeTag::Timestamp: n += 12; break;
        default: n += 8; break;
      }
    }
    return n;
  }

  // Fills the arrays from rows [start, stop) of the block and returns how
  // many leading rows are bound: all of them, or those before the first row
  // holding a value the server cannot take, whose error is then in `bad`
  // (the first such value in row order, then column order, as the
  // row-by-row road meets them).
  uint64_t fill(const Block& block, const std::vector<std::string>& names, uint64_t start, uint64_t stop,
                Status& bad) {
    uint64_t limit = stop - start;
    bad = ok_status();
    for (std::size_t i = 0; i < cols_.size(); ++i) {
      const Column& c = block.columns[i];
      ColumnArrays& a = cols_[i];
      MYSQL_BIND& b = binds_[i];
      std::memset(&b, 0, sizeof b);
      const uint64_t count = limit;
      if (c.validity) {
        a.indicators.resize(count);
        const uint8_t* v = c.validity->data() + start;
        for (uint64_t k = 0; k < count; ++k) a.indicators[k] = v[k] ? STMT_INDICATOR_NONE : STMT_INDICATOR_NULL;
        b.u.indicator = a.indicators.data();
      }
      auto is_null = [&](uint64_t k) { return c.validity && (*c.validity)[start + k] == 0; };
      switch (c.dtype.tag) {
        case TypeTag::Int64:
          a.ints.resize(count);
          std::memcpy(a.ints.data(), c.data.data() + start * 8, count * 8);
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = a.ints.data();
          break;
        case TypeTag::Boolean:
          a.ints.resize(count);
          for (uint64_t k = 0; k < count; ++k) a.ints[k] = c.data[start + k] ? 1 : 0;
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = a.ints.data();
          break;
        case TypeTag::Float64:
          a.doubles.resize(count);
          std::memcpy(a.doubles.data(), c.data.data() + start * 8, count * 8);
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = a.doubles.data();
          break;
        case TypeTag::Date:
        case TypeTag::Timestamp:
          a.times.resize(count);
          for (uint64_t k = 0; k < count; ++k) {
            if (is_null(k)) {
              std::memset(&a.times[k], 0, sizeof(MYSQL_TIME));
              continue;
            }
            Status st = mysql_time_of(c, start + k, names[i], a.times[k]);
            if (!st) {
              // Later columns bind only the rows before this one.
              limit = k;
              bad = std::move(st);
              break;
            }
          }
          // Date-times go as an array of pointers to MYSQL_TIME values
          // (what the client library reads for these types).
          a.time_pointers.resize(a.times.size());
          for (std::size_t k = 0; k < a.times.size(); ++k) a.time_pointers[k] = &a.times[k];
          b.buffer_type = c.dtype.tag == TypeTag::Date ? MYSQL_TYPE_DATE : MYSQL_TYPE_DATETIME;
          b.buffer = a.time_pointers.data();
          break;
        case TypeTag::Decimal:
        case TypeTag::Utf8:
        case TypeTag::Json:
          fill_texts(c, a, start, count);
          b.buffer_type = c.dtype.tag == TypeTag::Decimal ? MYSQL_TYPE_NEWDECIMAL : MYSQL_TYPE_STRING;
          b.buffer = a.pointers.data();
          b.length = a.lengths.data();
          break;
      }
    }
    return limit;
  }
  MYSQL_BIND* binds() { return binds_.data(); }

 private:
  struct ColumnArrays {
    std::vector<int64_t> ints;
    std::vector<double> doubles;
    std::vector<MYSQL_TIME> times;
    std::vector<MYSQL_TIME*> time_pointers;
    std::vector<const char*> pointers;
    std::vector<unsigned long> lengths;
    std::vector<char> indicators;
    std::string arena;
    std::vector<std::pair<uint64_t, std::size_t>> in_arena;  // (row, offset)
  };

  static void fill_texts(const Column& c, ColumnArrays& a, uint64_t start, uint64_t count) {
    static const char kEmpty[1] = {0};
    a.pointers.assign(count, kEmpty);
    a.lengths.assign(count, 0);
    a.arena.clear();
    a.in_arena.clear();
    for (uint64_t k = 0; k < count; ++k) {
      const uint64_t row = start + k;
      if (c.validity && (*c.validity)[row] == 0) continue;
      if (c.dtype.tag == TypeTag::Decimal) {
        // Exact text at the column's scale; never through a double.
        a.in_arena.emplace_back(k, a.arena.size());
        a.arena += format_decimal(c.value_at<int64_t>(row), c.dtype.scale);
        a.lengths[k] = static_cast<unsigned long>(a.arena.size() - a.in_arena.back().second);
        continue;
      }
      const std::string_view t = c.text(row);
      if (utf8_valid(reinterpret_cast<const uint8_t*>(t.data()), t.size())) {
        a.pointers[k] = t.data();
        a.lengths[k] = static_cast<unsigned long>(t.size());
      } else {
        a.in_arena.emplace_back(k, a.arena.size());
        append_utf8_lossy(a.arena, t);
        a.lengths[k] = static_cast<unsigned long>(a.arena.size() - a.in_arena.back().second);
      }
    }
    // The arena has stopped growing: its texts have their final addresses.
    for (const auto& [k, off] : a.in_arena) a.pointers[k] = a.arena.data() + off;
  }

  std::vector<ColumnArrays> cols_;
  std::vector<MYSQL_BIND> binds_;
};

// The server's own refusal of a bulk execution that changed nothing: "Only
// row based replication supported for bulk operations" (a statement-based
// binary log).
constexpr unsigned kBulkRefusedCode = 4033;

// Whether the server takes a whole batch of parameter rows in one execution
// (a MariaDB server announcing bulk operations).
bool server_takes_bulk(MYSQL* m) {
  unsigned long caps = 0, extended = 0;
  if (mariadb_get_infov(m, MARIADB_CONNECTION_SERVER_CAPABILITIES, &caps) != 0) return false;
  if (caps & CLIENT_MYSQL) return false;  // a MySQL server
  if (mariadb_get_infov(m, MARIADB_CONNECTION_EXTENDED_SERVER_CAPABILITIES, &extended) != 0) return false;
  return (extended & (MARIADB_CLIENT_STMT_BULK_OPERATIONS >> 32)) != 0;
}

// The largest packet both ends take: the server's max_allowed_packet and
// the client's (the URL's max-allowed-packet); nullopt when the server does
// not say.
std::optional<uint64_t> packet_bound(const Connection& conn, const std::string& url) {
  uint64_t bound = 0;
  if (mysql_query(conn.get(), "SELECT @@max_allowed_packet") != 0) return std::nullopt;
  if (MYSQL_RES* r = mysql_store_result(conn.get())) {
    if (MYSQL_ROW row = mysql_fetch_row(r))
      if (row[0]) bound = std::strtoull(row[0], nullptr, 10);
    mysql_free_result(r);
  }
  if (bound == 0) return std::nullopt;
  if (auto u = parse_mysql_url(url); u && u->max_allowed_packet)
    bound = std::min<uint64_t>(bound, u->max_allowed_packet);
  return bound;
}

constexpr const char* kBatchSavepoint = "SAVEPOINT sorvan_batch";
constexpr const char* kBackToBatchStart = "ROLLBACK TO SAVEPOINT sorvan_batch";

// The rows of one write, executed in frame order on one prepared statement,
// in bulk executions of batches (cut and filled on a helper thread one batch
// ahead) or one row at a time. A failure's line names the frame's row,
// counted from 1 across the blocks, and the inserter keeps how many rows
// were executed before it.
class FrameInserter {
 public:
  FrameInserter(const Connection& conn, MYSQL_STMT* stmt, const Frame& frame, uint64_t max_rows, uint64_t max_bytes,
                InsertStats& stats)
      : conn_(conn),
        stmt_(stmt),
        names_(frame.schema->column_names),
        total_(frame.total_rows),
        max_rows_(std::max<uint64_t>(1, max_rows)),
        max_bytes_(max_bytes),
        stats_(stats),
        row_binder_(names_.size()),
        bulk_binders_{BulkBinder(names_.size()), BulkBinder(names_.size())} {}

  // Every row of every block; the rows sent.
  Result<uint64_t> run(const Frame& frame) {
    uint64_t base = 0;
    for (const Block& block : frame.blocks) {
      if (block.rows == 0) continue;
      SV_TRY(run_block(block, base));
      base += block.rows;
    }
    return base;
  }

  // How many rows of the frame were executed before the failure; nullopt
  // when the failure could not be placed on one row.
  std::optional<uint64_t> executed_before_failure() const { return failed_at_; }

 private:
  struct BulkBatch {
    uint64_t start = 0, stop = 0, bound = 0;
    Status bad;
    bool failed = false;  // the helper ran out of memory: prepare again here
  };

  // The failure of frame row `row` (0-based).
  Error fail_at(uint64_t row, const std::string& text) {
    failed_at_ = row;
    return make_error(ErrorKind::InvalidInput,
                      fmt::format("MySQL batch insert failed: row {} of {}: {}", row + 1, total_, text));
  }
  // A failure that is no one row's (preparing, the connection).
  Error fail(const std::string& text) {
    failed_at_.reset();
    return make_error(ErrorKind::InvalidInput, "MySQL batch insert failed: " + text);
  }

  // Rows [start, stop) of the block, one execution each.
  Status run_rows(const Block& block, uint64_t base, uint64_t start, uint64_t stop) {
    for (uint64_t row = start; row < stop; ++row) {
      auto fs = row_binder_.fill(block, names_, row);
      if (!fs) return fail_at(base + row, fs.error());
      if (mysql_stmt_bind_param(stmt_, row_binder_.binds()) != 0 || mysql_stmt_execute(stmt_) != 0)
        return fail_at(base + row, without_execution_row(stmt_error(stmt_)));
      ++stats_.executions;
    }
    return ok_status();
  }

  // Cuts a batch from `start` (up to max_rows rows within max_bytes; a row
  // larger than that goes alone) and fills its arrays.
  void prepare(BulkBinder& binder, const Block& block, uint64_t start, BulkBatch& out) const {
    uint64_t stop = start, bytes = 0;
    while (stop < block.rows && stop - start < max_rows_) {
      const uint64_t b = BulkBinder::row_bytes(block, stop);
      if (stop > start && bytes + b > max_bytes_) break;
      bytes += b;
      ++stop;
    }
    out.start = start;
    out.stop = stop;
    out.bound = binder.fill(block, names_, start, stop, out.bad);
  }

  // One bulk execution of a prepared batch; false when the server refused
  // bulk executions before changing anything (the caller goes on row by
  // row).
  Result<bool> run_bulk(BulkBinder& binder, const Block& block, uint64_t base, const BulkBatch& batch) {
    if (batch.bound > 0) {
      if (auto sp = run_simple(conn_, kBatchSavepoint); !sp) return fail(sp.error());
      const unsigned int size = static_cast<unsigned int>(batch.bound);
      if (mysql_stmt_attr_set(stmt_, STMT_ATTR_ARRAY_SIZE, &size) != 0 ||
          mysql_stmt_bind_param(stmt_, binder.binds()) != 0 || mysql_stmt_execute(stmt_) != 0) {
        if (mysql_stmt_errno(stmt_) == kBulkRefusedCode) return false;
        return locate_failure(block, base, batch.start, batch.start + batch.bound, stmt_error(stmt_));
      }
      ++stats_.executions;
      ++stats_.bulk_executions;
    }
    // The row after the bound ones holds a value the server cannot take.
    if (!batch.bad) return fail_at(base + batch.start + batch.bound, batch.bad.error());
    return true;
  }

  // A bulk execution of rows [start, stop) failed. The server names a row
  // of the execution only for some faults (not a duplicate key), so from the
  // state before the batch its rows run again one at a time, up to the one
  // that fails: the line is the one the row-by-row road gives.
  Error locate_failure(const Block& block, uint64_t base, uint64_t start, uint64_t stop, const std::string& text) {
    if (run_simple(conn_, kBackToBatchStart).ok() && back_to_rows().ok()) {
      if (auto st = run_rows(block, base, start, stop); !st) return st.take_error();
    }
    // The rows went through one at a time (or could not be run again): the
    // execution's own row where the server gave one, else its rows.
    const uint64_t n = execution_row_of(text);
    if (n >= 1 && n <= stop - start) return fail_at(base + start + n - 1, without_execution_row(text));
    failed_at_.reset();
    return make_error(ErrorKind::InvalidInput, fmt::format("MySQL batch insert failed: rows {} to {} of {}: {}",
                                                           base + start + 1, base + stop, total_,
                                                           without_execution_row(text)));
  }

  Status back_to_rows() {
    const unsigned int none = 0;
    if (mysql_stmt_attr_set(stmt_, STMT_ATTR_ARRAY_SIZE, &none) != 0) return fail(stmt_error(stmt_));
    max_bytes_ = 0;
    return ok_status();
  }

  // Joins the helper on every path out of an iteration.
  struct Joiner {
    std::thread t;
    ~Joiner() {
      if (t.joinable()) t.join();
    }
  };

  Status run_block(const Block& block, uint64_t base) {
    uint64_t start = 0;
    int current = 0;
    BulkBatch batch;
    bool prepared = false;  // `batch` holds the rows from `start`, filled
    while (start < block.rows) {
      if (max_bytes_ == 0) {
        const uint64_t stop = std::min(block.rows, start + kInsertBatch);
        SV_TRY(run_rows(block, base, start, stop));
        start = stop;
        continue;
      }
      if (!prepared) {
        batch = BulkBatch{};
        prepare(bulk_binders_[current], block, start, batch);
      }
      // The next batch is filled on a helper thread while this one runs.
      // Two binders take turns, so the one the client library reads is
      // never written.
      BulkBatch next;
      bool ahead = false;
      Result<bool> done = false;
      {
        Joiner helper;
        if (batch.stop < block.rows && batch.bad.ok()) {
          try {
            helper.t = std::thread([&, from = batch.stop, other = 1 - current] {
              try {
                prepare(bulk_binders_[other], block, from, next);
              } catch (const std::bad_alloc&) {
                next.failed = true;
              }
            });
            ahead = true;
          } catch (const std::system_error&) {
            // No thread: the next batch is prepared after this one runs.
          }
        }
        done = run_bulk(bulk_binders_[current], block, base, batch);
      }
      if (!done) return done.take_error();
      if (!*done) {
        SV_TRY(back_to_rows());
        prepared = false;
        continue;  // the same rows again, one by one
      }
      start = batch.stop;
      prepared = ahead && !next.failed;
      if (prepared) {
        batch = std::move(next);
        current = 1 - current;
      }
    }
    return ok_status();
  }

  const Connection& conn_;
  MYSQL_STMT* stmt_;
  const std::vector<std::string>& names_;
  const uint64_t total_;
  const uint64_t max_rows_;
  uint64_t max_bytes_;  // 0: row by row
  InsertStats& stats_;
  RowBinder row_binder_;
  BulkBinder bulk_binders_[2];
  std::optional<uint64_t> failed_at_;
};

// What a failed write leaves in a table that cannot roll back, added to its
// line.
std::string rows_left(std::optional<uint64_t> executed, bool committing, uint64_t total) {
  if (committing) return fmt::format("; the table cannot roll back, so the {} rows stay written", total);
  if (!executed) return "; the table cannot roll back, so rows before it stay written";
  return fmt::format("; the table cannot roll back, so the {} rows before it stay written", *executed);
}

}  // namespace

Result<uint64_t> write_mysql_frame(const std::string& url, const std::string& table, const Frame& frame,
                                   const std::string& mode, const std::vector<std::string>& keys,
                                   const InsertOptions& options, InsertStats* stats) {
  const auto& names = frame.schema->column_names;
  SV_TRY(pg::check_frame_blocks(frame));
  auto batch_error = [](std::string text) {
    return make_error(ErrorKind::InvalidInput, "MySQL batch insert failed: " + std::move(text));
  };
  SV_ASSIGN(Connection conn, open_mysql_connection(url));
  auto sql = insert_statement(table, names, mode, keys);
  if (!sql) return batch_error(sql.error());
  // Whatever mode the server or the URL's start-up statements chose: a
  // value the column cannot hold fails its row, as it does a single INSERT
  // into a transactional table.
  if (auto strict = make_session_strict(conn); !strict)
    return batch_error("the session could not be made strict: " + strict.error());
  InsertStats local;
  InsertStats& st = stats ? *stats : local;
  st = {};
  // Bulk executions where the server takes them and the table rolls back
  // (a failed bulk execution is then undone and its rows run again one at a
  // time, to name the failing one); batches bounded by the server's packet
  // size (less room for the packet's head and the parameter types). Into a
  // table without transactions every row is its own execution, so a failure
  // says exactly which rows stay.
  uint64_t max_bytes = 0;
  const TableEngine target = table_engine(conn, table);
  if (options.bulk && target.rolls_back && server_takes_bulk(conn.get())) {
    if (auto bound = packet_bound(conn, url)) {
      const uint64_t head = 64 + 2 * names.size();
      max_bytes = *bound > head * 2 ? *bound - head : *bound / 2;
      if (options.max_batch_bytes) max_bytes = std::min(max_bytes, options.max_batch_bytes);
    }
  }
  Transaction tx(conn);
  SV_TRY(tx.begin());
  std::unique_ptr<MYSQL_STMT, StmtDeleter> stmt(mysql_stmt_init(conn.get()));
  if (!stmt) return batch_error(conn.error_text());
  if (mysql_stmt_prepare(stmt.get(), sql->data(), sql->size()) != 0) return batch_error(stmt_error(stmt.get()));

  FrameInserter inserter(conn, stmt.get(), frame, options.max_batch_rows, max_bytes, st);
  auto written = inserter.run(frame);
  // A table known to keep what was written, or a server that says its
  // rollback left changes.
  const bool keeps = !target.rolls_back && !target.engine.empty();
  if (!written) {
    Error e = written.take_error();
    const auto executed = inserter.executed_before_failure();
    const bool incomplete = tx.rollback();
    if ((incomplete || keeps) && executed.value_or(1) > 0) e.message += rows_left(executed, false, 0);
    return e;
  }
  stmt.reset();
  if (auto committed = tx.commit(); !committed) {
    Error e = committed.take_error();
    if (tx.rollback() || keeps) e.message += rows_left(std::nullopt, true, *written);
    return e;
  }
  return *written;
}

Result<uint64_t> write_frame_to_mysql(const std::string& url, const std::string& table, const Frame& frame,
                                      const std::string& mode, const std::vector<std::string>& keys,
                                      const std::function<void(const Error&)>& fallback) {
  if (frame.schema->column_names.empty() || frame.total_rows == 0) return uint64_t{0};
  if (mode == "append" && frame.total_rows > kBulkThreshold) {
    auto n = bulk_load_mysql_frame(url, table, frame);
    if (n) return n;
    // Only a load that left nothing of this call in the table leads to the
    // inserts: the server refused the local file, the table cannot roll back
    // a load, or the load skipped or changed rows and was rolled back (the
    // strict inserts then name the row at fault).
    if (n.error_kind() != ErrorKind::Unsupported) return n;
    if (fallback) fallback(n.error_value());
  }
  return write_mysql_frame(url, table, frame, mode, keys);
}

}  // namespace sorvan::mysql
