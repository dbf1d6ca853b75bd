#pragma once

// IEEE 754 half-precision floats (binary16), as Arrow and Parquet store them.

#include <cmath>
#include <cstdint>
#include <limits>

namespace sorvan {

// The exact double value of a half: subnormals, infinities and NaN included
// (every NaN becomes the quiet NaN), the sign kept.
inline double half_to_double(uint16_t h) {
  const int exponent = (h >> 10) & 0x1F;
  const int mantissa = h & 0x3FF;
  double v;
  if (exponent == 0) v = std::ldexp(static_cast<double>(mantissa), -24);
  else if (exponent == 31) v = mantissa ? std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::infinity();
  else v = std::ldexp(static_cast<double>(mantissa | 0x400), exponent - 25);
  return (h & 0x8000) ? -v : v;
}

}  // namespace sorvan
