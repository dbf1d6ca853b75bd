// CRC-32C: published check values, both paths agreeing at every length and
// alignment around the interleaved loop's block size, and extension in parts.
#include "engine/base/crc32c.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace sorvan;

TEST(Crc32c, KnownValues) {
  // Check values of the Castagnoli CRC (RFC 3720, appendix B.4, and the
  // usual "123456789" check).
  std::vector<uint8_t> zeros(32, 0), ones(32, 0xFF), up(32), down(32);
  for (int i = 0; i < 32; ++i) {
    up[i] = uint8_t(i);
    down[i] = uint8_t(31 - i);
  }
  const std::string digits = "123456789";
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
    uint32_t crc;
  } cases[] = {
      {"empty", {}, 0x00000000u},
      {"123456789", {digits.begin(), digits.end()}, 0xE3069283u},
      {"32 zeros", zeros, 0x8A9136AAu},
      {"32 x 0xFF", ones, 0x62A8AB43u},
      {"0..31", up, 0x46DD794Eu},
      {"31..0", down, 0x113FDB5Cu},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(crc32c(c.bytes.data(), c.bytes.size()), c.crc);
    EXPECT_EQ(crc32c_extend_portable(0, c.bytes.data(), c.bytes.size()), c.crc);
  }
}

// Lengths around the multiples of the three-lane block (3 KiB) and odd
// starting addresses: the instruction path, the table path and byte-by-byte
// extension all agree.
TEST(Crc32c, PathsAgreeAtEveryShape) {
  std::mt19937_64 rng(7);
  std::vector<uint8_t> buf(3 * 3072 + 64);
  for (auto& b : buf) b = uint8_t(rng());
  for (std::size_t start : {0, 1, 3, 7}) {
    for (std::size_t len : {0, 1, 7, 8, 9, 3071, 3072, 3073, 6143, 6144, 6151, 9216, 9217}) {
      if (start + len > buf.size()) continue;
      SCOPED_TRACE(testing::Message() << start << "+" << len);
      const uint8_t* p = buf.data() + start;
      const uint32_t portable = crc32c_extend_portable(0, p, len);
      EXPECT_EQ(crc32c(p, len), portable);
      // In two parts at every split of a short prefix, and byte by byte.
      for (std::size_t cut : {std::size_t{0}, len / 3, len}) EXPECT_EQ(crc32c_extend(crc32c(p, cut), p + cut, len - cut), portable);
      uint32_t bytewise = 0;
      for (std::size_t i = 0; i < len; ++i) bytewise = crc32c_extend(bytewise, p + i, 1);
      EXPECT_EQ(bytewise, portable);
    }
  }
  const uint8_t le[4] = {0x78, 0x56, 0x34, 0x12};
  EXPECT_EQ(crc32c_extend_u32(0xDEADBEEF, 0x12345678), crc32c_extend(0xDEADBEEF, le, 4));
}
