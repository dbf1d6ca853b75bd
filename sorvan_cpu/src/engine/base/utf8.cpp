/*
 * Builds the string forms of the UTF-8 helpers. The lossy repair appends the runs that
 * utf8_lossy_runs emits. utf8_error scans with utf8_sequence for the first bad subpart and
 * describes it. printable_text escapes control bytes for the console.
 */
#include "engine/base/utf8.h"

#include <fmt/format.h>

namespace sorvan {

void append_utf8_lossy(std::string& out, std::string_view sv) {
  utf8_lossy_runs(sv, [&](const char* p, std::size_t n) { out.append(p, n); });
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  // Valid input comes out byte for byte unchanged, so the input size is the first reserve.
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
    // For "\xE2\x82" (n = 2), the check stops at k = 2 with bad = 2; i + bad reaches n, so the
    // sequence is incomplete. For "\xE2\x41", bad = 1 and it is invalid. A byte that cannot lead,
    // such as a lone 0x80 at the end, is never reported as incomplete.
    if (lead_ok && i + bad >= n) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", bad, i);
  }
  return {};
}

std::string printable_text(std::string_view s, bool keep_newlines) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // C0 bytes other than tab, and other than newline when it is kept, plus DEL, become \xHH; ESC
    // gives "\x1b".
    if ((c < 0x20 && c != '\t' && !(c == '\n' && keep_newlines)) || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      const auto d = static_cast<unsigned char>(s[++i]);
      out += "\\u00";
      out += kHex[d >> 4];
      out += kHex[d & 15];
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace sorvan
