#include "engine/formats/csv/chunks.h"

#include <emmintrin.h>

#include <algorithm>

#include "engine/formats/csv/scanner.h"

namespace sorvan::csv {

uint64_t count_byte(const uint8_t* p, std::size_t n, uint8_t b) {
  uint64_t total = 0;
  const __m128i needle = _mm_set1_epi8(static_cast<char>(b));
  const __m128i zero = _mm_setzero_si128();
  std::size_t i = 0;
  while (i + 16 <= n) {
    // Byte counters overflow after 255 rounds; fold them into 64-bit sums.
    __m128i acc = _mm_setzero_si128();
    std::size_t rounds = std::min<std::size_t>((n - i) / 16, 255);
    for (std::size_t r = 0; r < rounds; ++r, i += 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      acc = _mm_sub_epi8(acc, _mm_cmpeq_epi8(v, needle));
    }
    __m128i sums = _mm_sad_epu8(acc, zero);
    total += static_cast<uint64_t>(_mm_cvtsi128_si64(sums)) +
             static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  }
  for (; i < n; ++i) total += p[i] == b;
  return total;
}

std::size_t cut_after_line_end(std::string_view text, std::size_t pos) {
  const std::size_t n = text.size();
  // A '\r' just before pos may pair with a '\n' at pos: never cut between.
  for (std::size_t i = pos; i < n; ++i) {
    const char c = text[i];
    if (c == '\n') return i + 1;
    if (c == '\r') return i + 1 < n && text[i + 1] == '\n' ? i + 2 : i + 1;
  }
  return n;
}

std::size_t cut_after_record(std::string_view text, std::size_t start, std::size_t target, uint8_t delimiter,
                             int quote, const ReadProgress* progress) {
  FieldScanner scan(text, delimiter, quote);
  std::size_t pos = start;
  std::size_t next_report = progress ? start + kProgressBytes : SIZE_MAX;
  auto ignore = [](std::size_t, const uint8_t*, std::size_t, bool) {};
  while (pos < text.size() && pos <= target) {
    pos = scan.record(pos, ignore);
    if (pos >= next_report) {
      (*progress)(pos);
      next_report = pos + kProgressBytes;
    }
  }
  return std::min(pos, text.size());
}

uint64_t line_number(std::string_view text, std::size_t pos) {
  pos = std::min(pos, text.size());
  uint64_t line = 1;
  for (std::size_t i = 0; i < pos; ++i) {
    if (text[i] == '\n') ++line;
    else if (text[i] == '\r' && !(i + 1 < text.size() && text[i + 1] == '\n')) ++line;
  }
  return line;
}

}  // namespace sorvan::csv
