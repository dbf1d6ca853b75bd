/*
 * Encodes bytes as %XX under a keep rule chosen per call, and decodes %XX back into bytes. kept()
 * is the only place where the three PercentKeep modes differ; decoding takes no mode.
 */
#include "engine/base/percent.h"

namespace sorvan {

namespace {

// UrlText keeps 0x21..0x7E, so the space, control bytes and every byte from 0x80 up are still
// escaped. The other two modes keep only the unreserved set, plus '/' for UnreservedAndSlash.
bool kept(unsigned char c, PercentKeep keep) {
  if (keep == PercentKeep::UrlText) return c > 0x20 && c < 0x7F;
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~' || (keep == PercentKeep::UnreservedAndSlash && c == '/');
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_encode(std::string_view s, PercentKeep keep) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (kept(c, keep)) {
      out.push_back(static_cast<char>(c));
    } else {
      // The high nibble comes first, then the low one. For example, byte 0xE9 gives hex[14] and
      // hex[9], which is "%E9".
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Only '%' is special here, so a '+' stays a '+' and is not read as a space.
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // A '%' needs two more bytes. For "%4" at i = 0, i + 2 is 2, which is not below the size 2, so
    // the whole text is refused.
    if (i + 2 >= s.size() || hex_value(s[i + 1]) < 0 || hex_value(s[i + 2]) < 0) return std::nullopt;
    out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
    i += 2;
  }
  return out;
}

}  // namespace sorvan
