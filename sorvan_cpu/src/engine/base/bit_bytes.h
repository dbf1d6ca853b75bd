#pragma once

// Eight bits spread over eight bytes: entry k holds, in byte i, bit i of k
// (0 or 1), so a little-endian store of the entry writes the bits lowest
// first as one 0/1 byte each.

#include <array>
#include <cstdint>

namespace sorvan {

struct BitBytesTable {
  std::array<uint64_t, 256> v{};
  constexpr BitBytesTable() {
    for (unsigned k = 0; k < 256; ++k)
      for (unsigned bit = 0; bit < 8; ++bit)
        if (k >> bit & 1) v[k] |= uint64_t{1} << (8 * bit);
  }
};
inline constexpr BitBytesTable kBitBytes;

}  // namespace sorvan
