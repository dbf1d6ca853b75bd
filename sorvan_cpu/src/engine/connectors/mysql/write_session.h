// What the two MySQL writers (the batched inserts and the bulk load) do on
// their connection besides sending rows: make the session strict, read what
// the server reports of an execution (its warnings, the row of a failure),
// and run the transaction, whose rollbacks tell whether the server could
// undo every change.
//
// Why: a server in a non-strict mode, or any server writing to a table
// without transactions (MyISAM, Aria, MEMORY ...), stores a value too long or
// out of range for its column changed, with a warning instead of an error,
// for every row of a multi-row execution after the first; some changes (a
// decimal rounded, a date-time's time of day dropped) are only a note in any
// mode; and a failed write into such a table keeps the rows written before
// the failure. The writers therefore send with STRICT_ALL_TABLES, check the
// values the server would change silently before sending (value_fit.h),
// treat any other warning or note of an execution as the failure of its row,
// and say which rows stay when the table cannot roll back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/base/result.h"
#include "engine/connectors/mysql/connection.h"

namespace sorvan::mysql {

// Adds STRICT_ALL_TABLES to the session's sql_mode (what the URL's start-up
// statements set included): a value the column cannot hold fails its
// statement on every table instead of being stored changed. The client's
// text on failure.
Status make_session_strict(const Connection& conn);

// The server's message without the " at row {n}" it ends with, which counts
// rows of one execution, not of the frame.
std::string without_execution_row(std::string text);
// The {n} of a message ending in " at row {n}"; 0 when it does not.
uint64_t execution_row_of(const std::string& text);

// A warning or note the last statement left.
struct ServerCondition {
  uint64_t index = 0;  // its place among the statement's conditions, from 1 (0: not listed)
  unsigned code = 0;
  std::string message;  // on one line
};
// The first warning or note of the last statement, which reported
// `warning_count` of them, that says a value was changed or a row refused:
// any but those about the statement's syntax or logging. When SHOW WARNINGS
// lists fewer than the count (max_error_count) and none of those listed is
// such a one, the ones left out count as one: "the server reported {n}
// warnings but listed {m}". nullopt when there is none (no round trip when
// the count is 0).
std::optional<ServerCondition> changed_value_condition(const Connection& conn, unsigned warning_count);

// The row within the last statement (from 1) of its condition number
// `index` (0: its first with the code `code`, its error), as the server's
// diagnostics say, when that condition has the code `code`; nullopt when the
// server does not say (no ROW_NUMBER before MariaDB 10.7, nor in MySQL).
std::optional<uint64_t> condition_row(const Connection& conn, uint64_t index, unsigned code);

// A transaction rolled back unless committed.
class Transaction {
 public:
  explicit Transaction(const Connection& conn) : conn_(conn) {}
  ~Transaction() { (void)rollback(); }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // "MySQL transaction start failed: {}".
  Status begin();
  // "MySQL commit failed: {}".
  Status commit();
  // Rolls back an open transaction. True when the server answered that some
  // changes could not be rolled back (a table without transactions).
  bool rollback();
  // Marks the state to come back to; the client's text on failure.
  Status savepoint();
  // Back to the mark; true when the server undid every change since (false
  // when it failed, or said some changes could not be rolled back).
  bool back_to_savepoint();

 private:
  const Connection& conn_;
  bool open_ = false;
};

}  // namespace sorvan::mysql
