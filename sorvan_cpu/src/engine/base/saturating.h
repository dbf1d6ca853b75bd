// Unsigned arithmetic that stops at UINT64_MAX instead of wrapping: sizes
// added up or multiplied from counts a frame or a peer announces.
#pragma once

#include <cstdint>

namespace sorvan {

// a + b, or UINT64_MAX when the sum does not fit.
constexpr uint64_t saturating_sum(uint64_t a, uint64_t b) {
  uint64_t s = 0;
  return __builtin_add_overflow(a, b, &s) ? UINT64_MAX : s;
}

// a * b, or UINT64_MAX when the product does not fit.
constexpr uint64_t saturating_product(uint64_t a, uint64_t b) {
  uint64_t p = 0;
  return __builtin_mul_overflow(a, b, &p) ? UINT64_MAX : p;
}

}  // namespace sorvan
