// Date functions on Date (days since 1970-01-01), Timestamp (microseconds
// since 1970-01-01T00:00:00 UTC) and Int64 (read as days) columns: shift by
// days, difference in days/months/years, calendar parts and strftime-style
// text. Proleptic Gregorian calendar in UTC.
//
// NULL rows stay NULL. A value whose date falls outside the calendar's years
// (calendar.h) gives a NULL row in diff, extract and format. Shifting never
// wraps: a shift that leaves the 64-bit range fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/result.h"
#include "engine/frame/frame.h"

namespace sorvan {

enum class DateUnit : uint8_t { Days, Months, Years };
enum class DatePart : uint8_t { Year, Month, Day, Weekday };

// "days" (or the empty text), "months", "years" in any letter case. Anything
// else: "Unknown unit '{}'; expected days, months or years".
Result<DateUnit> parse_date_unit(std::string_view unit);
// "year", "month", "day", "weekday" in any letter case. Anything else:
// "Unknown date part '{}'; expected year, month, day or weekday".
Result<DatePart> parse_date_part(std::string_view part);

// Values of a date-like column shifted by `days` (Timestamp: days x 86,400 s);
// same type as the column's first block. Errors: "Column '{}' is empty" (no
// blocks), "Column '{}' not found in block", "Column '{}' is {}, expected
// Date/Timestamp/Int64", "Adding {} days to row {} leaves the 64-bit range".
Result<Column> date_add(const Frame& frame, std::string_view column, int64_t days);

// Int64 column: a - b in the unit, by calendar date (a's time of day and b's
// play no part). Each column keeps its own type. Adds the error "Columns '{}'
// and '{}' have different lengths ({} vs {})".
Result<Column> date_diff(const Frame& frame, std::string_view a, std::string_view b, DateUnit unit);

// Int64 column of one calendar part (weekday: 1 Monday ... 7 Sunday).
Result<Column> date_extract(const Frame& frame, std::string_view column, DatePart part);

// A compiled strftime-style pattern for calendar dates. Conversions: %Y (at
// least four digits, '-' before negative years), %C, %y, %G, %g, %m, %d, %e,
// %j, %a, %A, %b, %h, %B, %u, %w, %U, %W, %V, %F, %D, %x, %n, %t, %%.
// Conversions that need a time of day or an offset (%H %I %M %S %p %r %R %T
// %X %c %z %Z %s %k %l %P %f) and unknown ones are refused, as is a
// lone '%' at the end, and patterns longer than 1024 bytes.
class DatePattern {
 public:
  static Result<DatePattern> compile(std::string_view pattern);
  // Appends the text of a date given as days since 1970-01-01 (in calendar
  // range).
  void render(int64_t days, std::string& out) const;
  // Writes the text at p (room for max_bytes()) and returns its end.
  char* render_into(int64_t days, char* p) const;
  // Most bytes one date takes.
  std::size_t max_bytes() const { return max_len_; }

 private:
  struct Step {
    char conv;            // 0 = literal
    uint32_t lit_begin;   // literal text in literals_
    uint32_t lit_len;
  };
  std::vector<Step> steps_;
  std::string literals_;
  std::size_t max_len_ = 0;  // most bytes one date can take
  bool needs_civil_ = false;
};

// Utf8 column of the formatted dates (a Timestamp prints its UTC date).
Result<Column> date_format(const Frame& frame, std::string_view column, const DatePattern& pattern);

}  // namespace sorvan
