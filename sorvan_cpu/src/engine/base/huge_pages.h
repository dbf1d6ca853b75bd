// The huge-page hint for large scratch and result buffers, written once.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace sorvan {

// Asks the kernel to back a large buffer with huge pages (fewer page faults
// on first touch). A hint only; buffers under 8 MiB and the unaligned ends
// are left alone.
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

// Asks for huge pages across a whole mapping (a hint), so that it stays one
// region the kernel can enlarge in place (advising only its aligned middle
// would split it in three).
inline void advise_huge_pages_whole(void* p, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  (void)::madvise(p, bytes, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

}  // namespace sorvan
