// Calendar arithmetic and the text forms of Date, Timestamp and Decimal cells
// shared by the readers, writers and renderers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sorvan {

struct CivilDate {
  int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d);
CivilDate civil_from_days(int64_t days);
bool valid_civil(int64_t y, unsigned m, unsigned d);

// Microseconds in a day: a Timestamp cell's unit per Date cell's unit.
inline constexpr int64_t kMicrosPerDay = int64_t{86400} * 1000000;

// Years the date texts support: -262143 ..= 262142.
inline constexpr int64_t kMinYear = -262143;
inline constexpr int64_t kMaxYear = 262142;

// "YYYY-MM-DD" (years beyond 4 digits get a sign, as ISO 8601 expanded form);
// nullopt outside the supported years.
std::optional<std::string> format_date(int64_t days);
// "YYYY-MM-DD HH:MM:SS"; with `fraction`, ".ffffff" is added when the
// microseconds are not zero. nullopt outside the supported years.
std::optional<std::string> format_timestamp(int64_t micros, bool fraction);

// Exact fixed-point text of an unscaled decimal: (-5, 2) -> "-0.05",
// (12345, 2) -> "123.45", (7, 0) -> "7".
std::string format_decimal(int64_t unscaled, unsigned scale);

// The one date and timestamp grammar of the engine (CSV cells, SQL literals,
// every reader of calendar text):
//   date       "[+-]YYYY-MM-DD" (years of more than four digits need a sign)
//   timestamp  a date, alone (midnight) or followed by one separator byte of
//              any kind and "HH:MM:SS", optionally ".f" with 1 to 9 fraction
//              digits (microseconds kept, the rest dropped)
// Years outside kMinYear..kMaxYear and impossible dates are refused.
bool parse_iso_date_prefix(std::string_view s, int64_t& days, std::size_t& used);
// A date followed by the time part (the date alone is refused here).
bool parse_iso_timestamp(std::string_view s, int64_t& micros);
std::optional<int64_t> parse_date_text(std::string_view s);
std::optional<int64_t> parse_timestamp_text(std::string_view s);

// Floor division and modulo for negative day and time counts.
inline int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
inline int64_t floor_mod(int64_t a, int64_t b) {
  int64_t r = a % b;
  return (r != 0 && ((r < 0) != (b < 0))) ? r + b : r;
}

}  // namespace sorvan

namespace sorvan {

// Day counts of the first and last dates of the supported years
// (kMinYear-01-01 and kMaxYear-12-31).
int64_t calendar_min_days();
int64_t calendar_max_days();
inline bool calendar_days_in_range(int64_t days) { return days >= calendar_min_days() && days <= calendar_max_days(); }

// ISO weekday of a day count: 1 Monday ... 7 Sunday (1970-01-01 is a Thursday).
inline unsigned iso_weekday(int64_t days) { return static_cast<unsigned>(floor_mod(days + 3, 7)) + 1; }

// Day of the year of a day count, 1..366.
unsigned day_of_year(int64_t days);

}  // namespace sorvan

namespace sorvan {

// The same as civil_from_days for day counts inside the supported years
// (calendar_days_in_range), without divisions: the hot path of the column
// functions. Outside that range the result is meaningless.
//
// Neri and Schneider's Euclidean-affine form of the Gregorian calendar: the
// day count is shifted by 700 eras (146,097 days each) so that every
// supported date is a non-negative 32-bit count, and the divisions become
// multiplications and shifts.
inline CivilDate civil_from_days_in_range(int64_t days) {
  constexpr uint32_t kEras = 700;
  constexpr int64_t kShift = 719468 + 146097LL * kEras;
  const uint32_t n = static_cast<uint32_t>(days + kShift);
  const uint32_t n1 = 4 * n + 3;
  const uint32_t century = n1 / 146097;
  const uint32_t nc = n1 % 146097 / 4;
  const uint32_t n2 = 4 * nc + 3;
  const uint64_t p2 = uint64_t{2939745} * n2;
  const uint32_t z = static_cast<uint32_t>(p2 >> 32);
  const uint32_t ny = static_cast<uint32_t>(p2 & 0xFFFFFFFFu) / 2939745 / 4;
  const uint32_t y = 100 * century + z;
  const uint32_t n3 = 2141 * ny + 197913;
  const uint32_t m = n3 >> 16;
  const uint32_t d = (n3 & 0xFFFFu) / 2141;
  const uint32_t j = ny >= 306;
  return {static_cast<int64_t>(y) - 400 * static_cast<int64_t>(kEras) + j, j ? m - 12 : m, d + 1};
}

}  // namespace sorvan
