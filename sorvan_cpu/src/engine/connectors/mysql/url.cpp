#include "engine/connectors/mysql/url.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "engine/base/ascii.h"
#include "engine/base/percent.h"
#include "engine/base/utf8.h"

namespace sorvan::mysql {

namespace {

// %XX sequences decoded; the result must be UTF-8 without NUL bytes.
std::optional<std::string> decoded_text(std::string_view s) {
  auto out = percent_decode(s);
  if (!out) return std::nullopt;
  // %00 decodes to a NUL byte, which is refused, as is decoded text that is not UTF-8, such as a
  // lone %FF.
  if (out->find('\0') != std::string::npos) return std::nullopt;
  if (!utf8_valid(reinterpret_cast<const uint8_t*>(out->data()), out->size())) return std::nullopt;
  return out;
}

bool read_unsigned(std::string_view s, unsigned max, unsigned& out) {
  if (s.empty()) return false;
  unsigned v = 0;
  // from_chars takes no sign or spaces, and the end check refuses trailing text: "8080x" and "+1"
  // both fail, as does any value above max.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v > max) return false;
  out = v;
  return true;
}

// Where the scheme ends ("://" after it), or npos.
std::size_t scheme_end(std::string_view url) {
  const std::size_t p = url.find("://");
  return p;
}

}  // namespace

std::string redact_url(std::string_view url) {
  std::size_t start = scheme_end(url);
  // Without a scheme, the authority is taken to start at the beginning.
  start = start == std::string_view::npos ? 0 : start + 3;
  // The authority ends at the first '/', '?' or '#', so an '@' in a path or query is never taken
  // as the end of the user info.
  std::size_t auth_end = url.find_first_of("/?#", start);
  if (auth_end == std::string_view::npos) auth_end = url.size();
  // The last '@' of the authority is the one the parser splits at, so a password that holds '@' is
  // masked whole.
  const std::size_t at = url.rfind('@', auth_end == 0 ? 0 : auth_end - 1);
  if (at == std::string_view::npos || at < start) return std::string(url);
  // The first ':' after the scheme ends the user; if none comes before the '@', there is no
  // password and the URL is returned as is.
  const std::size_t colon = url.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  return std::string(url.substr(0, colon + 1)) + "***" + std::string(url.substr(at));
}

Result<MysqlUrl> parse_mysql_url(std::string_view url) {
  auto bad = [&](std::string_view why) {
    return make_error(ErrorKind::InvalidInput, fmt::format("MySQL URL Error: {} in '{}'", why, redact_url(url)));
  };
  if (!utf8_valid(reinterpret_cast<const uint8_t*>(url.data()), url.size())) return bad("the URL is not UTF-8");
  const std::size_t se = scheme_end(url);
  if (se == std::string_view::npos) return bad("expected mysql://");
  const std::string_view scheme = url.substr(0, se);
  if (!ascii_iequals(scheme, "mysql") && !ascii_iequals(scheme, "mariadb"))
    return bad(fmt::format("unsupported scheme '{}'", scheme));
  std::string_view rest = url.substr(se + 3);
  // The fragment is cut first, so a '#' inside a password must be percent-encoded.
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);

