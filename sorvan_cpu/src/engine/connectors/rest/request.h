// The bytes of the one GET request a REST read sends.
#pragma once

#include <string>

#include "engine/connectors/rest/options.h"
#include "engine/connectors/rest/url.h"

namespace sorvan::rest {

// "GET {target} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n
// Accept: application/json,text/csv\r\n", one "{name}: {value}\r\n" line per
// extra header (an Accept header given there replaces the default one), then
// "\r\n". The headers were checked by parse_rest_options.
std::string build_request(const RestUrl& url, const RestOptions& options);

}  // namespace sorvan::rest
