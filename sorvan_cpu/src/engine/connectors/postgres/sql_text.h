// The texts the connector sends to PostgreSQL: quoted identifiers, CSV lines
// for COPY ... FROM STDIN (FORMAT csv), and text parameters of prepared
// INSERTs. The server casts text to each target column's type, so one
// rendering serves every target type. The checks of a frame's blocks and the
// row loop are the SQL writers' shared ones (connectors/sql_write.h).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/result.h"
#include "engine/frame/frame.h"
#include "engine/connectors/sql_write.h"

namespace sorvan::pg {

// An identifier in double quotes, inner double quotes doubled: x"y -> "x""y".
// A name holding a NUL byte or invalid UTF-8 cannot be an identifier
// (InvalidInput).
Result<std::string> quote_identifier(std::string_view name);

// A table argument as quoted SQL: split at dots into at most three parts
// (database.schema.table), each quoted; a part already written in double
// quotes keeps its text (with "" standing for one quote) and may contain
// dots. An empty part or an unterminated quote is InvalidInput.
Result<std::string> quote_table_name(std::string_view table);

// Quoted names joined by ", ".
Result<std::string> quote_identifier_list(std::span<const std::string> names);

// A text as a CSV field of COPY: quoted (inner quotes doubled) when it holds
// a comma, a double quote, a line feed or a carriage return, when it is
// empty (an unquoted empty field is NULL) or when it is the end-of-data
// marker \. ; otherwise unchanged. Invalid UTF-8 is repaired (U+FFFD).
void append_csv_quoted(std::string& out, std::string_view text);

// The server's text of a Date (days) or Timestamp (microseconds) value:
// "YYYY-MM-DD" / "YYYY-MM-DD HH:MM:SS.ffffff", with " BC" for years before
// 1 (year 0 is 1 BC). False outside the calendar's years.
bool append_pg_date(std::string& out, int64_t days);
bool append_pg_timestamp(std::string& out, int64_t micros);

// The value text of row `row` of a checked column whose cell is not NULL:
// Int64 digits, Float64 by append_float_text, Boolean t/f, Date/Timestamp as
// above, Decimal exact at its scale, Utf8/Json the bytes (repaired when not
// UTF-8). False for a Date/Timestamp outside the calendar's years.
bool append_value_text(std::string& out, const Column& c, uint64_t row);

// Appends the CSV lines of rows [begin, end) of checked columns: fields
// joined by ",", each line ended by "\n"; a NULL cell is an empty unquoted
// field, an empty text "". A value that cannot be written fails with
// "column '{}': {}" and leaves `out` unspecified.
Status append_csv_rows(std::string& out, std::span<const Column> columns, std::span<const std::string> names,
                       uint64_t begin, uint64_t end);

}  // namespace sorvan::pg