  std::string_view query;
  // '?' is searched before '/', so a slash inside the query never opens a path.
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view path;
  if (const std::size_t slash = rest.find('/'); slash != std::string_view::npos) {
    path = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
  }
  MysqlUrl out;
  // user[:password]@ (the last '@': a password may hold an unencoded '@').
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
    std::string_view user = userinfo, password;
    bool has_password = false;
    if (const std::size_t colon = userinfo.find(':'); colon != std::string_view::npos) {
      user = userinfo.substr(0, colon);
      password = userinfo.substr(colon + 1);
      has_password = true;
    }
    auto u = decoded_text(user);
    if (!u) return bad("invalid percent-encoding in the user");
    out.user = std::move(*u);
    // The password is assigned only when a ':' was present, so "bob:@h" gives an empty password
    // and "bob@h" leaves it untouched.
    if (has_password) {
      auto p = decoded_text(password);
      if (!p) return bad("invalid percent-encoding in the password");
      out.password = std::move(*p);
    }
  }
  // host[:port], [v6][:port]
  std::string_view host = rest, port;
  bool has_port = false;
  // A bracketed host is an IPv6 address whose colons must not be read as the port separator; the
  // brackets are dropped.
  if (!rest.empty() && rest[0] == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return bad("unterminated '[' in the host");
    host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return bad("text after the bracketed host");
      port = after.substr(1);
      has_port = true;
    }
  } else if (const std::size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    // Otherwise the last ':' splits off the port: "h:3306" gives host h and port 3306, while "h:"
    // leaves an empty port, which read_unsigned refuses.
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    has_port = true;
  }
  auto h = decoded_text(host);
  if (!h) return bad("invalid percent-encoding in the host");
  out.host = std::move(*h);
  if (has_port) {
    unsigned p = 0;
    if (!read_unsigned(port, 65535, p) || p == 0) return bad(fmt::format("invalid port '{}'", port));
    out.port = static_cast<uint16_t>(p);
  }
  // Only one path segment is allowed: "/db" names a database, and "/db/x" fails.
  if (path.find('/') != std::string_view::npos) return bad("the path names more than a database");
  auto db = decoded_text(path);
  if (!db) return bad("invalid percent-encoding in the database");
  out.database = std::move(*db);

  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // Pairs are taken one at a time at each '&', and empty ones, such as the middle of "a=1&&b=2",
    // are skipped.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    auto k = decoded_text(pair.substr(0, eq));
    // A pair without '=' gets an empty value, which the numeric and true/false options refuse.
    auto v = decoded_text(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!k || !v) return bad("invalid percent-encoding in an option");
    std::string key = ascii_lower(*k);
    // Keys are matched in lower case with '_' read as '-', so CONNECT_TIMEOUT and connect-timeout
    // are the same option.
    std::replace(key.begin(), key.end(), '_', '-');
    const std::string& val = *v;
    if (key == "socket") {
      out.socket = val;
    } else if (key == "connect-timeout" || key == "read-timeout" || key == "write-timeout") {
      unsigned secs = 0;
      // Zero is refused for these timeouts, unlike tcp-user-timeout, whose range starts at 0.
      if (!read_unsigned(val, 86400, secs) || secs == 0)
        return bad(fmt::format("option '{}' needs seconds from 1 to 86400", key));
      (key == "connect-timeout" ? out.connect_timeout : key == "read-timeout" ? out.read_timeout : out.write_timeout) =
          secs;
    } else if (key == "ssl-mode" || key == "sslmode") {
      if (ascii_iequals(val, "disabled")) out.ssl_mode = SslMode::Disabled;
      else if (ascii_iequals(val, "preferred")) out.ssl_mode = SslMode::Preferred;
      else if (ascii_iequals(val, "required")) out.ssl_mode = SslMode::Required;
      else if (ascii_iequals(val, "verify-ca") || ascii_iequals(val, "verify_ca")) out.ssl_mode = SslMode::VerifyCa;
      else if (ascii_iequals(val, "verify-identity") || ascii_iequals(val, "verify_identity")) out.ssl_mode = SslMode::VerifyIdentity;
      else return bad(fmt::format("unknown ssl-mode '{}'", val));
    } else if (key == "ssl-ca") {
      out.ssl_ca = val;
    } else if (key == "ssl-cert") {
      out.ssl_cert = val;
    } else if (key == "ssl-key") {
      out.ssl_key = val;
    } else if (key == "compress" || key == "keepalives") {
      bool& flag = key == "compress" ? out.compress : out.keepalives;
      if (ascii_iequals(val, "true") || val == "1") flag = true;
      else if (ascii_iequals(val, "false") || val == "0") flag = false;
      else return bad(fmt::format("option '{}' needs true or false, not '{}'", key, val));
    } else if (key == "keepalives-idle" || key == "keepalives-interval" || key == "keepalives-count") {
      unsigned v = 0;
      if (!read_unsigned(val, 86400, v) || v == 0) return bad(fmt::format("option '{}' needs a number from 1 to 86400", key));
      (key == "keepalives-idle" ? out.keepalives_idle
                                : key == "keepalives-interval" ? out.keepalives_interval : out.keepalives_count) = v;
    } else if (key == "max-allowed-packet") {
      unsigned bytes = 0;
      // The bounds are 1024 bytes to 1 GiB (1u << 30).
      if (!read_unsigned(val, 1u << 30, bytes) || bytes < 1024)
        return bad(fmt::format("option '{}' needs bytes from 1024 to 1073741824", key));
      out.max_allowed_packet = bytes;
    } else if (key == "tcp-user-timeout") {
      unsigned ms = 0;
      if (!read_unsigned(val, 86400000, ms))
        return bad(fmt::format("option '{}' needs milliseconds from 0 to 86400000", key));
      out.tcp_user_timeout_ms = ms;
    } else if (key == "init-command") {
      // Each init-command is appended, so several may be given, and they are kept in URL order.
      out.init_commands.push_back(val);
    } else {
      // An unknown option fails the parse rather than being ignored.
      return bad(fmt::format("unknown option '{}'", key));
    }
  }
  return out;
}

}  // namespace sorvan::mysql
