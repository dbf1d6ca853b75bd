#pragma once
// Double-quoting of text, the way CSV fields and SQL identifiers both want it.
#include <cstddef>
#include <string>
#include <string_view>

namespace sorvan {

// Appends the text between double quotes, inner double quotes doubled
// (a"b -> "a""b"); the bytes are not checked.
inline void append_double_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t from = 0;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '"') {
      out.append(text.substr(from, i + 1 - from));
      out.push_back('"');
      from = i + 1;
    }
  out.append(text.substr(from));
  out.push_back('"');
}

}  // namespace sorvan
