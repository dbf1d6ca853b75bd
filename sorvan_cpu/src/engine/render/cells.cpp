/*
 * Decides whether a cell's bytes can be read and turns integers, doubles and calendar values into
 * text for every output. Callers check cell_state before using the header's value accessors, since
 * cell_bool and cell_bytes index data and offsets directly. append_plain_double rewrites the
 * shortest round-trip scientific form as plain decimal digits.
 */
#include "engine/render/cells.h"

#include <charconv>
#include <cmath>

#include "engine/base/calendar.h"

namespace sorvan {

CellState cell_state(const Column& c, uint64_t row) {
  // Validity wins, so a NULL cell is reported as Null even when its data is short.
  if (c.validity && !c.is_valid(row)) return CellState::Null;
  if (c.dtype.is_variable()) {
    // A variable cell needs offsets row and row + 1, so 5 offsets allow rows 0 to 3; the size < 2
    // test keeps size() - 2 from wrapping.
    if (!c.offsets || c.offsets->size() < 2 || row > c.offsets->size() - 2) return CellState::Short;
    const uint32_t a = (*c.offsets)[row], b = (*c.offsets)[row + 1];
    if (b < a || b > c.data.size()) return CellState::Broken;
    return CellState::Value;
  }
  // Booleans take one byte each and other fixed types eight, so 20 data bytes of Int64 allow rows
  // 0 and 1.
  const uint64_t w = c.dtype.is_boolean() ? 1 : 8;
  if (row >= c.data.size() / w) return CellState::Short;
  return CellState::Value;
}

std::optional<std::string> temporal_text(TypeTag tag, int64_t value) {
  if (tag == TypeTag::Date) return format_date(value);
  return format_timestamp(value, true);
}

void append_plain_double(std::string& out, double d) {
  if (std::isnan(d)) { out += "NaN"; return; }
  if (std::isinf(d)) { out += d < 0 ? "-inf" : "inf"; return; }
  // The shortest digits that read back to the same value, then placed
  // without an exponent: 1e23 is 1 and 23 zeros, 1e-7 is 0.0000001.
  char sci[40];
  // Shortest round-trip digits in scientific form: 1234.5 becomes "1.2345e+03".
  const char* end = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific).ptr;
  const char* p = sci;
  if (*p == '-') { out.push_back('-'); ++p; }
  char digits[24];
  std::size_t n = 0;
  for (; p < end && *p != 'e'; ++p)
    if (*p != '.') digits[n++] = *p;
  int exp = 0;
  // Skips a leading '+' in the exponent, so "e+03" reads 3 and "e-07" reads -7.
  if (p < end) std::from_chars(p + 1 + (p[1] == '+'), end, exp);
  const int point = exp + 1;  // digits before the decimal point
  // For 1234.5 the digits are "12345" with point 4, giving "1234.5"; for -0 the digits "0" with
  // point 1 give "-0".
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits, n);
  } else if (static_cast<std::size_t>(point) >= n) {
    out.append(digits, n);
    out.append(static_cast<std::size_t>(point) - n, '0');
  } else {
    out.append(digits, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits + point, n - static_cast<std::size_t>(point));
  }
}

void append_i64(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace sorvan
