#include "engine/connectors/mysql/writer.h"

#include <algorithm>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "engine/connectors/mysql/catalogue.h"
#include "engine/connectors/mysql/connection.h"
#include "engine/connectors/mysql/params.h"
#include "engine/connectors/mysql/sql_text.h"
#include "engine/connectors/mysql/text_query.h"
#include "engine/connectors/mysql/url.h"
#include "engine/connectors/mysql/value_fit.h"
#include "engine/connectors/mysql/write_session.h"
#include "engine/connectors/sql_names.h"
#include "engine/connectors/sql_write.h"

namespace sorvan::mysql {

namespace {

struct WriterStmtClose {
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};
using WriterStmt = std::unique_ptr<MYSQL_STMT, WriterStmtClose>;

std::string stmt_error(MYSQL_STMT* s) {
  std::string t = one_line(mysql_stmt_error(s));
  return t.empty() ? "unknown error" : t;
}

// The server's own refusal of a bulk execution that changed nothing: "Only
// row based replication supported for bulk operations" (a statement-based
// binary log).
constexpr unsigned kBulkRefusedCode = 4033;
// Parameters of one statement at most (the protocol counts them in 16 bits).
constexpr uint64_t kMaxParams = 65535;
// The packet bound taken when the server does not say.
constexpr uint64_t kUnknownPacket = 65536;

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
  const auto rows = text_query_rows(conn, "SELECT @@max_allowed_packet");
  uint64_t bound = rows && !rows->empty() && !(*rows)[0].empty() ? unsigned_cell((*rows)[0][0]).value_or(0) : 0;
  if (bound == 0) return std::nullopt;
  if (auto u = parse_mysql_url(url); u && u->max_allowed_packet)
    bound = std::min<uint64_t>(bound, u->max_allowed_packet);
  return bound;
}

// The prepared INSERTs of one write by their number of rows: the one-row
// statement (also the one of bulk executions) stays; of the other sizes the
// two used last.
class InsertStatements {
 public:
  InsertStatements(const Connection& conn, const std::string& table, const std::vector<std::string>& names,
                   const std::string& mode, const std::vector<std::string>& keys)
      : conn_(conn), table_(table), names_(names), mode_(mode), keys_(keys) {}

  // The statement for `rows` rows; the client's text when it cannot be
  // prepared.
  Result<MYSQL_STMT*> get(uint64_t rows) {
    for (const Entry& e : entries_)
      if (e.rows == rows) return e.stmt.get();
    auto sql = insert_statement(table_, names_, mode_, keys_, rows);
    if (!sql) return sql.take_error();
    WriterStmt stmt(mysql_stmt_init(conn_.get()));
    if (!stmt) return make_error(ErrorKind::Io, conn_.error_text());
    if (mysql_stmt_prepare(stmt.get(), sql->data(), sql->size()) != 0)
      return make_error(ErrorKind::InvalidInput, stmt_error(stmt.get()));
    if (entries_.size() >= 3) {
      const auto other = std::find_if(entries_.begin(), entries_.end(), [](const Entry& e) { return e.rows != 1; });
      entries_.erase(other);
    }
    entries_.push_back({rows, std::move(stmt)});
    return entries_.back().stmt.get();
  }
  void close() { entries_.clear(); }

