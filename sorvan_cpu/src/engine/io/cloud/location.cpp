/*
 * Turns object URLs into a Location and the options JSON into Options. parse_url picks the scheme
 * by an exact prefix, takes the bucket up to the first slash, and normalises the rest with
 * object_path; file URLs become absolute paths. parse_options reads each known key only when its
 * JSON type matches and otherwise keeps the default.
 */
#include "engine/io/cloud/location.h"

#include <fmt/format.h>

namespace sorvan::cloud {
namespace {

// The key's segments without empty ones, joined by "/".
std::string object_path(std::string_view key) {
  std::string out;
  std::size_t i = 0;
  // i runs up to key.size() inclusive, so a last segment with no trailing slash is still taken:
  // "a//b/" gives "a/b", and an empty key gives an empty path.
  while (i <= key.size()) {
    std::size_t j = key.find('/', i);
    if (j == std::string_view::npos) j = key.size();
    if (j > i) {
      if (!out.empty()) out.push_back('/');
      out.append(key.substr(i, j - i));
    }
    i = j + 1;
  }
  return out;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// An unsigned integer literal (no sign, fraction or exponent) that fits 64 bits.
std::optional<uint64_t> whole_number(const json::Value* v) {
  // The digit scan rejects any sign, point or exponent even when the parser flagged the value as
  // an integer. fits_i64 and then fits_u64 pick the stored field, and a value past 64 bits fails
  // both.
  if (!v || !v->is_number() || !v->is_integer) return std::nullopt;
  if (v->text.empty() || v->text[0] == '-') return std::nullopt;
  for (char c : v->text)
    if (c < '0' || c > '9') return std::nullopt;
  if (v->fits_i64) return static_cast<uint64_t>(v->int_value);
  if (v->fits_u64) return v->uint_value;
  return std::nullopt;
}

std::optional<std::string> string_key(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.get(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->text;
}

}  // namespace

Result<Location> parse_url(std::string_view url) {
  Location loc;
  std::string_view rest;
  if (starts_with(url, "file://")) {
    rest = url.substr(7);
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    loc.scheme = Scheme::File;
    loc.path = "/" + object_path(rest);
    return loc;
  }
  if (starts_with(url, "s3://")) loc.scheme = Scheme::S3;
  else if (starts_with(url, "gs://")) loc.scheme = Scheme::Gcs;
  else if (starts_with(url, "az://")) loc.scheme = Scheme::Azure;
  else
    return make_error(ErrorKind::InvalidInput,
                      fmt::format("Unsupported cloud URL scheme: '{}'. Supported: s3://, gs://, az://, file://",
                                  url_for_message(url)));
  // Each of the three cloud prefixes is 5 bytes long.
  rest = url.substr(5);
  std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) {
    loc.bucket = std::string(rest);
  } else {
    loc.bucket = std::string(rest.substr(0, slash));
    loc.path = object_path(rest.substr(slash + 1));
  }
  return loc;
}

std::string url_for_message(std::string_view url) {
  std::size_t q = url.find('?');
  if (q == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, q)) + "?<redacted>";
}

Result<Options> parse_options(std::string_view text) {
  Options o;
  std::size_t b = text.find_first_not_of(" \t\r\n");
  // Blank text returns the defaults without calling the parser.
  if (b == std::string_view::npos) return o;
  auto parsed = json::parse(text);
  if (!parsed) return make_error(ErrorKind::InvalidInput, "invalid options JSON: " + parsed.error());
  const json::Value& v = *parsed;
  // A valid JSON array, string or number leaves every option at its default.
  if (!v.is_object()) return o;
  if (auto n = whole_number(v.get("max_retries"))) o.max_retries = *n;
  if (auto n = whole_number(v.get("retry_timeout_secs"))) o.retry_timeout_secs = *n;
  if (auto n = whole_number(v.get("low_speed_window_secs"))) o.low_speed_window_secs = *n;
  if (auto n = whole_number(v.get("max_object_bytes"))) o.max_object_bytes = *n;
  o.access_key_id = string_key(v, "access_key_id");
  o.secret_access_key = string_key(v, "secret_access_key");
  o.region = string_key(v, "region");
  o.endpoint = string_key(v, "endpoint");
  // allow_http turns on only for a literal true; false, or any other type, leaves it off.
  if (const json::Value* h = v.get("allow_http"); h && h->is_bool() && h->boolean) o.allow_http = true;
  o.service_account_key_path = string_key(v, "service_account_key_path");
  o.service_account_key = string_key(v, "service_account_key");
  o.account_name = string_key(v, "account_name");
  o.access_key = string_key(v, "access_key");
  return o;
}

}  // namespace sorvan::cloud
