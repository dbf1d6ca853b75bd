// UTF-8 checks and the lossy repair used wherever text leaves the engine:
// every maximal invalid subpart becomes one U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace sorvan {

// Length (1..4) of the valid UTF-8 sequence at s[i] (i < n), or 0 with `bad`
// set to the length of the maximal invalid subpart to replace.
inline std::size_t utf8_sequence(const unsigned char* s, std::size_t n, std::size_t i, std::size_t& bad) {
  const unsigned char c = s[i];
  std::size_t width;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) width = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    width = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    width = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k < width; ++k) {
    const unsigned char b = i + k < n ? s[i + k] : 0;
    const bool ok = i + k < n && (k == 1 ? (b >= lo && b <= hi) : (b & 0xC0) == 0x80);
    if (!ok) {
      bad = k;
      return 0;
    }
  }
  return width;
}

// True when the n bytes at p are valid UTF-8 (ASCII runs checked 8 at a time).
inline bool utf8_valid(const uint8_t* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    if (n - i >= 8) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if ((w & 0x8080808080808080ULL) == 0) { i += 8; continue; }
    }
    std::size_t bad;
    const std::size_t k = utf8_sequence(p, n, i, bad);
    if (k == 0) return false;
    i += k;
  }
  return true;
}

// Hands the repaired text of `sv` to emit(const char* p, std::size_t n) as a
// series of runs: valid bytes unchanged, U+FFFD for each invalid subpart.
template <class Emit>
void utf8_lossy_runs(std::string_view sv, Emit&& emit) {
  const auto* s = reinterpret_cast<const unsigned char*>(sv.data());
  const std::size_t n = sv.size();
  std::size_t i = 0, run = 0;
  while (i < n) {
    if (n - i >= 8) {
      uint64_t w;
      std::memcpy(&w, s + i, 8);
      if ((w & 0x8080808080808080ULL) == 0) { i += 8; continue; }
    }
    if (s[i] < 0x80) { ++i; continue; }
    std::size_t bad = 0;
    const std::size_t w = utf8_sequence(s, n, i, bad);
    if (w) { i += w; continue; }
    if (i > run) emit(sv.data() + run, i - run);
    emit("\xEF\xBF\xBD", 3);
    i += bad;
    run = i;
  }
  if (n > run) emit(sv.data() + run, n - run);
}

// The repaired text as a new string, or appended to out.
std::string utf8_lossy(std::string_view s);
void append_utf8_lossy(std::string& out, std::string_view s);

// The first UTF-8 fault of a byte range ("invalid utf-8 sequence of {} bytes
// from index {}", "incomplete utf-8 byte sequence from index {}"), empty when
// the bytes are valid.
std::string utf8_error(std::string_view bytes);

// Text made safe to print on a terminal: control characters (C0, DEL and the
// C1 range U+0080..U+009F, whose CSI and ESC would start terminal commands)
// become visible escapes ("\x1b", "\u009b"); a tab stays, and a newline stays
// only when `keep_newlines`. Everything else, invalid UTF-8 included, is kept.
// Messages may carry a peer's or a file's text, so every console line goes
// through this.
std::string printable_text(std::string_view s, bool keep_newlines);

}  // namespace sorvan
