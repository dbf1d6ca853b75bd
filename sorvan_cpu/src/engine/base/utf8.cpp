#include "engine/base/utf8.h"

#include <fmt/format.h>

namespace sorvan {

void append_utf8_lossy(std::string& out, std::string_view sv) {
  utf8_lossy_runs(sv, [&](const char* p, std::size_t n) { out.append(p, n); });
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  append_utf8_lossy(out, s);
  return out;
}

std::string utf8_error(std::string_view v) {
  const auto* s = reinterpret_cast<const unsigned char*>(v.data());
  const std::size_t n = v.size();
  std::size_t i = 0;
  while (i < n) {
    if (s[i] < 0x80) { ++i; continue; }
    std::size_t bad = 0;
    const std::size_t w = utf8_sequence(s, n, i, bad);
    if (w) { i += w; continue; }
    // The subpart stopped at byte `bad` of the sequence: past the end of the
    // input it is incomplete, otherwise that byte does not belong.
    const bool lead_ok = s[i] >= 0xC2 && s[i] <= 0xF4;
    if (lead_ok && i + bad >= n) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", bad, i);
  }
  return {};
}

}  // namespace sorvan
