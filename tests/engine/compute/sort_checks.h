// Checks of a sort order shared by the sort tests and the sort export's.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "test_util.h"

namespace sorvan::test {

// Is `order` a permutation that sorts `keys` ascending, ties by position?
template <class K, class Less>
inline bool stably_sorted(const std::vector<K>& keys, const Buffer<uint64_t>& order, Less less) {
  if (order.size() != keys.size()) return false;
  std::vector<uint8_t> seen(keys.size(), 0);
  for (uint64_t p : order) {
    if (p >= keys.size() || seen[p]) return false;
    seen[p] = 1;
  }
  for (std::size_t i = 1; i < order.size(); ++i) {
    const K& a = keys[order[i - 1]];
    const K& b = keys[order[i]];
    if (less(b, a)) return false;
    if (!less(a, b) && order[i - 1] > order[i]) return false;
  }
  return true;
}

// NaN after every number; -0.0 ties with +0.0.
inline bool total_less(double a, double b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

}  // namespace sorvan::test
