#include "engine/base/number_text.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <fast_float/fast_float.h>

#include "engine/base/ascii.h"

namespace sorvan {

namespace {


// The byte length of the white space character the n bytes at p start with
// (0: none). Beyond ASCII: U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
std::size_t blank_at(const unsigned char* p, std::size_t n) {
  if (n == 0) return 0;
  if (p[0] < 0x80) return ascii_space(static_cast<char>(p[0])) ? 1 : 0;
  if (p[0] == 0xC2) return n >= 2 && (p[1] == 0x85 || p[1] == 0xA0) ? 2 : 0;
  if (n < 3) return 0;
  switch (p[0]) {
    case 0xE1: return p[1] == 0x9A && p[2] == 0x80 ? 3 : 0;
    case 0xE2:
      if (p[1] == 0x80)
        return (p[2] >= 0x80 && p[2] <= 0x8A) || p[2] == 0xA8 || p[2] == 0xA9 || p[2] == 0xAF ? 3 : 0;
      return p[1] == 0x81 && p[2] == 0x9F ? 3 : 0;
    case 0xE3: return p[1] == 0x80 && p[2] == 0x80 ? 3 : 0;
    default: return 0;
  }
}

// The byte length of the white space character the n bytes at p end with.
std::size_t blank_before(const unsigned char* p, std::size_t n) {
  if (n == 0) return 0;
  if (p[n - 1] < 0x80) return ascii_space(static_cast<char>(p[n - 1])) ? 1 : 0;
  if (n >= 2 && blank_at(p + n - 2, 2) == 2) return 2;
  if (n >= 3 && blank_at(p + n - 3, 3) == 3) return 3;
  return 0;
}

template <class F>
bool float_literal(std::string_view s, F& out) {
  const char* p = s.data();
  const char* const end = p + s.size();
  // fast_float reads the same grammar with a leading '-' but never a '+'.
  if (p != end && *p == '+') {
    ++p;
    if (p != end && (*p == '+' || *p == '-')) return false;
  }
  F v{};
  const auto r = fast_float::from_chars(p, end, v);
  if (r.ptr != end || (r.ec != std::errc() && r.ec != std::errc::result_out_of_range)) return false;
  if (std::isnan(v)) {
    // "nan" alone: no payload in parentheses; no sign either.
    const char* w = *p == '-' ? p + 1 : p;
    if (!ascii_iequals(std::string_view(w, static_cast<std::size_t>(end - w)), "nan")) return false;
    v = std::numeric_limits<F>::quiet_NaN();
  }
  out = v;
  return true;
}

}  // namespace

std::string_view trim_unicode(std::string_view s) {
  const auto* u = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t b = 0, e = s.size();
  while (std::size_t k = blank_at(u + b, e - b)) b += k;
  while (std::size_t k = blank_before(u + b, e - b)) e -= k;
  return s.substr(b, e - b);
}

bool parse_i64_literal(std::string_view s, int64_t& out) {
  std::size_t i = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) { neg = s[0] == '-'; i = 1; }
  if (i >= s.size()) return false;
  uint64_t v = 0;
  const uint64_t limit = neg ? uint64_t{1} << 63 : static_cast<uint64_t>(INT64_MAX);
  for (; i < s.size(); ++i) {
    unsigned d = static_cast<unsigned char>(s[i]) - '0';
    if (d > 9) return false;
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

bool parse_float_literal(std::string_view s, double& out) { return float_literal(s, out); }

bool parse_float_literal(std::string_view s, float& out) { return float_literal(s, out); }

void append_positional_double(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-inf" : "inf";
    return;
  }
  // At most 309 integer digits or 324 fraction digits, a sign and a point.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

}  // namespace sorvan
