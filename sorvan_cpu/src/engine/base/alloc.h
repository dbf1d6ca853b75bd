// The library's allocator. Column buffers and every string handed to a host
// come from mimalloc through these three calls; the process's malloc is left
// alone. Sanitizer builds route them to the C library so that AddressSanitizer
// sees every buffer.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

#if !defined(SORVAN_NO_MIMALLOC)
#include <mimalloc.h>
#endif

namespace sorvan {

// Blocks of at least this many bytes go through the large-block cache
// (block_cache.h): a freed one is kept for a short while and handed to the
// next request of about its size, so its pages are not cleared and faulted in
// again. Smaller blocks live inside mimalloc's segments, which reuse their
// memory themselves (holding them back raised peak memory in measurements);
// larger ones are mapped from the system and unmapped on every free.
inline constexpr std::size_t kLargeBlockBytes = std::size_t{16} << 20;

// How long freed memory waits for reuse before it goes back to the system:
// a freed large block in the cache, and the freed pages inside mimalloc's
// segments alike. A program that frees a result and builds the next one
// soon after (a reload, a repeated query) takes pages that are already
// mapped instead of clearing and faulting in fresh ones.
inline constexpr unsigned kFreedMemoryKeepMs = 1000;

// The size to allocate for a work buffer of `bytes` that a call soon after
// will want again: from a quarter of kLargeBlockBytes up, at least a whole
// large block, so that it comes from (and goes back to) the large-block cache
// with its pages already mapped; pages beyond `bytes` are never touched.
constexpr std::size_t reusable_block_bytes(std::size_t bytes) {
  return bytes >= kLargeBlockBytes / 4 && bytes < kLargeBlockBytes ? kLargeBlockBytes : bytes;
}

#if !defined(SORVAN_NO_MIMALLOC)
void* sv_malloc_large(std::size_t n);
void sv_free_large(void* p, std::size_t usable);
void* sv_realloc_large(void* p, std::size_t usable, std::size_t n);
#endif

inline void* sv_malloc(std::size_t n) {
#if defined(SORVAN_NO_MIMALLOC)
  void* p = std::malloc(n ? n : 1);
#else
  void* p = n >= kLargeBlockBytes ? sv_malloc_large(n) : mi_malloc(n ? n : 1);
#endif
  if (!p) throw std::bad_alloc();  // allocation failure ends the process at the C boundary
  return p;
}

inline void* sv_realloc(void* p, std::size_t n) {
#if defined(SORVAN_NO_MIMALLOC)
  void* q = std::realloc(p, n ? n : 1);
#else
  if (!p) return sv_malloc(n);
  const std::size_t usable = mi_usable_size(p);
  void* q = usable >= kLargeBlockBytes || n >= kLargeBlockBytes ? sv_realloc_large(p, usable, n)
                                                                 : mi_realloc(p, n ? n : 1);
#endif
  if (!q) throw std::bad_alloc();
  return q;
}

inline void sv_free(void* p) {
#if defined(SORVAN_NO_MIMALLOC)
  std::free(p);
#else
  if (!p) return;
  const std::size_t usable = mi_usable_size(p);
  if (usable >= kLargeBlockBytes) sv_free_large(p, usable);
  else mi_free(p);
#endif
}

// Gives every block the large-block cache holds back to the allocator (the
// cache also lets go of a block by itself about a second after its free).
void sv_allocator_trim();

// Sets up the library's allocator once, at load time (the only load-time work
// besides the addon's registries): large buffers come in 2 MiB OS pages where
// the system offers them, which keeps multi-gigabyte column buffers from
// being page-fault bound. A MIMALLOC_LARGE_OS_PAGES set by the user wins.
// Freed pages inside mimalloc's segments are handed back to the system
// kFreedMemoryKeepMs after their free rather than mimalloc's 25 ms, unless
// the user set MIMALLOC_DECOMMIT_DELAY (or MIMALLOC_PURGE_DELAY).
// The C library's mapping and trim thresholds start at its own adaptive
// ceiling, so standard containers' work buffers reuse heap pages from call to
// call (unless the user set them through the environment).
bool sv_allocator_setup();

// Give a class its storage from the library's allocator.
#define SV_ALLOCATED_BY_LIBRARY                                          \
  static void* operator new(std::size_t n) { return ::sorvan::sv_malloc(n); } \
  static void operator delete(void* p) noexcept { ::sorvan::sv_free(p); }

}  // namespace sorvan
