// Which values a MySQL / MariaDB column would store changed without an
// error, whatever the session's strict mode and the table's engine, checked
// before a row is sent:
//
//   integer columns      a Float64 with a fraction (2.5 becomes 2 or 3), a
//                        Decimal or a number text with a nonzero fraction,
//                        NaN and infinities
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

// What one table column keeps of a value.
struct ColumnFit {
  FitKind kind = FitKind::Any;
  unsigned digits = 0;  // fraction digits kept: a DECIMAL's scale, a temporal column's fsp
  std::string type;     // the column's type as the catalogue writes it, for lines ("decimal(5,1)")
};

// By the column's DATA_TYPE: tinyint .. bigint, decimal, year, date,
// datetime / timestamp / time; Any for the rest.
ColumnFit column_fit_of(const CatalogueColumn& c);

// The fit of each frame column: the table column of the same name (exactly,
// else the one whose name differs only in ASCII letter case); Any where
// there is none.
std::vector<ColumnFit> frame_column_fits(const std::vector<CatalogueColumn>& table,
                                         const std::vector<std::string>& names);

// Whether a column of that fit stores the non-NULL cell `row` of `c`
// unchanged (always, for Any).
bool cell_fits(const ColumnFit& fit, const Column& c, uint64_t row);

// The fraction digits a plain decimal number text needs: "2.50" 1, "25e-1"
// 1, "7" 0, "1.5e3" 0; surrounding whitespace allowed. nullopt when the text
// is not such a number (the server decides what it makes of it).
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
