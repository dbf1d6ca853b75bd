// ASCII-only text helpers for protocol text (header names, option keys,
// connection-string keys), where case folding must not depend on the locale.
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

}  // namespace sorvan
