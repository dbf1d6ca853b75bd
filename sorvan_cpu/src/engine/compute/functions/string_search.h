// Substring search over a run of bytes: needles of up to 32 bytes by
// comparing their first and last byte sixteen positions at a time (only the
// candidates that match both are compared in full), longer needles through
// memmem (linear in the worst case).
#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sorvan {

namespace search_detail {
// The needle's bytes between its first and its last.
inline bool middle_equal(const char* at, const char* needle, std::size_t m) {
  for (std::size_t k = 1; k + 1 < m; ++k)
    if (at[k] != needle[k]) return false;
  return true;
}
}  // namespace search_detail

// Calls fn(pos) for the occurrences of needle (m >= 1 bytes) in [p, p + n)
// from left to right; fn returns the position from which the next
// occurrence may start (above pos: pos + m for non-overlapping hits, pos + 1
// to take overlapping ones, or further on to skip ahead).
template <class Fn>
inline void for_each_match(const char* p, std::size_t n, const char* needle, std::size_t m, Fn&& fn) {
  if (m == 0 || m > n) return;
  std::size_t next = 0;
  if (m > 32) {
    while (next + m <= n) {
      const void* hit = memmem(p + next, n - next, needle, m);
      if (!hit) return;
      next = fn(static_cast<std::size_t>(static_cast<const char*>(hit) - p));
    }
    return;
  }
  const std::size_t last = n - m;  // last position a hit may start at
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i first_b = _mm_set1_epi8(needle[0]);
  const __m128i last_b = _mm_set1_epi8(needle[m - 1]);
  while (i + 16 <= last + 1) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i z = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + m - 1));
    unsigned mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first_b), _mm_cmpeq_epi8(z, last_b))));
    while (mask) {
      const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
      mask &= mask - 1;
      if (at < next || !search_detail::middle_equal(p + at, needle, m)) continue;
      next = fn(at);
      if (next >= i + 16) break;
    }
    i = std::max(i + 16, next);
  }
#endif
  for (i = std::max(i, next); i <= last;) {
    if (p[i] == needle[0] && p[i + m - 1] == needle[m - 1] && search_detail::middle_equal(p + i, needle, m)) {
      i = fn(i);
    } else {
      ++i;
    }
  }
}

// First occurrence of needle (m >= 1 bytes) in [p, p + n), or nullptr.
inline const char* find_bytes(const char* p, std::size_t n, const char* needle, std::size_t m) {
  if (m == 0) return p;
  if (m == 1) return static_cast<const char*>(std::memchr(p, needle[0], n));
  const char* found = nullptr;
  for_each_match(p, n, needle, m, [&](std::size_t at) {
    found = p + at;
    return n;  // no further
  });
  return found;
}

}  // namespace sorvan
