// A database server's number texts, read by the engine's one grammar
// (base/number_text) and untrimmed: a server writes its numbers bare, so
// " 5" from one is no number. Shared by the readers of text results
// (PostgreSQL, MySQL).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/base/number_text.h"

namespace sorvan {

// An optional sign, then ASCII digits only, within the signed 64-bit range;
// nullopt otherwise.
inline std::optional<int64_t> read_int_cell(std::string_view s) {
  int64_t v = 0;
  if (!parse_i64_literal(s, v)) return std::nullopt;
  return v;
}

// A decimal floating-point text (sign, digits, point, exponent) or inf,
// infinity, nan in any letter case; past the double range the infinity or
// zero it rounds to, however its digits are written. nullopt otherwise.
inline std::optional<double> read_float_cell(std::string_view s) {
  double v = 0;
  if (!parse_float_literal(s, v)) return std::nullopt;
  return v;
}

}  // namespace sorvan