 private:
  struct Entry {
    uint64_t rows;
    WriterStmt stmt;
  };
  const Connection& conn_;
  const std::string& table_;
  const std::vector<std::string>& names_;
  const std::string& mode_;
  const std::vector<std::string>& keys_;
  std::vector<Entry> entries_;
};

// The columns whose cells are bound as their text (see binds_as_text).
std::vector<uint8_t> text_marks(std::span<const ColumnFit> fits) {
  std::vector<uint8_t> marks;
  for (const ColumnFit& f : fits) marks.push_back(binds_as_text(f) ? 1 : 0);
  return marks;
}

// How the rows of a write travel.
enum class Road { Rows, Arrays, Statements };

struct InserterSetup {
  Road road = Road::Rows;
  uint64_t max_rows = 1;    // rows of a batch
  uint64_t max_bytes = 0;   // bytes of a batch's execution
  uint64_t row_extra = 0;   // bytes a row takes beyond packet_row_bytes (a type per parameter)
  bool savepoints = false;  // the table rolls back: a failed batch is undone and run again row by row
};

// The rows of one write, executed in frame order: in batches (cut and bound
// on a helper thread one batch ahead) or one row at a time. A failure's line
// names the frame's row, counted from 1 across the blocks, and the inserter
// keeps how many rows were written before it.
//
// The helper reads only the frame and what is fixed at construction, and
// writes only the batch and the binder it was handed, which the main thread
// does not touch until it has joined it.
class FrameInserter {
 public:
  FrameInserter(const Connection& conn, Transaction& tx, InsertStatements& statements, const Frame& frame,
                std::span<const ColumnFit> fits, const InserterSetup& setup, InsertStats& stats)
      : conn_(conn),
        tx_(tx),
        statements_(statements),
        names_(frame.schema->column_names),
        fits_(fits),
        total_(frame.total_rows),
        road_(setup.road),
        max_rows_(std::max<uint64_t>(1, setup.max_rows)),
        max_bytes_(setup.max_bytes),
        row_extra_(setup.row_extra),
        savepoints_(setup.savepoints),
        stats_(stats),
        as_text_(text_marks(fits)),
        row_params_(names_.size(), as_text_) {
    for (auto& p : batch_params_) {
      if (road_ == Road::Arrays) p = std::make_unique<ArrayParams>(names_.size(), as_text_);
      else p = std::make_unique<RowParams>(names_.size(), as_text_);
    }
  }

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

  // How many rows of the frame were written before the failure (what stays
  // of them in a table that cannot roll back); nullopt when the failure could
  // not be placed on one row.
  std::optional<uint64_t> kept() const { return kept_; }
  // Whether the failing row is among them, as the server changed it.
  bool kept_changed() const { return kept_changed_; }

 private:
  struct Batch {
    uint64_t start = 0, stop = 0, bound = 0;  // rows [start, start + bound) are bound
    Status bad;                               // why row start + bound cannot go, when bound < stop - start
    bool failed = false;                      // the helper ran out of memory: cut again here
  };

  // What an execution reported: its error, or a warning it left.
  struct Report {
    std::string text;
    unsigned code = 0;
    uint64_t index = 0;  // the warning's condition number (0: the error, the last)
    bool warning = false;
  };

  // The failure of frame row `row` (0-based), after `kept` rows of the frame
  // were written.
  Error fail_at(uint64_t row, const std::string& text, uint64_t kept, bool changed = false) {
    kept_ = kept;
    kept_changed_ = changed;
    return make_error(ErrorKind::InvalidInput,
                      fmt::format("MySQL batch insert failed: row {} of {}: {}", row + 1, total_, text));
  }
  // A failure that is no one row's (preparing, the connection).
  Error fail(const std::string& text) {
    kept_.reset();
    return make_error(ErrorKind::InvalidInput, "MySQL batch insert failed: " + text);
  }

  Result<MYSQL_STMT*> one_row_statement() {
    auto s = statements_.get(1);
    if (!s) return fail(s.error());
    return *s;
  }

  // Rows [start, stop) of the block, one execution each.
  Status run_rows(const Block& block, uint64_t base, uint64_t start, uint64_t stop) {
    SV_ASSIGN(MYSQL_STMT* s, one_row_statement());
    const unsigned int single = 0;
    if (road_ == Road::Arrays && mysql_stmt_attr_set(s, STMT_ATTR_ARRAY_SIZE, &single) != 0)
      return fail(stmt_error(s));
    for (uint64_t row = start; row < stop; ++row) {
      if (auto bad = first_unwritable(block, names_, fits_, row, row + 1))
        return fail_at(base + row, bad->error.message, base + row);
      row_params_.fill(block, row, 1);
      if (mysql_stmt_bind_param(s, row_params_.binds()) != 0 || mysql_stmt_execute(s) != 0)
        return fail_at(base + row, without_execution_row(stmt_error(s)), base + row);
      ++stats_.executions;
      if (auto w = changed_value_condition(conn_, mysql_stmt_warning_count(s)))
        return fail_at(base + row, without_execution_row(w->message), base + row + 1, true);
    }
    return ok_status();
  }

