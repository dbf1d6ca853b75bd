// Writing a frame into an existing MySQL / MariaDB table.
//
// write_mysql_frame runs one prepared INSERT (an upsert form in mode
// "upsert") inside one transaction, on a session made strict
// (STRICT_ALL_TABLES), so a value the column cannot hold unchanged fails its
// row whatever the table's engine. Into a table that rolls back (its engine
// has transactions), on a server that announces bulk operations (MariaDB),
// once per batch of rows, the batch's parameters sent as column-wise arrays
// in one execution (batches bounded in rows and in bytes by the server's
// max_allowed_packet; the next batch's arrays are filled on a helper thread
// while the current one executes); a failed batch is rolled back to its
// start and its rows run again one at a time to find the failing one.
// Otherwise once per row. Both roads leave the same rows and fail on the
// same row with the same line, which names the frame's row counted from 1
// ("MySQL batch insert failed: row 7000 of 10000: Data too long for column
// 'c'"). A failed call leaves a transactional table as it was; where the
// server cannot roll back (a table without transactions), the line says how
// many rows stay written.
//
// bulk_load_mysql_frame loads the whole frame with one LOAD DATA LOCAL
// INFILE whose file is served from memory as a few threads render it, in
// row ranges handed out in order (its dates and timestamps checked before
// anything is sent), also inside one transaction. A local load skips or
// changes rows with warnings only, so it runs only into a table that rolls
// back, and a load with any warning or a row count that does not match is
// rolled back. Names are backtick-quoted identifiers; NULL cells are SQL
// NULL; decimals travel as exact text.
#pragma once

#include <cstdint>
#include <functional>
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

struct InsertOptions {
  // Bulk executions where the server announces them (false: row by row
  // everywhere).
  bool bulk = true;
  uint64_t max_batch_rows = kBulkBatchRows;
  // Bytes of one bulk execution at most (0: what the server's and the URL's
  // max_allowed_packet allow).
  uint64_t max_batch_bytes = 0;
};

// What a write did.
struct InsertStats {
  uint64_t executions = 0;       // statement executions, bulk or single
  uint64_t bulk_executions = 0;  // of them with a batch of rows
};

// Connects, then inserts every row of `frame` (which has columns and rows)
// and returns the number of rows sent. Errors: "MySQL URL Error: ...",
// "MySQL Connection Failed: ...", "MySQL transaction start failed: {}",
// "MySQL batch insert failed: row {r} of {n}: {why}" (a row's fault: the
// server's text, without the row of the execution it names, or a value the
// server cannot take), "MySQL batch insert failed: {why}" (no one row's:
// preparing, the session), "MySQL commit failed: {}"; where the server
// could not roll back, each ends in "; the table cannot roll back, so the
// {k} rows before it stay written" (or "so the {n} rows stay written" after
// a failed commit). `stats`, when given, receives what was executed.
Result<uint64_t> write_mysql_frame(const std::string& url, const std::string& table, const Frame& frame,
                                   const std::string& mode, const std::vector<std::string>& keys,
                                   const InsertOptions& options = {}, InsertStats* stats = nullptr);

// Connects with local files allowed for this one connection and loads the
// frame. An error of kind Unsupported means nothing of the load is in the
// table and the caller may fall back to write_mysql_frame, whose strict
// inserts write every row unchanged or name the row at fault: the server
// refused the local file before any data was sent; the table may not roll
// back ("the table's engine {e} cannot roll back a load that skips or
// changes rows", or "the server names no engine with transactions for the
// table, ..."), so nothing was sent; or the server skipped or changed rows
// and the load was rolled back ("MySQL LOAD DATA loaded {k} of {n} rows
// with {w} warnings (first: {text}); rolled back"). Other errors: "MySQL
// LOAD DATA failed: {}" (the statement failed; rolled back), and the same
// count line ending in "; the table cannot roll back, so the rows it loaded
// stay written" when the server said its rollback was incomplete.
Result<uint64_t> bulk_load_mysql_frame(const std::string& url, const std::string& table, const Frame& frame);

// Writes the frame into the table as a host asks: nothing (0) for a frame
// without columns or rows; in mode "append" above kBulkThreshold rows the
// bulk load first, then, only when the load left nothing of this call in the
// table (its error of kind Unsupported), `fallback` is told why and the
// inserts of write_mysql_frame run. Errors: the load's other errors, or
// write_mysql_frame's.
Result<uint64_t> write_frame_to_mysql(const std::string& url, const std::string& table, const Frame& frame,
                                      const std::string& mode, const std::vector<std::string>& keys,
                                      const std::function<void(const Error&)>& fallback);

}  // namespace sorvan::mysql
