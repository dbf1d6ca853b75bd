/*
 * Turns one cell of a flat column into text or into a number, by its type tag. float_text names
 * NaN and infinities and otherwise picks scientific or fixed form by magnitude. cell_text and
 * cell_number dispatch on the tag, with every other tag read as a 64-bit integer.
 */
#include <charconv>
#include <cmath>

#include "engine/base/utf8.h"
#include "engine/compute/groupby_text.h"
#include "engine/compute/reshape/reshape.h"
#include "engine/frame/schema.h"

namespace sorvan {

std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  const double a = std::fabs(v);
  // 1.5e-5 comes out of to_chars as "1.5e-05" and leaves as "1.5e-5"; 1e20 goes from "1e+20" to
  // "1e20".
  if (a >= 1e16 || (a != 0 && a < 1e-4)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view t(buf, static_cast<std::size_t>(r.ptr - buf));
    const std::size_t e = t.find('e');
    std::string out(t.substr(0, e + 1));
    std::string_view exp = t.substr(e + 1);
    if (!exp.empty() && exp.front() == '-') { out.push_back('-'); exp.remove_prefix(1); }
    else if (!exp.empty() && exp.front() == '+') exp.remove_prefix(1);
    while (exp.size() > 1 && exp.front() == '0') exp.remove_prefix(1);
    out.append(exp);
    return out;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string out(buf, r.ptr);
  // Fixed form of 3.0 is "3", which becomes "3.0" so the text still reads as a float.
  if (out.find('.') == std::string::npos) out.append(".0");
  return out;
}

std::string cell_text(const FlatColumn& c, uint64_t r) {
  switch (c.dtype().tag) {
    case TypeTag::Float64: return float_text(c.f64(r));
    case TypeTag::Boolean: return c.byte(r) != 0 ? "true" : "false";
    case TypeTag::Utf8:
    case TypeTag::Json: return utf8_lossy(c.text(r));
    default: {
      char buf[24];
      // 24 bytes hold a sign and the 19 digits of any Int64.
      auto res = std::to_chars(buf, buf + sizeof buf, c.i64(r));
      return std::string(buf, res.ptr);
    }
  }
}

double cell_number(const FlatColumn& c, uint64_t r) {
  switch (c.dtype().tag) {
    case TypeTag::Float64: return c.f64(r);
    case TypeTag::Boolean: return c.byte(r) != 0 ? 1.0 : 0.0;
    // A Decimal holds a scaled integer; 12345 at scale 2 gives 123.45.
    case TypeTag::Decimal: return static_cast<double>(c.i64(r)) / power_of_ten(c.dtype().scale);
    case TypeTag::Utf8:
    // Text that text_number cannot read gives 0.0.
    case TypeTag::Json: return text_number(c.text(r)).value_or(0.0);
    default: return static_cast<double>(c.i64(r));
  }
}

}  // namespace sorvan
