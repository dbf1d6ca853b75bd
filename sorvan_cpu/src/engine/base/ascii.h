// ASCII-only text helpers for protocol text (header names, option keys,
// connection-string keys, SQL keywords and names), where case folding must
// not depend on the locale.
#pragma once

#include <string>
#include <string_view>

namespace sorvan {

// s with A-Z turned into a-z; every other byte kept as it is.
inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Whether a and b are equal with A-Z and a-z taken as the same letters; no
// other byte folds.
inline bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Whether c is an ASCII blank: space, tab, line feed, carriage return,
// vertical tab or form feed.
inline constexpr bool ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// s without the ASCII blanks at either end.
inline std::string_view ascii_trim(std::string_view s) {
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace sorvan
