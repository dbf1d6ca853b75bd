#include "engine/base/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace sorvan {

namespace {

constexpr uint32_t kCrc32cReflectedPoly = 0x82F63B78u;

// Slicing tables: crc_slices[0] is the byte table; crc_slices[k][b] is the
// register after byte b followed by k zero bytes.
using CrcSlices = std::array<std::array<uint32_t, 256>, 8>;

constexpr CrcSlices make_crc_slices() {
  CrcSlices t{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t r = b;
    for (int k = 0; k < 8; ++k) r = (r & 1) ? (r >> 1) ^ kCrc32cReflectedPoly : r >> 1;
    t[0][b] = r;
  }
  for (int k = 1; k < 8; ++k)
    for (uint32_t b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
  return t;
}

constexpr CrcSlices kCrcSlices = make_crc_slices();

inline uint64_t crc_load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;  // the host is little-endian (checked where files are laid out)
}

// The register (no inversions) after the bytes, eight at a time.
uint32_t crc_register_portable(uint32_t reg, const uint8_t* p, std::size_t n) {
  const auto& t = kCrcSlices;
  for (; n >= 8; p += 8, n -= 8) {
    const uint64_t v = crc_load64(p) ^ reg;
    reg = t[7][v & 0xFF] ^ t[6][(v >> 8) & 0xFF] ^ t[5][(v >> 16) & 0xFF] ^ t[4][(v >> 24) & 0xFF] ^
          t[3][(v >> 32) & 0xFF] ^ t[2][(v >> 40) & 0xFF] ^ t[1][(v >> 48) & 0xFF] ^ t[0][v >> 56];
  }
  for (; n > 0; ++p, --n) reg = t[0][(reg ^ *p) & 0xFF] ^ (reg >> 8);
  return reg;
}

#if defined(__x86_64__)

// Bytes per stream of the interleaved loop.
constexpr std::size_t kCrcLane = 1024;

// The register moved past kCrcLane zero bytes, as four byte-indexed tables:
// the move is linear, so it is the XOR of the images of the register's bytes.
struct CrcLaneShift {
  std::array<std::array<uint32_t, 256>, 4> t{};

  CrcLaneShift() {
    static const uint8_t zeros[kCrcLane] = {};
    uint32_t bit_image[32];
    for (int i = 0; i < 32; ++i) bit_image[i] = crc_register_portable(uint32_t{1} << i, zeros, kCrcLane);
    for (int k = 0; k < 4; ++k)
      for (uint32_t b = 0; b < 256; ++b) {
        uint32_t v = 0;
        for (int i = 0; i < 8; ++i)
          if (b & (1u << i)) v ^= bit_image[8 * k + i];
        t[k][b] = v;
      }
  }

  uint32_t operator()(uint32_t reg) const {
    return t[0][reg & 0xFF] ^ t[1][(reg >> 8) & 0xFF] ^ t[2][(reg >> 16) & 0xFF] ^ t[3][reg >> 24];
  }
};

const CrcLaneShift& crc_lane_shift() {
  static const CrcLaneShift shift;
  return shift;
}

// Three streams over consecutive lanes run side by side (the instruction's
// latency is three times its issue interval), then are joined: the first
// lane's register is moved past the second lane and combined with it, and
// that past the third.
__attribute__((target("sse4.2"))) uint32_t crc_register_sse42(uint32_t reg, const uint8_t* p, std::size_t n) {
  if (n >= 3 * kCrcLane) {
    const CrcLaneShift& shift = crc_lane_shift();
    do {
      uint64_t a = reg, b = 0, c = 0;
      for (std::size_t i = 0; i < kCrcLane; i += 8) {
        a = _mm_crc32_u64(a, crc_load64(p + i));
        b = _mm_crc32_u64(b, crc_load64(p + kCrcLane + i));
        c = _mm_crc32_u64(c, crc_load64(p + 2 * kCrcLane + i));
      }
      reg = shift(shift(uint32_t(a)) ^ uint32_t(b)) ^ uint32_t(c);
      p += 3 * kCrcLane;
      n -= 3 * kCrcLane;
    } while (n >= 3 * kCrcLane);
  }
  uint64_t r = reg;
  for (; n >= 8; p += 8, n -= 8) r = _mm_crc32_u64(r, crc_load64(p));
  reg = uint32_t(r);
  for (; n > 0; ++p, --n) reg = _mm_crc32_u8(reg, *p);
  return reg;
}

bool crc_detect_sse42() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse4.2");
}

bool crc_use_sse42() {
  static const bool use = crc_detect_sse42();
  return use;
}

#endif

}  // namespace

uint32_t crc32c_extend_portable(uint32_t crc, const void* data, std::size_t n) {
  return ~crc_register_portable(~crc, static_cast<const uint8_t*>(data), n);
}

uint32_t crc32c_extend(uint32_t crc, const void* data, std::size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
#if defined(__x86_64__)
  if (crc_use_sse42()) return ~crc_register_sse42(~crc, p, n);
#endif
  return ~crc_register_portable(~crc, p, n);
}

uint32_t crc32c_extend_u32(uint32_t crc, uint32_t v) {
  uint8_t b[4];
  for (int i = 0; i < 4; ++i) b[i] = uint8_t(v >> (8 * i));
  return crc32c_extend(crc, b, 4);
}

}  // namespace sorvan
