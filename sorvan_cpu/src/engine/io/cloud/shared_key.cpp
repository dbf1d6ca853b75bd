/*
 * Builds the SharedKey string to sign from a request's verb, a fixed list of standard headers,
 * every x-ms- header and the canonical resource, then signs it with HMAC-SHA256 into an
 * Authorization value. Header names are lower-cased into two sorted maps, so the input's order and
 * case do not matter, and a repeated name keeps its last value. rfc1123_now gives the GMT date
 * that goes with such requests.
 */
#include "engine/io/cloud/shared_key.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>

#include <fmt/format.h>

#include "engine/base/ascii.h"
#include "engine/io/cloud/crypto.h"

namespace sorvan::cloud {
namespace {

// A value made only of blanks becomes empty; inner blanks are kept as they are.
std::string trim_blanks(std::string_view s) {
  std::size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

std::string shared_key_string_to_sign(const SharedKeyRequest& r, std::string_view account) {
  std::map<std::string, std::string> std_headers;
  std::map<std::string, std::string> ms_headers;
  for (const auto& [k, v] : r.headers) {
    std::string name = ascii_lower(k);
    if (name.rfind("x-ms-", 0) == 0) ms_headers[name] = trim_blanks(v);
    else std_headers[name] = trim_blanks(v);
  }
  auto h = [&](const char* name) -> std::string {
    auto it = std_headers.find(name);
    return it == std_headers.end() ? std::string() : it->second;
  };
  std::string length = h("content-length");
  // A length of "0" signs as an empty line, so a zero-length body signs the same with or without
  // the header.
  if (length == "0") length.clear();
  std::string out = r.method + "\n";
  out += h("content-encoding") + "\n" + h("content-language") + "\n" + length + "\n" + h("content-md5") + "\n" +
         h("content-type") + "\n" + h("date") + "\n" + h("if-modified-since") + "\n" + h("if-match") + "\n" +
         h("if-none-match") + "\n" + h("if-unmodified-since") + "\n" + h("range") + "\n";
  // std::map yields the x-ms- headers in name order, one "name:value" line each.
  for (const auto& [k, v] : ms_headers) out += k + ":" + v + "\n";
  // An empty path is signed as "/" after the account name.
  out += "/" + std::string(account) + (r.path.empty() ? "/" : r.path);
  std::map<std::string, std::vector<std::string>> q;
  // Query names are lower-cased and grouped, and each group's values are sorted and joined by
  // commas: "comp=list" and "COMP=block" give "comp:block,list".
  for (const auto& [k, v] : r.query) q[ascii_lower(k)].push_back(v);
  for (auto& [k, values] : q) {
    std::sort(values.begin(), values.end());
    out += "\n" + k + ":";
    for (std::size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + values[i];
  }
  return out;
}

std::string shared_key_authorization(const SharedKeyRequest& r, std::string_view account, std::string_view key) {
  const std::string sig = base64_encode(hmac_sha256(key, shared_key_string_to_sign(r, account)));
  return fmt::format("SharedKey {}:{}", account, sig);
}

std::string rfc1123_now() {
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  // Names come from the tables rather than strftime, so the day and month names do not depend on
  // the locale.
  gmtime_r(&t, &tm);
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace sorvan::cloud