  // Cuts a batch from `start` (up to max_rows rows within max_bytes; a row
  // larger than that goes alone), checks its cells and binds the rows before
  // the first that cannot go.
  void cut(ParamBinder& params, const Block& block, uint64_t start, Batch& out) const {
    uint64_t stop = start, bytes = 0;
    while (stop < block.rows && stop - start < max_rows_) {
      const uint64_t b = packet_row_bytes(block, stop, as_text_) + row_extra_;
      if (stop > start && bytes + b > max_bytes_) break;
      bytes += b;
      ++stop;
    }
    out.start = start;
    out.stop = stop;
    auto bad = first_unwritable(block, names_, fits_, start, stop);
    out.bound = (bad ? bad->row : stop) - start;
    if (bad) out.bad = std::move(bad->error);
    params.fill(block, start, out.bound);
  }

  // Executes a bound batch; false when the server refused bulk executions
  // before changing anything (the caller goes on row by row).
  Result<bool> run_batch(ParamBinder& params, const Block& block, uint64_t base, const Batch& batch) {
    if (batch.bound > 0) {
      if (savepoints_)
        if (auto sp = tx_.savepoint(); !sp) return fail(sp.error());
      MYSQL_STMT* s = nullptr;
      if (road_ == Road::Arrays) {
        SV_ASSIGN(s, one_row_statement());
        const unsigned int size = static_cast<unsigned int>(batch.bound);
        if (mysql_stmt_attr_set(s, STMT_ATTR_ARRAY_SIZE, &size) != 0) return fail(stmt_error(s));
      } else {
        auto got = statements_.get(batch.bound);
        if (!got) return fail(got.error());
        s = *got;
      }
      const uint64_t stop = batch.start + batch.bound;
      if (mysql_stmt_bind_param(s, params.binds()) != 0 || mysql_stmt_execute(s) != 0) {
        if (road_ == Road::Arrays && mysql_stmt_errno(s) == kBulkRefusedCode) return false;
        return locate_failure(block, base, batch.start, stop, {stmt_error(s), mysql_stmt_errno(s), 0, false});
      }
      ++stats_.executions;
      ++(road_ == Road::Arrays ? stats_.bulk_executions : stats_.multi_row_executions);
      if (auto w = changed_value_condition(conn_, mysql_stmt_warning_count(s)))
        return locate_failure(block, base, batch.start, stop, {w->message, w->code, w->index, true});
    }
    // The row after the bound ones cannot go.
    if (!batch.bad) {
      const uint64_t row = base + batch.start + batch.bound;
      return fail_at(row, batch.bad.error(), row);
    }
    return true;
  }

