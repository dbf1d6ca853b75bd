// Reading MySQL / MariaDB text-protocol cells into engine columns.
//
// A result column's type code (the client/server protocol's) decides its
// column type once (column_type_for_mysql); every cell then arrives as text
// (or SQL NULL) and is decoded by that column type. SQL NULL is a NULL cell
// whose slot holds the type's zero value. A text the column cannot read (an
// integer out of range, a word in a number column, the zero date
// 0000-00-00, a text that would carry the column past 4 GiB) is such a NULL
// cell too, and counted: the reader prints one line per column with such
// misfits. The one exception is a BIGINT UNSIGNED value above the Int64
// range: it is a real value the column cannot hold, so it fails the read
// rather than turn into a NULL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/result.h"
#include "engine/connectors/row_columns.h"
#include "engine/frame/frame.h"

namespace sorvan::mysql {

// DECIMAL, NEWDECIMAL, FLOAT, DOUBLE -> Float64; TINY, SHORT, LONG,
// LONGLONG, INT24, YEAR -> Int64; DATE, NEWDATE -> Date; TIMESTAMP,
// DATETIME (and their fractional forms) -> Timestamp; JSON (245) -> Json;
// every other code (text, TIME, BIT, BLOB, ENUM, SET, NULL ...) -> Utf8.
ColumnType column_type_for_mysql(unsigned type_code);

// Decoders of one cell's text; nullopt when it does not read. Numbers are
// the engine's integer and float literals (base/number_text), untrimmed.
// An optional sign, then ASCII digits only, within the signed 64-bit range.
std::optional<int64_t> read_mysql_int(std::string_view s);
// A decimal floating-point text (sign, digits, point, exponent) or inf,
// infinity, nan in any letter case; past the double range the infinity or
// zero it rounds to.
std::optional<double> read_mysql_float(std::string_view s);
// The server's date or date-time notation ("YYYY-MM-DD[ HH:MM:SS[.f]]").
std::optional<int64_t> read_mysql_date(std::string_view s);
std::optional<int64_t> read_mysql_timestamp(std::string_view s);

// Splits one row packet of a text result set into its `columns` cells: each
// a length-encoded string (a first byte below 0xFB is the length itself;
// 0xFC, 0xFD and 0xFE announce a 2-, 3- or 8-byte little-endian length) or
// the byte 0xFB for SQL NULL (nullopt). The cells view the packet. A
// packet that does not hold exactly that many cells is Corrupt: "value {c}
// announces {n} bytes, {m} are left in its packet", "it ends after {k} of
// {columns} values", "it has {k} more bytes after the value of its last
// column", "value {c} has the length prefix 0xFF".
Status split_text_row(std::string_view packet, std::size_t columns,
                      std::vector<std::optional<std::string_view>>& cells);

// Appends decoded cells to one column.
class CellColumn {
 public:
  // `unsigned_64`: the column is a BIGINT UNSIGNED (its values may pass the
  // Int64 range); `name` names it in errors.
  explicit CellColumn(ColumnType type, bool unsigned_64 = false, std::string name = {})
      : col_(type), unsigned_64_(unsigned_64), name_(std::move(name)) {}
  // One cell's text; nullptr for SQL NULL. A BIGINT UNSIGNED value above the
  // Int64 range fails (InvalidInput: "column '{}': BIGINT UNSIGNED value {}
  // does not fit Int64") and appends nothing.
  Status append(const char* text, std::size_t len);
  void append_null() { col_.append_null(); }
  uint64_t rows() const { return col_.rows(); }
  // Non-NULL cells read as NULL because they did not fit (since the last
  // finish).
  uint64_t misfits() const { return misfits_; }
  uint64_t bytes() const { return col_.bytes(); }
  Column finish() {
    misfits_ = 0;
    return col_.finish();
  }

 private:
  template <class T>
  void append_read(const std::optional<T>& v) {
    if (!v) ++misfits_;
    col_.append_optional(v);
  }

  RowColumn col_;
  uint64_t misfits_ = 0;
  bool unsigned_64_;
  std::string name_;
};

}  // namespace sorvan::mysql
