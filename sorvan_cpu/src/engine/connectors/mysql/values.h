// Reading MySQL / MariaDB text-protocol cells into engine columns.
//
// A result column's type code (the client/server protocol's) decides its
// column type once (column_type_for_mysql); every cell then arrives as text
// (or SQL NULL) and is decoded by that column type. SQL NULL is a NULL cell
// whose slot holds the type's zero value. A text outside its column's type
// (an integer out of range, a word in a number column, a value below zero in
// an UNSIGNED column, the zero date 0000-00-00, a JSON column's text that is
// not one JSON value, a text that would carry its block's column past 4 GiB)
// is such a NULL cell too, and counted: the reader prints one line per column
// with such misfits. The one exception is a BIGINT UNSIGNED value above the Int64
// range: it is a real value the column cannot hold, so it fails the read
// rather than turn into a NULL.
//
// Text columns take every byte string (binary, BIT and BLOB columns
// included) with each invalid UTF-8 sequence replaced by U+FFFD; the values
// so repaired are counted too, for a line of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/result.h"
#include "engine/connectors/row_columns.h"
#include "engine/frame/frame.h"

namespace sorvan::mysql {

// DECIMAL, NEWDECIMAL, FLOAT, DOUBLE -> Float64; TINY, SHORT, LONG,
// LONGLONG, INT24, YEAR -> Int64; DATE, NEWDATE -> Date; TIMESTAMP,
// DATETIME (and their fractional forms) -> Timestamp; JSON (245) -> Json;
// every other code (text, TIME, BIT, BLOB, ENUM, SET, NULL ...) -> Utf8.
ColumnType column_type_for_mysql(unsigned type_code);

// Decoders of one cell's calendar text; nullopt when it does not read.
// (Numbers read as connectors/number_cells.h reads them.)
// The server's date or date-time notation ("YYYY-MM-DD[ HH:MM:SS[.f]]").
std::optional<int64_t> read_mysql_date(std::string_view s);
std::optional<int64_t> read_mysql_timestamp(std::string_view s);

// How a number column's values are bounded beyond their column type.
enum class Sign : uint8_t {
  Signed,
  // UNSIGNED: a value below zero does not fit.
  Unsigned,
  // BIGINT UNSIGNED: as Unsigned, and a value above the Int64 range fails
  // the read.
  UnsignedBigint,
};

// Appends decoded cells to one result column, which may be finished into a
// block again and again (a result of several blocks): its counts and row
// numbers run on across the blocks.
class CellColumn {
 public:
  // `name` names the column in errors; `memory`, when given, holds the
  // result's columns against its budget as they grow.
  explicit CellColumn(ColumnType type, Sign sign = Sign::Signed, std::string name = {},
                      ResultMemory* memory = nullptr)
      : col_(type), sign_(sign), name_(std::move(name)), memory_(memory) {
    if (memory_) memory_->hold(col_.reserved());
  }
  // One cell's text; nullptr for SQL NULL. A BIGINT UNSIGNED value above the
  // Int64 range fails (InvalidInput: "row {r}: column '{}': BIGINT UNSIGNED
  // value {} does not fit Int64", r the rows the column took before it), as
  // does a growth the memory refuses (its budget's error); either appends
  // nothing.
  Status append(const char* text, std::size_t len);
  Status append_null();
  // What appending a cell of `len` bytes (SQL NULL when `null`) would
  // allocate, about: a text that is repaired, or a value read as NULL,
  // may take a little more.
  uint64_t growth(bool null, std::size_t len) const { return col_.growth(null, len); }
  ColumnType type() const { return col_.type(); }
  // Every row the column took, in finished blocks and since.
  uint64_t rows() const { return first_row_ + col_.rows(); }
  // Non-NULL cells read as NULL because they did not fit, and text cells
  // whose invalid UTF-8 was repaired, in every row the column took.
  uint64_t misfits() const { return misfits_; }
  uint64_t repaired() const { return repaired_; }
  uint64_t reserved() const { return col_.reserved(); }
  // What the allocator takes for the column's buffers.
  uint64_t footprint() const { return col_.footprint(); }
  // The rows taken since the last finish, as a column. The empty builder
  // starts the next block with its first buffer (a text column's first
  // offset), or with the finished column's buffers once they are packed and
  // handed back (recycle); the reader holds them in the memory as it ends
  // the block (ResultMemory::end_block).
  Column finish() {
    first_row_ += col_.rows();
    return col_.finish();
  }
  void recycle(Column&& spent) { col_.recycle(std::move(spent)); }

 private:
  // Room for the next row (see RowColumn::reserve_row).
  Status reserve(bool null, std::size_t text_bytes = 0) {
    return memory_ ? col_.reserve_row(*memory_, null, text_bytes) : ok_status();
  }
  template <class T>
  Status append_read(const std::optional<T>& v) {
    SV_TRY(reserve(!v));
    if (!v) ++misfits_;
    col_.append_optional(v);
    return ok_status();
  }
  Status append_misfit() {
    SV_TRY(reserve(true));
    ++misfits_;
    col_.append_null();
    return ok_status();
  }
  Status append_int(std::string_view s);
  Status append_float(std::string_view s);
  Status append_text(std::string_view s);

  RowColumn col_;
  uint64_t first_row_ = 0;
  uint64_t misfits_ = 0;
  uint64_t repaired_ = 0;
  Sign sign_;
  std::string name_;
  ResultMemory* memory_;
};

}  // namespace sorvan::mysql
