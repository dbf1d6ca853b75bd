/*
 * Converts between day counts since 1970-01-01 and proleptic Gregorian dates, and formats and
 * parses the engine's date, timestamp and decimal text. Formatting turns a day or microsecond
 * count into a civil date through civil_from_days and refuses counts outside the
 * kMinYear..kMaxYear day bounds. Parsing goes the other way: parse_iso_date_prefix is the shared
 * base that parse_iso_timestamp and both text entry points build on. Timestamps are microseconds,
 * split into days and time of day by floor division so that negative counts land before 1970.
 */
#include "engine/base/calendar.h"

#include <fmt/format.h>

namespace sorvan {

// Howard Hinnant's days-from-civil algorithm (public domain formulation).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Counts the year from March, so January and February belong to the previous year and the leap
  // day falls last. For 1970-01-01 the year becomes 1969, and with era 4, yoe 369, doy 306 and doe
  // 135080, the sum 584388 + 135080 equals exactly the offset subtracted, giving 0.
  y -= m <= 2;
  // Floor division by 400 for negative years, so that yoe stays in 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

CivilDate civil_from_days(int64_t z) {
  // Adds back the offset days_from_civil subtracts; era is floored so that doe stays in 0..146096
  // for negative counts.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Year of the era after removing the leap days counted so far; doy then counts from March 1, and
  // mp runs from 0 for March to 11 for February.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // Months 1 and 2 belong to the next civil year, which undoes the March start.
  return {y + (m <= 2), m, d};
}

bool valid_civil(int64_t y, unsigned m, unsigned d) {
  // Month 0, month 13 and day 0 are refused before mdays is indexed.
  if (m < 1 || m > 12 || d < 1) return false;
  static const unsigned mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // C++ remainders of negative years are negative or zero, so comparing them with 0 still gives
  // the Gregorian leap rule for years before 1.
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  unsigned lim = mdays[m - 1] + (m == 2 && leap ? 1 : 0);
  return d <= lim;
}

namespace {
// Day counts of the first and last supported dates.
const int64_t kMinDays = days_from_civil(kMinYear, 1, 1);
// Computed at startup from the supported years; format_date and the
// calendar_min_days/calendar_max_days accessors read them.
const int64_t kMaxDays = days_from_civil(kMaxYear, 12, 31);

// Years 0..9999 get four zero-padded digits, negative years keep at least four digits after '-'
// (-44 gives "-0044"), and years above 9999 get '+'.
std::string year_text(int64_t y) {
  if (y >= 0 && y <= 9999) return fmt::format("{:04}", y);
  if (y < 0) return fmt::format("-{:04}", -y);
  return fmt::format("+{}", y);
}
}  // namespace

std::optional<std::string> format_date(int64_t days) {
  // Bounding the days keeps every formatted year within the widths parse_iso_date_prefix accepts.
  if (days < kMinDays || days > kMaxDays) return std::nullopt;
  CivilDate c = civil_from_days(days);
  return fmt::format("{}-{:02}-{:02}", year_text(c.year), c.month, c.day);
}

std::optional<std::string> format_timestamp(int64_t micros, bool fraction) {
  // Floor division keeps the time of day in 0..kMicrosPerDay-1 for negative counts. For example,
  // micros -1 gives day -1 and rem 86399999999, which is 1969-12-31 23:59:59.999999.
  int64_t days = floor_div(micros, kMicrosPerDay);
  int64_t rem = floor_mod(micros, kMicrosPerDay);
  auto date = format_date(days);
  if (!date) return std::nullopt;
  int64_t secs = rem / 1000000, us = rem % 1000000;
  std::string out = fmt::format("{} {:02}:{:02}:{:02}", *date, secs / 3600, (secs / 60) % 60, secs % 60);
  // Whole seconds print no fraction, even when one is asked for.
  if (fraction && us != 0) out += fmt::format(".{:06}", us);
  return out;
}

std::string format_decimal(int64_t unscaled, unsigned scale) {
  bool neg = unscaled < 0;
  // Magnitude as unsigned so INT64_MIN is exact.
  uint64_t mag = neg ? 0 - static_cast<uint64_t>(unscaled) : static_cast<uint64_t>(unscaled);
  std::string digits = fmt::format("{}", mag);
  if (scale > 0) {
    // Pads so that at least one digit comes before the point: (123, 5) becomes "000123", then
    // "0.00123".
    if (digits.size() <= scale) digits.insert(0, scale - digits.size() + 1, '0');
    digits.insert(digits.size() - scale, 1, '.');
  }
  if (neg) digits.insert(0, 1, '-');
  return digits;
}

namespace {

// Unsigned wraparound turns bytes below '0' into huge values, so one comparison checks both ends
// of the range.
inline bool is_digit(char c) { return static_cast<unsigned>(c - '0') < 10; }

// Reads exactly `len` ASCII digits at p; false when any is not a digit.
inline bool read_digits(const char* p, int len, unsigned& out) {
  unsigned v = 0;
  for (int i = 0; i < len; ++i) {
    unsigned d = static_cast<unsigned char>(p[i]) - '0';
    if (d > 9) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

}  // namespace

bool parse_iso_date_prefix(std::string_view s, int64_t& days, std::size_t& used) {
  std::size_t i = 0;
  bool neg = false;
  // The sign is optional, and only '-' negates the year.
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) { neg = s[0] == '-'; i = 1; }
  std::size_t ystart = i;
  int64_t year = 0;
  while (i < s.size() && is_digit(s[i]) && i - ystart < 7) year = year * 10 + (s[i++] - '0');
  std::size_t ylen = i - ystart;
  // Reads at most seven year digits. Fewer than four are refused, and five or more are allowed
  // only after a sign, so "+262142-12-31" passes but "262142-12-31" does not.
  if (ylen < 4 || (ylen > 4 && ystart == 0)) return false;  // wider years need a sign
  // Needs "-MM-DD", six bytes after the year; a digit run cut off at seven digits fails here
  // because the next byte is still a digit.
  if (i + 6 > s.size() || s[i] != '-' || s[i + 3] != '-') return false;
  unsigned m, d;
  if (!read_digits(s.data() + i + 1, 2, m) || !read_digits(s.data() + i + 4, 2, d)) return false;
  if (neg) year = -year;
  // The range and day-of-month checks use the signed year; "-0000-02-29" is year 0, which is a
  // leap year.
  if (year < kMinYear || year > kMaxYear || !valid_civil(year, m, d)) return false;
  days = days_from_civil(year, m, d);
  // used is the byte after the day, where parse_iso_timestamp expects its separator.
  used = i + 6;
  return true;
}

bool parse_iso_timestamp(std::string_view s, int64_t& out) {
  int64_t days;
  std::size_t i;
  if (!parse_iso_date_prefix(s, days, i)) return false;
  // One separator byte plus "HH:MM:SS" is nine bytes; t skips the separator without looking at it.
  if (i + 9 > s.size()) return false;
  const char* t = s.data() + i + 1;  // one separator byte of any kind
  unsigned hh, mm, ss;
  if (!read_digits(t, 2, hh) || t[2] != ':' || !read_digits(t + 3, 2, mm) || t[5] != ':' ||
      !read_digits(t + 6, 2, ss))
    return false;
  // A seconds value of 60 is refused along with any other out-of-range field.
  if (hh > 23 || mm > 59 || ss > 59) return false;
  std::size_t j = i + 9;
  int64_t micros = 0;
  // Anything after the seconds must be a fraction that reaches the end of the text.
  if (j < s.size()) {
    if (s[j] != '.') return false;
    ++j;
    std::size_t fstart = j;
    int64_t scale = 100000;
    while (j < s.size() && is_digit(s[j])) {
      // Only the first six digits count, weighted from 100000 down: ".5" gives 500000, and
      // ".1234567" gives 123456 with the seventh digit dropped.
      if (j - fstart < 6) { micros += (s[j] - '0') * scale; scale /= 10; }
      ++j;
    }
    // Refuses a bare '.', more than nine digits, or any byte after the digits.
    if (j == fstart || j - fstart > 9 || j != s.size()) return false;
  }
  // For negative days the time of day is added forward from that day's midnight, which matches the
  // floor split in format_timestamp.
  out = days * kMicrosPerDay + (static_cast<int64_t>(hh) * 3600 + mm * 60 + ss) * 1000000 + micros;
  return true;
}


std::optional<int64_t> parse_date_text(std::string_view s) {
  int64_t days;
  std::size_t used;
  // The date must fill the whole text, so a trailing time is refused here.
  if (parse_iso_date_prefix(s, days, used) && used == s.size()) return days;
  return std::nullopt;
}

std::optional<int64_t> parse_timestamp_text(std::string_view s) {
  // A bare date is tried first and taken as midnight; otherwise the full date-and-time form is
  // tried.
  if (auto days = parse_date_text(s)) return *days * kMicrosPerDay;
  int64_t out;
  if (parse_iso_timestamp(s, out)) return out;
  return std::nullopt;
}

}  // namespace sorvan

namespace sorvan {

int64_t calendar_min_days() { return kMinDays; }
int64_t calendar_max_days() { return kMaxDays; }

unsigned day_of_year(int64_t days) {
  const CivilDate c = civil_from_days(days);
  // Subtracts the count of January 1 of the same year. Day 31 is 1970-02-01, so 31 - 0 + 1 gives
  // 32.
  return static_cast<unsigned>(days - days_from_civil(c.year, 1, 1)) + 1;
}

}  // namespace sorvan

