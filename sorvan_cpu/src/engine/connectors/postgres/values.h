// Reading PostgreSQL result values (the server's text forms under DateStyle
// ISO and TimeZone UTC) into engine columns.
//
// A result column's type decides its column type once (postgres_column_type);
// each value is then decoded by the reading of its PostgreSQL type. SQL NULL,
// and a value the column cannot represent (infinite dates and timestamps,
// dates outside the calendar's years, unreadable text), is a NULL cell.
//
// COPY text rows (`COPY (query) TO STDOUT`) are decoded here too: fields
// separated by tabs, the row ended by a line feed, \N for NULL and backslash
// escapes inside fields. COPY binary data is the server's own encoding: a
// field whose size does not fit its type (an 8-byte field for an int4) is
// not a value but a broken stream, and fails the read.
//
// Both COPY readers hold their columns against a ResultBudget, checked
// every ResultBudget::kCheckRows rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/result.h"
#include "engine/connectors/row_columns.h"
#include "engine/frame/frame.h"

namespace sorvan::pg {

// Type identifiers of the built-in types the connector reads specially.
namespace oid {
inline constexpr unsigned kBool = 16, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25, kJson = 114, kFloat4 = 700,
                          kFloat8 = 701, kMoney = 790, kVarchar = 1043, kDate = 1082, kTimestamp = 1114, kTimestampTz = 1184,
                          kNumeric = 1700, kJsonb = 3802;
}

// How values of a PostgreSQL type are read.
enum class ValueKind : uint8_t { Bool, Int, Float4, Float8, Numeric, Money, Date, Timestamp, TimestampTz, Json, Text };

ValueKind value_kind(unsigned type_oid);
// bool -> Boolean; int2/int4/int8 -> Int64; float4/float8/numeric/money ->
// Float64; date -> Date; timestamp/timestamptz -> Timestamp; json/jsonb ->
// Json; every other type -> Utf8 (its text form).
ColumnType postgres_column_type(unsigned type_oid);
ColumnType column_type_of(ValueKind k);

// Decoders of one value's text; nullopt when the text does not read as the
// type (the cell becomes NULL). Integers and doubles read as the number
// cells of every text result (connectors/number_cells.h); a float4 is the
// same grammar read as a float, widened exactly.
std::optional<double> read_float4(std::string_view s);
// The amount of a money text ("$1,234.56", "-$0.50", "($3.00)"): digits
// with ',' or '.' as group separators and the last '.' (or a ',' not
// followed by exactly three digits) as the decimal point.
std::optional<double> read_money(std::string_view s);
// "YYYY-MM-DD" with an optional " BC" (year 1 BC is year 0), years of more
// than four digits as written; days since 1970-01-01.
std::optional<int64_t> read_date(std::string_view s);
// "YYYY-MM-DD HH:MM:SS[.ffffff][+HH[:MM[:SS]]][ BC]"; microseconds since
// 1970-01-01 00:00:00 (UTC when an offset is given).
std::optional<int64_t> read_timestamp(std::string_view s);

// The binary form of a result column a COPY ... (FORMAT binary) can be
// decoded from; None for types read only from their text.
enum class BinaryForm : uint8_t { None, Bool, Int2, Int4, Int8, Float4, Float8, Numeric, Date, Timestamp, Jsonb, Bytes };
BinaryForm binary_form(unsigned type_oid);

// The nearest double of a numeric's binary form (NaN and the infinities
// included); nullopt when the bytes do not hold one.
std::optional<double> read_numeric_binary(std::string_view bytes);

// Appends decoded values to one column.
class ColumnBuilder {
 public:
  explicit ColumnBuilder(ValueKind kind) : kind_(kind), col_(column_type_of(kind)) {}
  // One value's text (already unescaped).
  void append(std::string_view text);
  void append_null() { col_.append_null(); }
  // One value's binary form (`form` matches the builder's kind).
  void append_binary(BinaryForm form, std::string_view bytes);
  uint64_t rows() const { return col_.rows(); }
  uint64_t bytes() const { return col_.bytes(); }
  // The column; the builder is empty afterwards.
  Column finish() { return col_.finish(); }

 private:
  ValueKind kind_;
  RowColumn col_;
};

// The bytes a binary field of this form always has; 0 for forms of any
// size (numeric, jsonb, text).
std::size_t binary_field_size(BinaryForm form);

// Builds one column per result column from COPY text rows.
class CopyTextReader {
 public:
  // `budget` caps what the columns may hold (no cap: ResultBudget(0)).
  explicit CopyTextReader(std::vector<ValueKind> kinds, ResultBudget budget = ResultBudget(0));
  // One row as the server sends it (its line feed included or not). A row
  // whose field count differs from the columns' is a Corrupt error; columns
  // past the budget give its error.
  Status add_row(std::string_view row);
  uint64_t rows() const { return rows_; }
  std::vector<Column> finish();

 private:
  ResultBudget budget_;
  std::vector<ColumnBuilder> builders_;
  std::vector<std::string_view> fields_;
  ByteBuffer scratch_;
  uint64_t rows_ = 0;
};

// Builds one column per result column from COPY binary data: the stream's
// header, then tuples (a 16-bit field count, then per field a 32-bit length,
// -1 for NULL, and the bytes), then the trailer (-1). Pieces must hold whole
// tuples; a malformed piece is a Corrupt error, as is a field whose size
// does not fit its form (binary_field_size; a numeric whose size is not that
// of its digits): "COPY binary data: column 'a' (int4) has a field of 8
// bytes, its type has 4 (row 0)".
class CopyBinaryReader {
 public:
  // One kind (the column) and one form (the decoding) per result column;
  // `names` name the columns in errors; `budget` caps what the columns may
  // hold.
  CopyBinaryReader(const std::vector<ValueKind>& kinds, std::vector<BinaryForm> forms,
                   ResultBudget budget = ResultBudget(0), std::vector<std::string> names = {});
  Status add_bytes(std::string_view piece);
  uint64_t rows() const { return rows_; }
  bool ended() const { return ended_; }
  std::vector<Column> finish();

 private:
  // Whether field `c` of `len` bytes fits its form; the error when not.
  Status check_field(std::size_t c, std::string_view field) const;

  ResultBudget budget_;
  std::vector<std::string> names_;
  std::vector<BinaryForm> forms_;
  std::vector<ColumnBuilder> builders_;
  std::vector<std::string_view> fields_;
  std::vector<bool> nulls_;
  bool header_done_ = false;
  bool ended_ = false;
  uint64_t rows_ = 0;
};

// The text of a COPY text field with its backslash escapes resolved
// (\b \f \n \r \t \v \\, octal \ddd, hex \xhh; any other escaped byte
// stands for itself).
void unescape_copy_field(std::string_view field, std::string& out);

}  // namespace sorvan::pg
