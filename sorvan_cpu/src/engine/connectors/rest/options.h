// The option object of a REST read: time-out, body cap, extra request headers
// and the body format, read from JSON text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/result.h"

namespace sorvan::rest {

enum class RestFormat : uint8_t { Json, Ndjson, Csv };

// "Json", "Ndjson", "Csv".
const char* format_name(RestFormat f);

inline constexpr int kDefaultTimeoutMs = 10000;
inline constexpr uint64_t kDefaultMaxBodyBytes = uint64_t{1} << 30;

struct RestOptions {
  // The connect time-out, and the window of the transfer's minimum rate: over
  // any window of this length the exchange must move 1 KiB (or what remains
  // of a body of known length, when less), else it fails as a time-out.
  int timeout_ms = kDefaultTimeoutMs;
  // The most body bytes the reader holds; a longer body fails the read.
  uint64_t max_body_bytes = kDefaultMaxBodyBytes;
  // Extra request headers in the order of their first appearance; a name given
  // twice keeps its last value.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<RestFormat> format;  // forced body format; detected when absent
};

// Reads the option text. Blank text or "{}" gives the defaults; other text
// must be JSON ("rest_reader: invalid config JSON: {}"); a value that is not
// an object also gives the defaults. Keys other than timeout_ms,
// max_body_bytes, headers and format are ignored. timeout_ms: a non-negative
// integer (capped at 2^31-1), else the default. max_body_bytes: a
// non-negative integer (capped at 2^64-1), else the default. headers: an object; members with string values become
// request headers. format: a string; "csv" -> Csv, "ndjson" / "jsonl" ->
// Ndjson, anything else -> Json, compared without regard to case.
//
// Headers are checked so that none can break the request: a name that is not
// an HTTP token, a value holding CR, LF or NUL, or a name the reader writes
// itself (Host, Connection, Content-Length, Transfer-Encoding) is refused. An
// Accept header replaces the reader's own.
Result<RestOptions> parse_rest_options(std::string_view text);

// The format that applies when the options force none: from the content type
// ("ndjson" / "jsonl" -> Ndjson, "csv" -> Csv), else from the end of the
// request target's path, before any query (".ndjson" / ".jsonl" -> Ndjson,
// ".csv" -> Csv), else Json.
RestFormat detect_format(std::string_view content_type, std::string_view target);

}  // namespace sorvan::rest
