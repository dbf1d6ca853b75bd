// Field conversions of the CSV reader: the text of one field (quotes already
// removed) read as a value of a column type. Each returns false when the text
// is not a value of that type; the reader then stores NULL and counts the
// field. Schema inference calls the same functions, so a field it calls a
// number is read as that number.
//
// Grammar (surrounding Unicode white space is ignored for every type):
//   Int64      optional '+' or '-', digits, inside the 64-bit range
//   Float64    optional sign, digits with an optional point, optional
//              exponent; or inf / infinity / nan in any case
//   Decimal    optional sign, digits, optional point and digits; fraction
//              digits beyond the scale round half away from zero
//   Boolean    true/false, t/f, yes/no, y/n, 1/0 in any case
//   Date       the calendar's date text, or an Int64 count of days
//   Timestamp  the calendar's timestamp text (a date alone is midnight),
//              "MM/DD/YYYY HH:MM" or, when that date does not exist,
//              "DD/MM/YYYY HH:MM", or an Int64 count of microseconds
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/base/calendar.h"
#include "engine/frame/schema.h"

namespace sorvan::csv {

namespace detail {
bool int64_slow(std::string_view s, int64_t& out);
bool float64_slow(std::string_view s, double& out);
bool boolean_slow(std::string_view s, uint8_t& out);
bool timestamp_slow(std::string_view s, int64_t& out);
bool civil_ok(unsigned y, unsigned m, unsigned d);

// Days since 1970-01-01 of a date in years 0..9999.
inline int64_t civil_days(unsigned y, unsigned m, unsigned d) {
  y -= m <= 2;
  const unsigned era = y / 400;
  const unsigned yoe = y - era * 400;
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<int64_t>(era) * 146097 + static_cast<int64_t>(doe) - 719468;
}
}  // namespace detail

inline bool parse_int64(std::string_view s, int64_t& out) {
  // Fast path: "[-]digits" of up to 18 digits cannot overflow.
  const char* p = s.data();
  const char* e = p + s.size();
  const bool neg = p < e && *p == '-';
  p += neg;
  if (p < e && e - p <= 18) {
    uint64_t v = 0;
    const char* q = p;
    for (; q < e; ++q) {
      unsigned d = static_cast<unsigned char>(*q) - '0';
      if (d > 9) break;
      v = v * 10 + d;
    }
    if (q == e) {
      out = neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
      return true;
    }
  }
  return detail::int64_slow(s, out);
}

inline bool parse_float64(std::string_view s, double& out) {
  // Fast path: "[-]digits[.digits]" with at most 15 digits: the integer and
  // the power of ten are exact doubles, so one division rounds correctly.
  const char* q = s.data();
  const char* e = q + s.size();
  const bool neg = q < e && *q == '-';
  q += neg;
  const char* const digits_start = q;
  uint64_t m = 0;
  for (; q < e; ++q) {
    unsigned d = static_cast<unsigned char>(*q) - '0';
    if (d > 9) break;
    m = m * 10 + d;
  }
  std::size_t int_digits = static_cast<std::size_t>(q - digits_start), frac = 0;
  if (q < e && *q == '.') {
    const char* f = ++q;
    for (; q < e; ++q) {
      unsigned d = static_cast<unsigned char>(*q) - '0';
      if (d > 9) break;
      m = m * 10 + d;
    }
    frac = static_cast<std::size_t>(q - f);
  }
  if (q == e && int_digits + frac > 0 && int_digits + frac <= 15) {
    double v = static_cast<double>(m) / kExactPowersOfTen[frac];
    out = neg ? -v : v;
    return true;
  }
  return detail::float64_slow(s, out);
}

inline bool parse_boolean(std::string_view s, uint8_t& out) {
  auto lower = [](char c) { return static_cast<char>(c | 0x20); };
  switch (s.size()) {
    case 1: {
      const char c = lower(s[0]);
      if (c == 't' || c == 'y' || s[0] == '1') { out = 1; return true; }
      if (c == 'f' || c == 'n' || s[0] == '0') { out = 0; return true; }
      break;
    }
    case 4:
      if (lower(s[0]) == 't' && lower(s[1]) == 'r' && lower(s[2]) == 'u' && lower(s[3]) == 'e') { out = 1; return true; }
      break;
    case 5:
      if (lower(s[0]) == 'f' && lower(s[1]) == 'a' && lower(s[2]) == 'l' && lower(s[3]) == 's' && lower(s[4]) == 'e') {
        out = 0;
        return true;
      }
      break;
    default: break;
  }
  return detail::boolean_slow(s, out);
}

inline bool parse_timestamp(std::string_view s, int64_t& out) {
  if (s.size() == 19 && s[4] == '-' && s[7] == '-' && s[13] == ':' && s[16] == ':') {
    // The common fixed-width form: all fourteen digits checked at once.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
#define SV_D(i) (static_cast<unsigned>(p[i]) - unsigned{'0'})
    const unsigned d[14] = {SV_D(0),  SV_D(1),  SV_D(2),  SV_D(3),  SV_D(5),  SV_D(6),  SV_D(8),
                            SV_D(9),  SV_D(11), SV_D(12), SV_D(14), SV_D(15), SV_D(17), SV_D(18)};
#undef SV_D
    const bool bad = (d[0] > 9) | (d[1] > 9) | (d[2] > 9) | (d[3] > 9) | (d[4] > 9) | (d[5] > 9) | (d[6] > 9) |
                     (d[7] > 9) | (d[8] > 9) | (d[9] > 9) | (d[10] > 9) | (d[11] > 9) | (d[12] > 9) | (d[13] > 9);
    if (!bad) {
      const unsigned y = d[0] * 1000 + d[1] * 100 + d[2] * 10 + d[3], mo = d[4] * 10 + d[5], dd = d[6] * 10 + d[7];
      const unsigned hh = d[8] * 10 + d[9], mi = d[10] * 10 + d[11], ss = d[12] * 10 + d[13];
      if (y >= 1 && hh <= 23 && mi <= 59 && ss <= 59 && mo >= 1 && mo <= 12 && dd >= 1 && dd <= 31 &&
          (dd <= 28 || detail::civil_ok(y, mo, dd))) {
        out = detail::civil_days(y, mo, dd) * kMicrosPerDay +
              (static_cast<int64_t>(hh) * 3600 + mi * 60 + ss) * 1000000;
        return true;
      }
    }
  }
  return detail::timestamp_slow(s, out);
}

bool parse_date(std::string_view s, int64_t& out);
bool parse_decimal(std::string_view s, unsigned scale, int64_t& out);

}  // namespace sorvan::csv
