// Writing a frame into an existing PostgreSQL table.
//
// Appends of more than 10,000 rows stream through one COPY ... FROM STDIN,
// rendered on a few threads while earlier pieces are sent: in the binary
// format when the catalog gives every target column exactly the type the
// frame's column would be read as (int8, float8, bool, date, timestamp or
// timestamptz, text or varchar for Int64, Float64, Boolean, Date,
// Timestamp, Utf8), so the server stores the same values and skips parsing
// text; as CSV otherwise. Everything else runs one prepared INSERT
// (an upsert with ON CONFLICT in mode "upsert") per row inside one
// transaction, pipelined. Either way a failed call leaves the table as it
// was. Table, column and conflict names are quoted identifiers; values are
// sent as text and cast by the server to each column's type; NULL cells are
// SQL NULL.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/base/result.h"
#include "engine/connectors/sql_names.h"
#include "engine/frame/frame.h"

namespace sorvan::pg {

// Rows above which mode "append" takes the COPY path.
inline constexpr uint64_t kCopyThreshold = 10000;

// The INSERT statement of the row path: plain, or with the conflict clause
// when `mode` is "upsert" and `conflict` is not empty (DO UPDATE SET every
// column that is not a conflict column, DO NOTHING when none is left).
Result<std::string> insert_statement(const std::string& table, const std::vector<std::string>& columns,
                                     const std::string& mode, const std::vector<std::string>& conflict);

// The COPY format of an append: binary where the target's types allow it
// (the default), always CSV, or binary only (an error when the types do not
// allow it; for tests and measurements).
enum class CopyFormat : uint8_t { Auto, Text, Binary };

// Type identifiers of the text types a Utf8 column goes into in binary.
inline constexpr unsigned kTextOid = 25, kVarcharOid = 1043;

// The binary field kinds of the frame's columns when every target column
// type (`type_oids`, in the frame's order) is exactly the one its text would
// be read as; nullopt otherwise.
std::optional<std::vector<uint8_t>> copy_binary_fields(const Frame& frame, const std::vector<unsigned>& type_oids);

// Appends rows [begin, end) of checked columns as COPY binary tuples with
// the field kinds of copy_binary_fields: a field count, then per field its
// length (-1 for NULL) and big-endian bytes; dates and timestamps counted
// from 2000-01-01, every NaN the server's own, invalid UTF-8 repaired. A
// Date or Timestamp outside the calendar's years fails as append_csv_rows
// does.
Status append_copy_binary_rows(std::string& out, std::span<const Column> columns, std::span<const std::string> names,
                               const std::vector<uint8_t>& fields, uint64_t begin, uint64_t end);

// Connects, then writes every row of `frame` (nothing for a frame without
// columns or rows) and returns the number of rows sent.
Result<uint64_t> write_frame_to_postgres(const std::string& conninfo, const Frame& frame, const std::string& table,
                                         const std::string& mode, const std::vector<std::string>& conflict,
                                         CopyFormat format = CopyFormat::Auto);

// Reads the conflict-column text (parse_sql_name_list).
inline std::vector<std::string> parse_name_list(const std::string& json_text) { return parse_sql_name_list(json_text); }

}  // namespace sorvan::pg
