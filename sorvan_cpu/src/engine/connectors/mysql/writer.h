// Writing a frame into an existing MySQL / MariaDB table.
//
// write_mysql_frame runs prepared INSERTs (an upsert form in mode "upsert")
// inside one transaction, on a session made strict (STRICT_ALL_TABLES): a
// value a column cannot hold unchanged fails the call on every engine.
// Before a row is sent its values are checked against the table's column
// types (value_fit.h), and any warning or note an execution leaves fails the
// row it names. The rows go in batches:
//   - into a table that rolls back (its engine has transactions; a view, the
//     tables under it), on a server that announces bulk operations
//     (MariaDB), one bulk execution per batch with the batch's parameters
//     as column-wise arrays;
//   - otherwise (a table that cannot roll back, such as MyISAM or Aria, a
//     table whose engine the catalogue does not name, a server without bulk
//     operations), one multi-row INSERT per batch.
// Batches are bounded in rows and in bytes by the server's max_allowed_packet
// (a multi-row statement also by its parameter count); the next batch is
// bound on a helper thread while the current one executes. A failed batch in
// a table that rolls back is undone to its start and its rows run again one
// at a time to find the failing one; in any other the server's own row
// number (of its message, or of its diagnostics) places it. Every road
// leaves the same rows and fails on the same row with the same line, which
// names the frame's row counted from 1 ("MySQL batch insert failed: row 7000
// of 10000: Data too long for column 'c'"). A failed call leaves a table
// that rolls back as it was; where the server cannot roll back, the line
// says how many rows stay written.
//
// bulk_load_mysql_frame loads the whole frame with one LOAD DATA LOCAL
// INFILE whose file is served from memory as a few threads render it, in
// row ranges handed out in order, also inside one transaction. A local load
// skips or changes rows with warnings only, so it runs only into a table
// that rolls back and only with values the table's columns hold unchanged
// (checked first), and a load with any warning or a row count that does not
// match is rolled back. Names are backtick-quoted identifiers; NULL cells are
// SQL NULL; decimals travel as exact text; every other cell as the text a
// prepared INSERT would send into a text column (sql_text.h
// append_value_text), which the server reads as the value the inserts store.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/result.h"
#include "engine/frame/frame.h"

namespace sorvan::mysql {

// Rows above which mode "append" takes the bulk path.
inline constexpr uint64_t kBulkThreshold = 10000;
// Rows per batch of the row-by-row road.
inline constexpr uint64_t kInsertBatch = 1000;
// Rows per bulk execution at most.
inline constexpr uint64_t kBulkBatchRows = 10000;
// Rows per multi-row statement at most.
inline constexpr uint64_t kStatementRows = 2000;

struct InsertOptions {
  // Bulk executions where the server announces them and the table rolls
  // back.
  bool bulk = true;
  // Multi-row statements where bulk executions are not used (false: one
  // execution per row there).
  bool multi_row = true;
  // Rows of one batch at most (a multi-row statement also at most
  // kStatementRows).
  uint64_t max_batch_rows = kBulkBatchRows;
  // Bytes of one batch's execution at most (0: what the server's and the
  // URL's max_allowed_packet allow).
  uint64_t max_batch_bytes = 0;
};

// What a write did.
struct InsertStats {
  uint64_t executions = 0;            // statement executions of every kind
  uint64_t bulk_executions = 0;       // of them bulk executions of a batch
  uint64_t multi_row_executions = 0;  // of them multi-row statements
};

// Connects, then inserts every row of `frame` (which has columns and rows)
// and returns the number of rows sent. Errors: "MySQL URL Error: ...",
// "MySQL Connection Failed: ...", "MySQL transaction start failed: {}",
// "MySQL batch insert failed: row {r} of {n}: {why}" (a row's fault: the
// server's text, without the row of the execution it names, a value the
// server cannot take, or one its column would store changed), "MySQL batch
// insert failed: {why}" (no one row's: preparing, the session), "MySQL
// commit failed: {}". Where the server could not roll back, each ends in
// "; the table cannot roll back, so the {k} rows before it stay written"
// ("so the first {k} rows stay written, this one among them as the server
// changed it" when the server reported the change only after storing it; "so
// the {n} rows stay written" after a failed commit). `stats`, when given,
// receives what was executed.
Result<uint64_t> write_mysql_frame(const std::string& url, const std::string& table, const Frame& frame,
                                   const std::string& mode, const std::vector<std::string>& keys,
                                   const InsertOptions& options = {}, InsertStats* stats = nullptr);

// What a bulk load did, when it did not fail:
//   Loaded      every row of the frame is in the table (`rows`);
//   NotTried    nothing was sent because the load does not suit the table or
//               the rows: the table may not roll back (its engine has no
//               transactions, or the catalogue does not say), a column would
//               read the file's text as another value than the inserts store
//               (a number into BIT or YEAR, see value_fit.h load_carries), or
//               a value would be stored changed or cannot be sent (the
//               inserts of write_mysql_frame then name the row);
//   RolledBack  the load was tried and nothing of it is in the table, so the
//               caller may fall back to the inserts; `why` says why: the
//               server refused the local file before any data was sent, or it
//               skipped or changed rows and the load was rolled back ("MySQL
//               LOAD DATA loaded {k} of {n} rows with {w} warnings (first:
//               {text}); rolled back").
struct LoadOutcome {
  enum class Kind : uint8_t { Loaded, NotTried, RolledBack };
  Kind kind = Kind::NotTried;
  uint64_t rows = 0;
  std::string why;
};

// Connects with local files allowed for this one connection and loads the
// frame (see LoadOutcome). Errors: "MySQL LOAD DATA failed: {}" (the
// statement failed; rolled back), and the count line above ending in "; the
// table cannot roll back, so the rows it loaded stay written" when the
// server said its rollback was incomplete.
Result<LoadOutcome> bulk_load_mysql_frame(const std::string& url, const std::string& table, const Frame& frame);

// Writes the frame into the table as a host asks: nothing (0) for a frame
// without columns or rows; in mode "append" above kBulkThreshold rows the
// bulk load first, then, when it sent nothing, the inserts of
// write_mysql_frame; when it was tried and left nothing of this call in the
// table (RolledBack), `fallback` is told why first.
// Errors: the load's other errors, or write_mysql_frame's.
Result<uint64_t> write_frame_to_mysql(const std::string& url, const std::string& table, const Frame& frame,
                                      const std::string& mode, const std::vector<std::string>& keys,
                                      const std::function<void(const std::string&)>& fallback);

}  // namespace sorvan::mysql
