// CRC-32C (Castagnoli polynomial 0x1EDC6F41, reflected 0x82F63B78, initial
// value and final XOR 0xFFFFFFFF): the record checksum of the engine's own
// files. The CRC32 instruction of SSE4.2 is used when the processor has it
// (three interleaved streams on long inputs), a table otherwise; both give
// the same values. crc32c("123456789") is 0xE3069283.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace sorvan {

// The checksum of `crc`'s bytes followed by [data, data + n): extending
// crc32c(A) by B gives crc32c(A then B). Start from 0 for a new checksum.
uint32_t crc32c_extend(uint32_t crc, const void* data, std::size_t n);

inline uint32_t crc32c(const void* data, std::size_t n) { return crc32c_extend(0, data, n); }
inline uint32_t crc32c(std::span<const uint8_t> bytes) { return crc32c_extend(0, bytes.data(), bytes.size()); }

// The checksum extended by the four little-endian bytes of `v`.
uint32_t crc32c_extend_u32(uint32_t crc, uint32_t v);

// The table path alone (tests compare both paths on the same bytes).
uint32_t crc32c_extend_portable(uint32_t crc, const void* data, std::size_t n);

}  // namespace sorvan
