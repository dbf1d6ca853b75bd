// Writing a frame into an existing PostgreSQL table.
//
// Appends of more than 10,000 rows stream CSV through one
// COPY ... FROM STDIN (FORMAT csv), rendered on a few threads while earlier
// pieces are sent. Everything else runs one prepared INSERT
// (an upsert with ON CONFLICT in mode "upsert") per row inside one
// transaction, pipelined (batches sent while the answers of earlier ones are
// read). Either way a failed call leaves the table as it was. Table, column
// and conflict names are quoted identifiers; NULL cells are SQL NULL. COPY
// sends values as text, cast by the server to each column's type. The
// INSERT path sends a value in binary where the server typed its parameter
// as the column's own type (int8 for Int64, float8 for Float64 and Decimal,
// bool, date and timestamp for years 1 to 9999, text or varchar for
// Utf8/Json); every other value as that same text, so each row stores the
// same value, or fails with the same message, either way.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/base/result.h"
#include "engine/frame/frame.h"

namespace sorvan::pg {

// Rows above which mode "append" takes the COPY path.
inline constexpr uint64_t kCopyThreshold = 10000;

// The INSERT statement of the row path: plain, or with the conflict clause
// when `mode` is "upsert" and `conflict` is not empty (DO UPDATE SET every
// column that is not a conflict column, DO NOTHING when none is left).
Result<std::string> insert_statement(const std::string& table, const std::vector<std::string>& columns,
                                     const std::string& mode, const std::vector<std::string>& conflict);

// Connects, then writes every row of `frame` (nothing for a frame without
// columns or rows) and returns the number of rows sent.
Result<uint64_t> write_frame_to_postgres(const std::string& conninfo, const Frame& frame, const std::string& table,
                                         const std::string& mode, const std::vector<std::string>& conflict);

}  // namespace sorvan::pg
