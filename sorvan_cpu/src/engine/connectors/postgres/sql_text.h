// The texts the connector sends to PostgreSQL: quoted identifiers, CSV lines
// for COPY ... FROM STDIN (FORMAT csv), and text parameters of prepared
// INSERTs. The server casts text to each target column's type, so one
// rendering serves every target type.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/result.h"
#include "engine/frame/frame.h"
#include "engine/render/cells.h"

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

// A double in the shortest text that reads back to the same value, without
// exponent (3.0 -> 3, 1e-7 -> 0.0000001, -0.0 -> -0); "NaN", "inf", "-inf".
using sorvan::append_plain_double;

// The server's text of a Date (days) or Timestamp (microseconds) value:
// "YYYY-MM-DD" / "YYYY-MM-DD HH:MM:SS.ffffff", with " BC" for years before
// 1 (year 0 is 1 BC). False outside the calendar's years.
bool append_pg_date(std::string& out, int64_t days);
bool append_pg_timestamp(std::string& out, int64_t micros);

// Checks that every column can be read for `rows` rows (sizes, offsets), so
// the renderers below can index without further tests. `names` name the
// columns in the error.
Status check_columns(std::span<const Column> columns, std::span<const std::string> names, uint64_t rows);
// A frame's block checked the same way, after its column count (Internal:
// "a block has {} columns, the schema {}").
Status check_block(const Block& block, std::span<const std::string> names);
// Every block of a frame that holds rows, checked the same way.
Status check_frame_blocks(const Frame& frame);

// The value text of row `row` of a checked column whose cell is not NULL:
// Int64 digits, Float64 plain shortest, Boolean t/f, Date/Timestamp as
// above, Decimal exact at its scale, Utf8/Json the bytes (repaired when not
// UTF-8). False for a Date/Timestamp outside the calendar's years.
bool append_value_text(std::string& out, const Column& c, uint64_t row);

// "column '{name}': {type} value {v} is outside the calendar's years" for
// the Date/Timestamp value of `row` (InvalidInput).
Error outside_calendar_error(const Column& c, const std::string& name, uint64_t row);

// Appends rows [begin, end) of checked columns as lines of fields joined by
// ",", each line ended by "\n": a NULL cell is `null_text`, any other what
// cell(out, column, row) appends. cell returns false for a Date/Timestamp
// outside the calendar's years, which fails with "column '{}': {} value {}
// is outside the calendar's years" and leaves `out` unspecified.
template <class Cell>
Status append_delimited_rows(std::string& out, std::span<const Column> columns, std::span<const std::string> names,
                             uint64_t begin, uint64_t end, std::string_view null_text, Cell&& cell) {
  const std::size_t n = columns.size();
  for (uint64_t row = begin; row < end; ++row) {
    for (std::size_t i = 0; i < n; ++i) {
      if (i) out.push_back(',');
      const Column& c = columns[i];
      if (c.validity && (*c.validity)[row] == 0) {
        out.append(null_text);
        continue;
      }
      if (!cell(out, c, row)) return outside_calendar_error(c, i < names.size() ? names[i] : std::string("?"), row);
    }
    out.push_back('\n');
  }
  return ok_status();
}

// Appends the CSV lines of rows [begin, end) of checked columns: fields
// joined by ",", each line ended by "\n"; a NULL cell is an empty unquoted
// field, an empty text "". A value that cannot be written fails with
// "column '{}': {}" and leaves `out` unspecified.
Status append_csv_rows(std::string& out, std::span<const Column> columns, std::span<const std::string> names,
                       uint64_t begin, uint64_t end);

}  // namespace sorvan::pg
