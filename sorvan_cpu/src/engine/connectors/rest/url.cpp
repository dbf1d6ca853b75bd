/*
 * Splits an http or https URL into a scheme flag, host, port and request target, and makes the
 * printable form of a URL that every error message uses. parse_rest_url checks the scheme first,
 * then control bytes, then splits off the authority. It refuses user information, strips the
 * brackets of an IPv6 host, reads the port digit by digit, and percent-encodes the target once the
 * fragment is dropped. host_header rebuilds the Host value from a parsed RestUrl.
 */
#include "engine/connectors/rest/url.h"

#include <fmt/format.h>

#include "engine/base/percent.h"

namespace sorvan::rest {

namespace {

constexpr std::string_view kHttp = "http://";
constexpr std::string_view kHttps = "https://";

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

}  // namespace

std::string redact_url(std::string_view url) {
  std::size_t cut = url.find_first_of("?#");
  if (cut != std::string_view::npos) url = url.substr(0, cut);
  const std::size_t scheme = url.find("://");
  const std::size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t auth_end = std::min(url.size(), url.find('/', from));
  const std::size_t at = url.substr(0, auth_end).rfind('@');
  std::string out;
  // With a scheme, an '@' that comes before "://" is not user information and is left in place.
  if (at != std::string_view::npos && at >= from) {
    out.append(url.substr(0, from));
    out.append(url.substr(at + 1));
  } else {
    out.append(url);
  }
  // Control bytes would break the line they are printed in.
  for (char& c : out)
    if (is_control(static_cast<unsigned char>(c))) c = '?';
  return out;
}

Result<RestUrl> parse_rest_url(std::string_view url) {
  RestUrl out;
  std::string_view rest;
  if (url.starts_with(kHttp)) {
    rest = url.substr(kHttp.size());
  } else if (url.starts_with(kHttps)) {
    out.https = true;
    out.port = 443;
    rest = url.substr(kHttps.size());
  } else {
    return make_error(ErrorKind::InvalidInput, fmt::format("Unsupported scheme in URL: {}", redact_url(url)));
  }
  // The whole URL is scanned, so a control byte in the query or fragment is refused too.
  for (unsigned char c : url)
    if (is_control(c))
      return make_error(ErrorKind::InvalidInput, fmt::format("Invalid character in URL: {}", redact_url(url)));

  const std::size_t auth_end = std::min(rest.size(), rest.find_first_of("/?#"));
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view target = rest.substr(auth_end);
  if (authority.find('@') != std::string_view::npos)
    return make_error(ErrorKind::InvalidInput,
                      fmt::format("User information in URL is not supported: {}", redact_url(url)));

  std::string_view host = authority, port_text;
  bool has_port = false;
  if (authority.starts_with("[")) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos)
      return make_error(ErrorKind::InvalidInput, fmt::format("Invalid host in URL: {}", redact_url(url)));
    // For "[]", close is 1, so the host comes out empty and is refused below.
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':')
        return make_error(ErrorKind::InvalidInput, fmt::format("Invalid host in URL: {}", redact_url(url)));
      has_port = true;
      port_text = after.substr(1);
    }
  } else if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    has_port = true;
    port_text = authority.substr(colon + 1);
  }
  // Catches a stray bracket in an unbracketed host such as "h]".
  if (host.empty() || host.find_first_of(" []") != std::string_view::npos)
    return make_error(ErrorKind::InvalidInput, fmt::format("Invalid host in URL: {}", redact_url(url)));
  if (has_port) {
    std::string_view digits = port_text;
    if (digits.starts_with("+")) digits.remove_prefix(1);
    uint32_t v = 0;
    // At most five digits keeps v under 100000, so it cannot overflow before the 65535 check. A
    // lone "+" leaves no digits and fails.
    bool ok = !digits.empty() && digits.size() <= 5;
    for (char c : digits) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    if (!ok || v > 65535)
      return make_error(ErrorKind::InvalidInput, fmt::format("Invalid port in URL: {}", redact_url(url)));
    out.port = static_cast<uint16_t>(v);
  }
  out.host = std::string(host);

  const std::size_t hash = target.find('#');
  if (hash != std::string_view::npos) target = target.substr(0, hash);
  if (target.empty() || target[0] != '/') out.target = "/";  // "http://h?q" asks for "/?q"
  out.target += percent_encode(target, PercentKeep::UrlText);
  return out;
}

std::string host_header(const RestUrl& url) {
  // A host parsed here has a colon only if it was a bracketed IPv6 literal, since an unbracketed
  // host is split at its first colon.
  std::string h = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  // Only port 80 is left out, so an https URL on 443 still shows ":443".
  if (url.port != 80) h += ":" + std::to_string(url.port);
  return h;
}

}  // namespace sorvan::rest
