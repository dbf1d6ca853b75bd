// What the two MySQL writers (the batched inserts and the bulk load) do on
// their connection besides sending rows: make the session strict, find out
// whether the target table can roll back, and run the transaction, whose
// rollback tells whether the server could undo every change.
//
// Why: a server in a non-strict mode, or any server writing to a table
// without transactions (MyISAM, Aria, MEMORY ...), stores a value too long or
// out of range for its column changed, with a warning instead of an error,
// for every row of a multi-row execution after the first; and a failed
// write into such a table keeps the rows written before the failure. The
// writers therefore send with STRICT_ALL_TABLES, and say which rows stay
// when the server reports that its rollback was incomplete.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/base/result.h"
#include "engine/connectors/mysql/connection.h"

namespace sorvan::mysql {

// The rows of a text query's first result (NULL cells as nullopt); nullopt
// when it fails.
std::optional<std::vector<std::vector<std::optional<std::string>>>> query_rows(const Connection& conn,
                                                                               const std::string& sql);

// Adds STRICT_ALL_TABLES to the session's sql_mode (what the URL's start-up
// statements set included): a value the column cannot hold unchanged fails
// its statement on every table. The client's text on failure.
Status make_session_strict(const Connection& conn);

// What the server's catalogue says of a table.
struct TableEngine {
  bool rolls_back = false;  // every table of that name has an engine with transactions
  std::string engine;       // its engine ("MyISAM"); empty when the server does not say (a view, a
                            // temporary table, no such table, no catalogue)
};
// Looks the table (the writer's table argument, database.table or table of
// the session's database) up in information_schema. Never fails: a lookup
// that does not answer is a table that is not known to roll back.
TableEngine table_engine(const Connection& conn, const std::string& table);

// The server's message without the " at row {n}" it ends with, which counts
// rows of one execution, not of the frame.
std::string without_execution_row(std::string text);
// The {n} of a message ending in " at row {n}"; 0 when it does not.
uint64_t execution_row_of(const std::string& text);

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

 private:
  const Connection& conn_;
  bool open_ = false;
};

}  // namespace sorvan::mysql