  // An execution of rows [start, stop) failed, or left a warning. In a table
  // that rolls back, from the state before the batch its rows run again one
  // at a time up to the one that fails: the line is the one the row-by-row
  // road gives. Otherwise (and should they all pass) the server's row within
  // the execution places it: the " at row {n}" of its text, or its
  // diagnostics' row number (the server names none in the text of a
  // duplicate key).
  Error locate_failure(const Block& block, uint64_t base, uint64_t start, uint64_t stop, const Report& r) {
    if (savepoints_ && tx_.back_to_savepoint()) {
      if (auto st = run_rows(block, base, start, stop); !st) return st.take_error();
    }
    const uint64_t rows = stop - start;
    uint64_t n = execution_row_of(r.text);
    if (n == 0 && rows == 1) n = 1;
    if (n == 0 && road_ == Road::Statements) n = condition_row(conn_, r.index, r.code).value_or(0);
    const std::string why = without_execution_row(r.text);
    if (n >= 1 && n <= rows) {
      const uint64_t row = base + start + n - 1;
      // A warning comes after its statement stored every row; an error ends
      // it before the failing row.
      if (r.warning) return fail_at(row, why, base + stop, true);
      return fail_at(row, why, row);
    }
    kept_.reset();
    return make_error(ErrorKind::InvalidInput, fmt::format("MySQL batch insert failed: rows {} to {} of {}: {}",
                                                           base + start + 1, base + stop, total_, why));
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
    Batch batch;
    bool ready = false;  // `batch` holds the rows from `start`, bound
    while (start < block.rows) {
      if (rows_only_ || road_ == Road::Rows) {
        const uint64_t stop = std::min(block.rows, start + kInsertBatch);
        SV_TRY(run_rows(block, base, start, stop));
        start = stop;
        continue;
      }
      if (!ready) {
        batch = Batch{};
        cut(*batch_params_[current], block, start, batch);
      }
      // The next batch is bound on a helper thread while this one runs. Two
      // binders take turns, so the one the client library reads is never
      // written.
      Batch next;
      bool ahead = false;
      Result<bool> done = false;
      {
        Joiner helper;
        if (batch.stop < block.rows && batch.bad.ok()) {
          try {
            helper.t = std::thread([this, &block, &next, from = batch.stop, other = 1 - current] {
              try {
                cut(*batch_params_[other], block, from, next);
              } catch (const std::bad_alloc&) {
                next.failed = true;
              }
            });
            ahead = true;
          } catch (const std::system_error&) {
            // No thread: the next batch is cut after this one runs.
          }
        }
        done = run_batch(*batch_params_[current], block, base, batch);
      }
      if (!done) return done.take_error();
      if (!*done) {
        rows_only_ = true;
        ready = false;
        continue;  // the same rows again, one by one
      }
      start = batch.stop;
      ready = ahead && !next.failed;
      if (ready) {
        batch = std::move(next);
        current = 1 - current;
      }
    }
    return ok_status();
  }

  const Connection& conn_;
  Transaction& tx_;
  InsertStatements& statements_;
  const std::vector<std::string>& names_;
  const std::span<const ColumnFit> fits_;
  const uint64_t total_;
  const Road road_;
  const uint64_t max_rows_;
  const uint64_t max_bytes_;
  const uint64_t row_extra_;
  const bool savepoints_;
  InsertStats& stats_;
  const std::vector<uint8_t> as_text_;  // the columns bound as their text
  RowParams row_params_;
  std::unique_ptr<ParamBinder> batch_params_[2];
  bool rows_only_ = false;  // the server refused bulk executions
  std::optional<uint64_t> kept_;
  bool kept_changed_ = false;
};

// What a failed write leaves in a table that cannot roll back, added to its
// line; empty when nothing of it stays.
std::string rows_left(std::optional<uint64_t> kept, bool changed) {
  if (!kept) return "; the table cannot roll back, so rows before it stay written";
  if (*kept == 0) return "";
  if (changed)
    return fmt::format("; the table cannot roll back, so the first {} rows stay written, this one among them as the "
                       "server changed it",
                       *kept);
  return fmt::format("; the table cannot roll back, so the {} rows before it stay written", *kept);
}

// How the rows travel into the table, and in what batches.
InserterSetup choose_road(const Connection& conn, const std::string& url, const TableEngine& target,
                          std::size_t columns, const InsertOptions& options) {
  InserterSetup setup;
  setup.savepoints = target.rolls_back;
  // Batches bounded by the packet size, less room for the packet's head and
  // the parameter types.
  const uint64_t packet = packet_bound(conn, url).value_or(kUnknownPacket);
  const uint64_t head = 64 + 2 * columns;
  uint64_t room = packet > head * 2 ? packet - head : packet / 2;
  if (options.max_batch_bytes) room = std::min(room, options.max_batch_bytes);
  if (options.bulk && target.rolls_back && server_takes_bulk(conn.get())) {
    setup.road = Road::Arrays;
    setup.max_rows = options.max_batch_rows;
    setup.max_bytes = room;
  } else if (options.multi_row) {
    setup.road = Road::Statements;
    // A statement's parameters are counted in 16 bits, and its text (", ?"
    // a column, "(), " a row) travels in one packet when it is prepared.
    const uint64_t text_row = 4 + 3 * columns;
    setup.max_rows = std::min({options.max_batch_rows, kStatementRows, kMaxParams / std::max<uint64_t>(1, columns),
                               std::max<uint64_t>(1, room / 2 / text_row)});
    setup.max_bytes = room;
    setup.row_extra = 2 * columns;
  }
  return setup;
}

}  // namespace

