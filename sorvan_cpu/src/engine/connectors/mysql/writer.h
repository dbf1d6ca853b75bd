// Writing a frame into an existing MySQL / MariaDB table.
//
// write_mysql_frame runs one prepared INSERT (an upsert form in mode
// "upsert") inside one transaction: on a server that announces bulk
// operations (MariaDB) once per batch of rows, the batch's parameters sent
// as column-wise arrays in one execution (batches bounded in rows and in
// bytes by the server's max_allowed_packet; the next batch's arrays are
// filled on a helper thread while the current one executes); on any other
// server once per row. The server runs a batch's rows in order, so both roads leave the
// same rows and fail on the same row with the same line.
// bulk_load_mysql_frame loads the
// whole frame with one LOAD DATA LOCAL INFILE whose file is served from
// memory as a few threads render it, in row ranges handed out in order (its
// dates and timestamps checked before anything is sent), also inside one
// transaction, and fails (rolling back) when the
// server reports skipped or changed rows. Either way a failed call leaves a
// transactional table as it was. Names are backtick-quoted identifiers;
// NULL cells are SQL NULL; decimals travel as exact text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/base/result.h"
#include "engine/connectors/sql_names.h"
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
// "MySQL batch insert failed: {}", "MySQL commit failed: {}". `stats`, when
// given, receives what was executed.
Result<uint64_t> write_mysql_frame(const std::string& url, const std::string& table, const Frame& frame,
                                   const std::string& mode, const std::vector<std::string>& keys,
                                   const InsertOptions& options = {}, InsertStats* stats = nullptr);

// Connects with local files allowed for this one connection and loads the
// frame. An error of kind Unsupported means the server refused the local
// file before any data was sent: nothing was written and the caller may
// fall back to write_mysql_frame. Every other error ("MySQL LOAD DATA
// failed: {}", a count that does not match) means the load was rolled back.
Result<uint64_t> bulk_load_mysql_frame(const std::string& url, const std::string& table, const Frame& frame);

// Reads the key-column text (parse_sql_name_list).
inline std::vector<std::string> parse_key_list(const std::string& json_text) { return parse_sql_name_list(json_text); }

}  // namespace sorvan::mysql
