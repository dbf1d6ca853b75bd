// The texts the MySQL connector sends: backtick-quoted identifiers, the
// INSERT statements of the batched writer, and the CSV text and statement of
// LOAD DATA LOCAL INFILE.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/result.h"
#include "engine/frame/frame.h"

namespace sorvan::mysql {

// An identifier in backticks, inner backticks doubled: a`b -> `a``b`. An
// empty name, a NUL byte or invalid UTF-8 cannot be an identifier
// (InvalidInput).
Result<std::string> quote_identifier(std::string_view name);

// A table argument as quoted SQL: split at dots into database.table (one or
// two parts), each quoted; a part already written in backticks keeps its
// text (`` standing for one backtick) and may contain dots.
Result<std::string> quote_table_name(std::string_view table);

// Quoted names joined by ", ".
Result<std::string> quote_identifier_list(std::span<const std::string> names);

// The statement of the batched writer, one "(?, ...)" with a "?" per column
// for each of `rows` rows:
//   INSERT INTO t (cols) VALUES (?, ...), (?, ...) ...
//   ... ON DUPLICATE KEY UPDATE `c` = VALUES(`c`), ...   mode "upsert", keys
//                                                        given, some column
//                                                        not a key
//   ... ON DUPLICATE KEY UPDATE `k` = `k`                mode "upsert", every
//                                                        column a key (k the
//                                                        first key): an
//                                                        existing row stays
// In mode "upsert", a key that is not one of `columns` is an error
// (InvalidInput: "the upsert key '{}' is not a column of the frame").
Result<std::string> insert_statement(const std::string& table, const std::vector<std::string>& columns,
                                     const std::string& mode, const std::vector<std::string>& keys,
                                     uint64_t rows = 1);

// The LOAD DATA statement of the bulk loader, reading the local file
// `file_name` with the CSV dialect of append_load_rows.
Result<std::string> load_data_statement(const std::string& table, const std::vector<std::string>& columns,
                                        std::string_view file_name);

// The text of the non-NULL cell `row` of a checked column, the one every
// text path sends (a LOAD DATA field, a text parameter into a text column):
// Int64 digits, Float64 by append_float_text (connectors/sql_write.h: 1e15
// is 1000000000000000), Boolean 1/0, Date YYYY-MM-DD, Timestamp YYYY-MM-DD
// HH:MM:SS with .ffffff when the microseconds are not zero, Decimal exact at
// its scale, Utf8/Json the bytes (repaired where not UTF-8). False for a
// Date/Timestamp outside the calendar's years (a checked cell is within
// MySQL's years 0 to 9999, written with four digits).
bool append_value_text(std::string& out, const Column& c, uint64_t row);

// Appends rows [begin, end) of checked columns as LOAD DATA lines: fields
// joined by ",", every line ended by "\n". A NULL cell is the unquoted word
// NULL; every text is quoted with inner double quotes doubled (so the text
// "NULL" and the empty text stay texts); other cells are their
// append_value_text. A Date or Timestamp outside the calendar's years fails
// with "column '{}': ...".
Status append_load_rows(std::string& out, std::span<const Column> columns, std::span<const std::string> names,
                        uint64_t begin, uint64_t end);

}  // namespace sorvan::mysql
