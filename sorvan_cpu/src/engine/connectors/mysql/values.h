// Reading MySQL / MariaDB text-protocol cells into engine columns.
//
// A result column's type code (the client/server protocol's) decides its
// column type once (column_type_for_mysql); every cell then arrives as text
// (or SQL NULL) and is decoded by that column type. SQL NULL, and a text the
// column cannot read (an integer out of range, the zero date 0000-00-00),
// is a NULL cell whose slot holds the type's zero value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/connectors/row_columns.h"
#include "engine/frame/vastablock.h"

namespace sorvan::mysql {

// DECIMAL, NEWDECIMAL, FLOAT, DOUBLE -> Float64; TINY, SHORT, LONG,
// LONGLONG, INT24, YEAR -> Int64; DATE, NEWDATE -> Date; TIMESTAMP,
// DATETIME (and their fractional forms) -> Timestamp; JSON (245) -> Json;
// every other code (text, TIME, BIT, BLOB, ENUM, SET, NULL ...) -> Utf8.
ColumnType column_type_for_mysql(unsigned type_code);

// Decoders of one cell's text; nullopt when it does not read.
// An optional sign, then ASCII digits only, within the signed 64-bit range.
std::optional<int64_t> read_mysql_int(std::string_view s);
// A decimal floating-point text (sign, digits, point, exponent) or inf,
// infinity, nan in any letter case.
std::optional<double> read_mysql_float(std::string_view s);
// The server's date or date-time notation ("YYYY-MM-DD[ HH:MM:SS[.f]]").
std::optional<int64_t> read_mysql_date(std::string_view s);
std::optional<int64_t> read_mysql_timestamp(std::string_view s);

// Appends decoded cells to one column.
class CellColumn {
 public:
  explicit CellColumn(ColumnType type) : col_(type) {}
  // One cell's text; nullptr for SQL NULL.
  void append(const char* text, std::size_t len);
  void append_null() { col_.append_null(); }
  uint64_t rows() const { return col_.rows(); }
  Column finish() { return col_.finish(); }

 private:
  RowColumn col_;
};

}  // namespace sorvan::mysql
