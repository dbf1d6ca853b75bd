// ASCII-only text helpers for protocol text (header names, option keys,
// connection-string keys, SQL keywords and names), where case folding must
// not depend on the locale.
#pragma once

#include <string>
#include <string_view>

namespace sorvan {

// c with A-Z turned into a-z (or a-z into A-Z); every other byte kept.
inline constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
inline constexpr char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// s with A-Z turned into a-z; every other byte kept as it is.
inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Whether a and b are equal with A-Z and a-z taken as the same letters; no
// other byte folds.
inline bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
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
