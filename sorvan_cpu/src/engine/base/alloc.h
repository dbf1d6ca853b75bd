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

inline void* sv_malloc(std::size_t n) {
#if defined(SORVAN_NO_MIMALLOC)
  void* p = std::malloc(n ? n : 1);
#else
  void* p = mi_malloc(n ? n : 1);
#endif
  if (!p) throw std::bad_alloc();  // allocation failure ends the process at the C boundary
  return p;
}

inline void* sv_realloc(void* p, std::size_t n) {
#if defined(SORVAN_NO_MIMALLOC)
  void* q = std::realloc(p, n ? n : 1);
#else
  void* q = mi_realloc(p, n ? n : 1);
#endif
  if (!q) throw std::bad_alloc();
  return q;
}

inline void sv_free(void* p) {
#if defined(SORVAN_NO_MIMALLOC)
  std::free(p);
#else
  mi_free(p);
#endif
}

// Sets up the library's allocator once, at load time (the only load-time work
// besides the addon's registries): large buffers come in 2 MiB OS pages where
// the system offers them, which keeps multi-gigabyte column buffers from
// being page-fault bound.
bool sv_allocator_setup();

// Give a class its storage from the library's allocator.
#define SV_ALLOCATED_BY_LIBRARY                                          \
  static void* operator new(std::size_t n) { return ::sorvan::sv_malloc(n); } \
  static void operator delete(void* p) noexcept { ::sorvan::sv_free(p); }

}  // namespace sorvan
