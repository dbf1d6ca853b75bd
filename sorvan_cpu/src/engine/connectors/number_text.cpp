#include "engine/connectors/number_text.h"

#include <charconv>
#include <cmath>

namespace sorvan {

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
