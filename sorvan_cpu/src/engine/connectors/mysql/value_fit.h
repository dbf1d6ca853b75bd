// Which values a MySQL / MariaDB column would store changed without an
// error, whatever the session's strict mode and the table's engine, checked
// before a row is sent:
//
//   integer columns      a Float64 with a fraction (2.5 becomes 2 or 3), a
//                        Decimal or a number text with a nonzero fraction,
//                        NaN and infinities; for BIGINT a Float64 at or
//                        past 2^63 or below -2^63 (BIGINT UNSIGNED: at or
//                        past 2^64), which the server stores as the edge
//                        value without a word
//   DECIMAL(p,s)         a Float64 whose shortest text, a Decimal or a
//                        number text with more than s fraction digits
//                        (1.25 into DECIMAL(5,1) becomes 1.3)
//   YEAR                 a number 1 to 99 (the server reads it as 2001 to
//                        2069 or 1970 to 1999), a fraction
//   DATE                 a Timestamp or a date-time text with a time of day
//   DATETIME(fsp),       a Timestamp or a date-time text with more fraction
//   TIMESTAMP(fsp),      digits than fsp (.7 s into DATETIME is cut to .0)
//   TIME(fsp)
//
// Columns of other types (texts, floating point, BIT, ...) are not checked
// here; the server's errors, and the warnings the writers read after every
// execution, cover what it refuses or reports. A value that fits the checks
// may still fail at the server (out of range, too long).
//
// It also says how a cell travels, so that every path stores the same
// value: into a text column (CHAR, VARCHAR, TEXT, BINARY, BLOB ...) every
// cell goes as its one text (sql_text.h append_value_text), a prepared
// parameter included; into a number or date-time column a number or date
// goes as itself on a prepared INSERT and as its text in a LOAD DATA file,
// which the server reads as the same value. A LOAD DATA file cannot carry a
// number into BIT (its text would be stored as bytes: 65 as 0x3635), YEAR
// (the text 0 is 2000, the number 0 is 0000), TIME, ENUM, SET or a type this
// list does not know, nor a date into a number column: those rows go as
// prepared INSERTs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/result.h"
#include "engine/connectors/mysql/catalogue.h"
#include "engine/frame/frame.h"

namespace sorvan::mysql {

enum class FitKind : uint8_t { Any, Integer, Year, Decimal, Date, DateTime };

// Which cells travel as what into a column (see above).
enum class Carry : uint8_t {
  Unknown,   // no catalogue entry: no LOAD DATA
  Text,      // a text or binary string column: every cell as its text
  Number,    // integers, DECIMAL, FLOAT, DOUBLE: numbers and texts
  DateTime,  // DATE, DATETIME, TIMESTAMP: dates and texts
  TextOnly,  // BIT, YEAR, TIME, ENUM, SET, JSON and the rest: only texts by LOAD DATA
};

// What one table column keeps of a value.
struct ColumnFit {
  FitKind kind = FitKind::Any;
  Carry carry = Carry::Unknown;
  unsigned digits = 0;       // fraction digits kept: a DECIMAL's scale, a temporal column's fsp
  bool bigint = false;       // BIGINT, whose range the server does not check for a double
  bool is_unsigned = false;  // an UNSIGNED integer column
  std::string type;          // the column's type as the catalogue writes it, for lines ("decimal(5,1)")
};

// By the column's DATA_TYPE: tinyint .. bigint, decimal, year, date,
// datetime / timestamp / time; Any for the rest.
ColumnFit column_fit_of(const CatalogueColumn& c);

// The table column a frame column's name stands for: the one of the same
// name, else the only one whose name differs in ASCII letter case alone;
// nullptr when there is none (or several of the latter): find_name with
// NameMatch::ExactThenUniqueAnyCase (frame/column_view.h).
const CatalogueColumn* table_column_named(const std::vector<CatalogueColumn>& table, const std::string& name);

// The fit of each frame column: its table_column_named; Any (Carry::Unknown)
// where there is none.
std::vector<ColumnFit> frame_column_fits(const std::vector<CatalogueColumn>& table,
                                         const std::vector<std::string>& names);

// Whether a prepared INSERT binds every cell for a column of that fit as its
// text (append_value_text): a text column, into which a number or date then
// goes as the text the bulk load sends.
bool binds_as_text(const ColumnFit& fit);

// Whether a LOAD DATA file's text of a frame column of type `t` is read by
// a column of that fit as the value a prepared INSERT stores.
bool load_carries(const ColumnFit& fit, ColumnType t);

// Whether a column of that fit stores the non-NULL cell `row` of `c`
// unchanged (always, for Any).
bool cell_fits(const ColumnFit& fit, const Column& c, uint64_t row);

// The fraction digits a plain decimal number text needs: "2.50" 1, "25e-1"
// 1, "7" 0, "1.5e3" 0; surrounding ASCII blanks allowed. nullopt when the
// text is not a finite number of the engine's number grammar
// (base/number_text.h): the server decides what it makes of it.
std::optional<uint64_t> needed_fraction_digits(std::string_view text);

// A cell that cannot be sent as it is, and why.
struct Unwritable {
  uint64_t row = 0;  // of the block
  Error error;
};

// The first cell of rows [begin, end) of the block, in row order and then
// column order, that the server cannot take, "column '{}': {type} value {v}
// is outside the calendar's years" or "column '{}': year {y} is outside
// MySQL's years 0 to 9999" (a Date or Timestamp), or that its table column
// would store changed, "column '{}': {column type} cannot hold the value {v}
// unchanged"; nullopt when every cell can go. `fits` has one entry per
// column, or none (nothing checked but the years).
std::optional<Unwritable> first_unwritable(const Block& block, std::span<const std::string> names,
                                           std::span<const ColumnFit> fits, uint64_t begin, uint64_t end);

}  // namespace sorvan::mysql
