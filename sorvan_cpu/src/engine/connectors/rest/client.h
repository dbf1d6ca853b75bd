// The REST reader's HTTP client: one GET over a plain TCP connection, the
// whole body read into memory.
#pragma once

#include <cstdint>
#include <string>

#include "engine/base/result.h"
#include "engine/connectors/rest/body_buffer.h"
#include "engine/connectors/rest/options.h"
#include "engine/connectors/rest/url.h"

namespace sorvan::rest {

struct HttpResponse {
  std::string status_line;
  std::string content_type;
  BodyBuffer body;  // after chunk decoding
};

// Connects (within timeout_ms), sends the request and reads the response
// through ResponseParser; the connection is closed on return. The exchange
// keeps a minimum rate: over each window of timeout_ms it moves at least
// 1 KiB (or what remains of a body of known length, when less), else it fails
// with "{stage}: receive timed out" ("HTTP write: send timed out"). A body
// above body_cap bytes is refused; a failed allocation fails the read
// ("{stage}: out of memory after {n} body bytes").
// Errors: "TCP connect to {host}:{port} failed: {}", "set_read_timeout: {}"
// (a time-out of 0), "HTTPS requires TLS support. Use an HTTP endpoint or add
// a TLS dependency." (after connecting; nothing is sent), "HTTP write: {}",
// and the parser's stage texts.
Result<HttpResponse> http_get(const RestUrl& url, const RestOptions& options, uint64_t body_cap);

}  // namespace sorvan::rest
