/*
 * Holds the slow paths that the inline field parsers fall back to when their fixed fast forms
 * fail, plus the date and decimal readers. Each slow path trims Unicode white space first. It then
 * tries the calendar's text forms or a plain integer literal. Timestamps also accept a slash form,
 * read month first and then day first.
 */
#include "engine/formats/csv/fields.h"

#include <cstdint>
#include <limits>

#include "engine/base/ascii.h"
#include "engine/base/calendar.h"
#include "engine/base/number_text.h"

namespace sorvan::csv {

namespace detail {

bool civil_ok(unsigned y, unsigned m, unsigned d) { return valid_civil(y, m, d); }

bool int64_slow(std::string_view s, int64_t& out) { return parse_i64_literal(trim_unicode(s), out); }

bool float64_slow(std::string_view s, double& out) { return parse_float_literal(trim_unicode(s), out); }

// If nothing was trimmed, only yes/no are left to try. Trimmed text goes through parse_boolean
// again, so " true " reads as 1.
bool boolean_slow(std::string_view s, uint8_t& out) {
  std::string_view t = trim_unicode(s);
  if (t.size() == s.size()) {
    if (ascii_iequals(t, "no")) { out = 0; return true; }
    if (ascii_iequals(t, "yes")) { out = 1; return true; }
    return false;
  }
  return !t.empty() && parse_boolean(t, out);
}

namespace {

// Unsigned wrap makes any byte below '0' huge, so one compare covers 0-9.
inline bool is_digit(char c) { return static_cast<unsigned>(static_cast<unsigned char>(c) - '0') < 10; }

// "A/B/Y H:M" with 1-2 digit A, B, H, M and a year of 1 to 6 digits.
bool parse_slash_form(std::string_view s, unsigned& a, unsigned& b, int64_t& year, unsigned& hh, unsigned& mm) {
  std::size_t i = 0;
  // Reads up to maxlen digits at i into v and is false when it reads none.
  auto num = [&](unsigned& v, std::size_t maxlen) {
    std::size_t st = i;
    v = 0;
    while (i < s.size() && i - st < maxlen && is_digit(s[i])) v = v * 10 + static_cast<unsigned>(s[i++] - '0');
    return i > st;
  };
  if (!num(a, 2) || i >= s.size() || s[i++] != '/') return false;
  if (!num(b, 2) || i >= s.size() || s[i++] != '/') return false;
  bool neg = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
  unsigned y;
  if (!num(y, 6)) return false;
  year = neg ? -static_cast<int64_t>(y) : y;
  std::size_t ws = i;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  if (i == ws) return false;
  if (!num(hh, 2) || i >= s.size() || s[i++] != ':') return false;
  if (!num(mm, 2) || i != s.size()) return false;
  return true;
}

bool civil_micros(int64_t y, unsigned m, unsigned d, unsigned hh, unsigned mm, int64_t& out) {
  if (y < kMinYear || y > kMaxYear || !valid_civil(y, m, d) || hh > 23 || mm > 59) return false;
  out = days_from_civil(y, m, d) * kMicrosPerDay + (static_cast<int64_t>(hh) * 3600 + mm * 60) * 1000000;
  return true;
}

}  // namespace

bool timestamp_slow(std::string_view s, int64_t& out) {
  s = trim_unicode(s);
  if (s.empty()) return false;
  if (auto v = parse_timestamp_text(s)) {
    out = *v;
    return true;
  }
  unsigned a, b, hh, mm;
  int64_t year;
  // Month first wins when both readings exist. "03/04/2020 10:00" is March 4, while "13/04/2020
  // 10:00" fails as month 13 and reads as April 13.
  if (parse_slash_form(s, a, b, year, hh, mm))
    return civil_micros(year, a, b, hh, mm, out) ||  // month first
           civil_micros(year, b, a, hh, mm, out);    // day first
  return parse_i64_literal(s, out);
}

}  // namespace detail

bool parse_date(std::string_view s, int64_t& out) {
  s = trim_unicode(s);
  if (auto v = parse_date_text(s)) {
    out = *v;
    return true;
  }
  return parse_i64_literal(s, out);
}

bool parse_decimal(std::string_view s, unsigned scale, int64_t& out) {
  s = trim_unicode(s);
  std::size_t i = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    i = 1;
  }
  // The magnitude bound is 2^63 for negatives, so INT64_MIN fits, and INT64_MAX otherwise.
  const uint64_t limit = neg ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t v = 0;
  auto push = [&](unsigned d) {
    // v*10+d stays within limit exactly when v <= (limit-d)/10 under integer division.
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
    return true;
  };
  std::size_t digits = 0;
  for (; i < s.size() && detail::is_digit(s[i]); ++i, ++digits)
    if (!push(static_cast<unsigned>(s[i] - '0'))) return false;
  unsigned taken = 0;
  bool round_up = false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    bool dropped = false;
    for (; i < s.size() && detail::is_digit(s[i]); ++i, ++digits) {
      if (taken < scale) {
        if (!push(static_cast<unsigned>(s[i] - '0'))) return false;
        ++taken;
      } else if (!dropped) {
        round_up = s[i] >= '5';  // the first dropped digit decides: half away from zero
        dropped = true;
      }
    }
  }
  // Rejects text with no digits, such as "-" or ".", and any trailing byte.
  if (digits == 0 || i != s.size()) return false;
  // Pads short fractions: with scale 3, "1.5" has taken 1, so two zeros are pushed and v becomes
  // 1500.
  for (; taken < scale; ++taken)
    if (!push(0)) return false;
  // With scale 1, "2.35" gives 23, which rounds to 24; rounding fails if v already equals limit.
  if (round_up) {
    if (v >= limit) return false;
    ++v;
  }
  // Negating in unsigned arithmetic wraps modulo 2^64, so v = 2^63 becomes INT64_MIN without
  // signed overflow.
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

}  // namespace sorvan::csv
