// Percent-encoding of URL parts (%XX with upper-case hex digits) and its
// decoding. Which bytes stay as they are depends on the part being written,
// so it is the caller's choice.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sorvan {

enum class PercentKeep : uint8_t {
  // A-Z a-z 0-9 - _ . ~ (RFC 3986's unreserved characters): a query name or
  // value, a form field, one path segment; SigV4's canonical encoding.
  Unreserved,
  // The same and '/': an object key written as a path of segments.
  UnreservedAndSlash,
  // Every printable ASCII byte but the space (0x21..0x7E): a URL as its
  // user wrote it, whose own escapes and delimiters are left alone.
  UrlText,
};

// s with every byte that `keep` does not keep written as %XX.
std::string percent_encode(std::string_view s, PercentKeep keep);

// s with every %XX (either letter case) turned into its byte and every other
// byte kept; nullopt when a '%' is not followed by two hex digits.
std::optional<std::string> percent_decode(std::string_view s);

}  // namespace sorvan
