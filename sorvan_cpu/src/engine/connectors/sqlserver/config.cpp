/*
 * Turns an ADO-style connection string into a SqlServerConfig. The text is first split into a map
 * from normalized keys to trimmed values. A lookup helper then takes the first present key from
 * each list of synonyms, and the fields are filled from those values. Defaults stay wherever a key
 * is absent or its value is unreadable. Only a missing server or a bad comma port is an error.
 */
#include "engine/connectors/sqlserver/config.h"

#include <unicode/ustring.h>

#include <map>
#include <vector>

#include <fmt/format.h>

#include "engine/base/ascii.h"
#include "engine/base/number_text.h"

namespace sorvan::mssql {

namespace {

// Full Unicode lower-casing (ASCII without a round trip through UTF-16).
std::string lower(std::string_view s) {
  bool ascii = true;
  for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return ascii_lower(s);
  UErrorCode status = U_ZERO_ERROR;
  // Each input byte yields at most one UTF-16 unit, so s.size() + 1 units hold the conversion;
  // invalid UTF-8 becomes U+FFFD.
  std::vector<UChar> wide(s.size() + 1);
  int32_t wlen = 0;
  u_strFromUTF8WithSub(wide.data(), static_cast<int32_t>(wide.size()), &wlen, s.data(), static_cast<int32_t>(s.size()),
                       0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return std::string(s);
  // Lower-casing can lengthen the text, so three units are allowed per input unit; on any failure
  // the input is returned unchanged.
  std::vector<UChar> low(static_cast<std::size_t>(wlen) * 3 + 1);
  status = U_ZERO_ERROR;
  const int32_t llen =
      u_strToLower(low.data(), static_cast<int32_t>(low.size()), wide.data(), wlen, "", &status);
  if (U_FAILURE(status)) return std::string(s);
  // Each UTF-16 unit becomes at most three UTF-8 bytes.
  std::string out(static_cast<std::size_t>(llen) * 3 + 1, '\0');
  int32_t olen = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &olen, low.data(), llen, &status);
  if (U_FAILURE(status)) return std::string(s);
  out.resize(static_cast<std::size_t>(olen));
  return out;
}

// "+"? digits, at most 65535.
std::optional<uint16_t> read_port(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // Stopping as soon as the value passes 65535 keeps v from overflowing on long digit strings; 0
    // is accepted.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

// A whole number of seconds; nullopt for anything else.
std::optional<uint32_t> read_seconds(std::string_view s) {
  // At most nine digits keep the value below 10^9, well inside uint32_t; a sign is not accepted.
  if (s.empty() || s.size() > 9) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  return v;
}

}  // namespace

Result<SqlServerConfig> parse_sqlserver_connection_string(std::string_view text) {
  std::map<std::string, std::string, std::less<>> pairs;
  std::size_t pos = 0;
  // The <= lets a final piece without a trailing semicolon be read; an empty text yields one empty
  // piece and no pairs.
  while (pos <= text.size()) {
    std::size_t semi = text.find(';', pos);
    if (semi == std::string_view::npos) semi = text.size();
    const std::string_view piece = trim_unicode(text.substr(pos, semi - pos));
    pos = semi + 1;
    if (piece.empty()) continue;
    // The value is split at the first '=', so a value may contain '=' but never ';'; a later
    // duplicate of a key replaces the earlier one.
    const std::size_t eq = piece.find('=');
    // Pieces without '=' are ignored without an error.
    if (eq == std::string_view::npos) continue;
    std::string key = lower(trim_unicode(piece.substr(0, eq)));
    // Removing spaces from keys makes "Initial Catalog" and "User ID" match initialcatalog and
    // userid.
    std::erase(key, ' ');
    pairs[std::move(key)] = std::string(trim_unicode(piece.substr(eq + 1)));
  }
  // Keys are tried in list order, so Server wins over Data Source when both are given.
  auto first = [&](std::initializer_list<std::string_view> keys) -> const std::string* {
    for (std::string_view k : keys) {
      auto it = pairs.find(k);
      if (it != pairs.end()) return &it->second;
    }
    return nullptr;
  };

  SqlServerConfig cfg;
  const std::string* server = first({"server", "datasource"});
  if (!server) return make_error(ErrorKind::InvalidInput, "MSSQL Config Error: Missing 'Server' in connection string");
  const std::string_view s = *server;
  // The comma form is strict: "db,1434" sets port 1434, and "db,x" is an error.
  if (const std::size_t comma = s.find(','); comma != std::string_view::npos) {
    auto port = read_port(trim_unicode(s.substr(comma + 1)));
    if (!port) return make_error(ErrorKind::InvalidInput, fmt::format("MSSQL Config Error: Invalid port in Server='{}'", s));
    cfg.host = std::string(trim_unicode(s.substr(0, comma)));
    cfg.port = *port;
  } else if (const std::size_t colon = s.find(':'); colon != std::string_view::npos) {
    // The colon form is lenient: when the text after the first colon is not a port, the whole
    // value is the host, so "::1" stays a host.
    if (auto port = read_port(trim_unicode(s.substr(colon + 1)))) {
      cfg.host = std::string(trim_unicode(s.substr(0, colon)));
      cfg.port = *port;
    } else {
      cfg.host = std::string(s);
    }
  } else {
    cfg.host = std::string(s);
  }
  if (const std::string* db = first({"database", "initialcatalog"})) cfg.database = *db;
  const std::string* user = first({"userid", "uid", "user"});
  const std::string* password = first({"password", "pwd"});
  // A login is set only when both the user and the password are present.
  if (user && password) cfg.login = std::make_pair(*user, *password);
  if (const std::string* t = first({"trustservercertificate"}))
    cfg.trust_server_certificate = *t == "1" || ascii_iequals(*t, "true");
  if (const std::string* e = first({"encrypt"}))
    if (*e == "0" || ascii_iequals(*e, "no") || ascii_iequals(*e, "false")) cfg.encryption = Encryption::NotSupported;
  if (const std::string* t = first({"connecttimeout", "connectiontimeout", "timeout"}))
    if (auto v = read_seconds(*t)) cfg.connect_timeout_s = *v;
  if (const std::string* t = first({"commandtimeout"}))
    if (auto v = read_seconds(*t)) cfg.command_timeout_s = *v;
  return cfg;
}

}  // namespace sorvan::mssql
