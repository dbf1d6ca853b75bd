/*
 * Writes the bytes of one GET request: request line, Host, Connection: close, an Accept line
 * unless the caller gives one, the extra headers in order, then a blank line.
 */
#include "engine/connectors/rest/request.h"

#include <algorithm>

#include "engine/base/ascii.h"

namespace sorvan::rest {

namespace {

bool is_accept(const std::string& name) { return ascii_iequals(name, "accept"); }

}  // namespace

std::string build_request(const RestUrl& url, const RestOptions& options) {
  std::string r;
  r.reserve(128 + url.target.size());
  r += "GET ";
  r += url.target;
  r += " HTTP/1.1\r\nHost: ";
  r += host_header(url);
  r += "\r\nConnection: close\r\n";
  // The match ignores case, so a caller's "accept: text/csv" replaces the default line.
  const bool own_accept = std::any_of(options.headers.begin(), options.headers.end(),
                                      [](const auto& h) { return is_accept(h.first); });
  if (!own_accept) r += "Accept: application/json,text/csv\r\n";
  for (const auto& [name, value] : options.headers) {
    r += name;
    r += ": ";
    r += value;
    r += "\r\n";
  }
  // The blank line ends the head; a GET sends no body.
  r += "\r\n";
  return r;
}

}  // namespace sorvan::rest
