// The URL of a REST source: "http://host[:port][/path]" (or "https://", which
// the reader refuses after connecting, having no TLS), and the form of it that
// error lines show.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/base/result.h"

namespace sorvan::rest {

struct RestUrl {
  bool https = false;
  std::string host;    // without brackets for an IPv6 literal
  uint16_t port = 80;  // 80 for http, 443 for https unless given
  std::string target;  // the request target: the path with its query, "/" when empty
};

// Parses a URL. The scheme is "http://" or "https://" in lower case; the
// authority runs to the first '/', '?' or '#'; a port is decimal 0..65535 with
// an optional leading '+'. An IPv6 host is written in brackets. The fragment
// is not sent. A space or a byte above 0x7E in the target is sent
// percent-encoded; control bytes are refused, as is user information
// ("user:password@") in the authority.
// Errors: "Unsupported scheme in URL: {}", "Invalid port in URL: {}",
// "Invalid host in URL: {}", "Invalid character in URL: {}" and
// "User information in URL is not supported: {}", each showing the URL as
// redact_url gives it.
Result<RestUrl> parse_rest_url(std::string_view url);

// The URL as error lines show it: without its query, its fragment and any
// user information (tokens and passwords often live there).
std::string redact_url(std::string_view url);

// The Host header's value: the host (bracketed when IPv6) and ":port" unless
// the port is 80.
std::string host_header(const RestUrl& url);

}  // namespace sorvan::rest
