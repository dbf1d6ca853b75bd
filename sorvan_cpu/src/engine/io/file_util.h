// Small pieces shared by the file readers and writers: OS error texts,
// little-endian integers, and the huge-page hint for large buffers.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "engine/base/buffer.h"

namespace sorvan {

// "No such file or directory (os error 2)".
inline std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// Little-endian integers at p (the caller checks the bytes are there).
inline uint16_t load_le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t load_le32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t load_le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Appends v as `Bytes` little-endian bytes.
template <int Bytes, class T>
void put_le(ByteBuffer& b, T v) {
  uint8_t x[Bytes];
  for (int i = 0; i < Bytes; ++i) x[i] = uint8_t(static_cast<uint64_t>(v) >> (8 * i));
  b.append(x, Bytes);
}

// Asks the kernel to back a large scratch or result buffer with huge pages
// (fewer page faults on first touch). A hint only; buffers under 8 MiB and
// the unaligned ends are left alone.
inline void advise_huge_pages(void* p, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  if (!p || bytes < 4 * kHuge) return;
  const uintptr_t b = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t e = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kHuge - 1);
  if (e > b) ::madvise(reinterpret_cast<void*>(b), e - b, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

}  // namespace sorvan