Result<uint64_t> write_mysql_frame(const std::string& url, const std::string& table, const Frame& frame,
                                   const std::string& mode, const std::vector<std::string>& keys,
                                   const InsertOptions& options, InsertStats* stats) {
  const auto& names = frame.schema->column_names;
  SV_TRY(check_write_frame(frame));
  auto batch_error = [](std::string text) {
    return make_error(ErrorKind::InvalidInput, "MySQL batch insert failed: " + std::move(text));
  };
  SV_ASSIGN(Connection conn, open_mysql_connection(url));
  // Whatever mode the server or the URL's start-up statements chose: a
  // value the column cannot hold fails its row, as it does a single INSERT
  // into a transactional table.
  if (auto strict = make_session_strict(conn); !strict)
    return batch_error("the session could not be made strict: " + strict.error());
  InsertStats local;
  InsertStats& st = stats ? *stats : local;
  st = {};
  const TableEngine target = table_engine(conn, table);
  const std::vector<ColumnFit> fits = frame_column_fits(table_columns(conn, table), names);
  const InserterSetup setup = choose_road(conn, url, target, names.size(), options);
  Transaction tx(conn);
  SV_TRY(tx.begin());
  InsertStatements statements(conn, table, names, mode, keys);
  // A statement the server refuses fails before any row.
  if (auto one = statements.get(1); !one) return batch_error(one.error());

  FrameInserter inserter(conn, tx, statements, frame, fits, setup, st);
  auto written = inserter.run(frame);
  // A table known to keep what was written, or a server that says its
  // rollback left changes.
  const bool keeps = !target.rolls_back && !target.engine.empty();
  if (!written) {
    Error e = written.take_error();
    const bool incomplete = tx.rollback();
    if (incomplete || keeps) e.message += rows_left(inserter.kept(), inserter.kept_changed());
    return e;
  }
  statements.close();
  if (auto committed = tx.commit(); !committed) {
    Error e = committed.take_error();
    if (tx.rollback() || keeps) e.message += fmt::format("; the table cannot roll back, so the {} rows stay written", *written);
    return e;
  }
  return *written;
}

Result<uint64_t> write_frame_to_mysql(const std::string& url, const std::string& table, const Frame& frame,
                                      const std::string& mode, const std::vector<std::string>& keys,
                                      const std::function<void(const std::string&)>& fallback) {
  if (frame.schema->column_names.empty() || frame.total_rows == 0) return uint64_t{0};
  if (mode == "append" && frame.total_rows > kBulkThreshold) {
    SV_ASSIGN(LoadOutcome load, bulk_load_mysql_frame(url, table, frame));
    if (load.kind == LoadOutcome::Kind::Loaded) return load.rows;
    // A load that left nothing of this call in the table leads to the
    // inserts: without a word when it was not tried (the table cannot roll
    // back a load, or a value would be stored changed, which the inserts
    // then name), with the reason when the server refused the local file or
    // the load skipped or changed rows and was rolled back.
    if (load.kind == LoadOutcome::Kind::RolledBack && fallback)
      fallback(load.why);
  }
  return write_mysql_frame(url, table, frame, mode, keys);
}

}  // namespace sorvan::mysql
