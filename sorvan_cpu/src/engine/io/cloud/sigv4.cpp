/*
 * Computes an AWS Signature Version 4 for one request. The canonical request is built from the
 * method, the path, the sorted encoded query, the sorted canonical headers and the payload hash. A
 * string to sign is formed over its SHA-256, and the key is derived by chaining HMACs over date,
 * region and service. The caller supplies amz_date and the payload hash; amz_date_now produces the
 * timestamp format expected here.
 */
#include "engine/io/cloud/sigv4.h"

#include <algorithm>
#include <cctype>
#include <ctime>

#include <fmt/format.h>

#include "engine/base/ascii.h"
#include "engine/base/percent.h"
#include "engine/io/cloud/crypto.h"

namespace sorvan::cloud {
namespace {

// Leading and trailing blanks removed, inner runs of blanks as one space.
std::string canonical_value(std::string_view v) {
  std::string out;
  bool space = false;
  // Leading blanks are dropped because space is set only once out has content, and trailing blanks
  // set space with nothing after them: " a  b " gives "a b".
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string amz_date_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // The 16 characters of the timestamp plus the terminator fit in 20.
  char buf[20];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

SigV4Result sigv4_sign(const SigV4Request& r, std::string_view access_key_id, std::string_view secret_access_key) {
  SigV4Result out;
  // Query: encoded pairs sorted by name, then value.
  std::vector<std::pair<std::string, std::string>> q;
  // Names and values are encoded before sorting, so the order is that of the encoded bytes; equal
  // names are ordered by value.
  for (const auto& [k, v] : r.query)
    q.emplace_back(percent_encode(k, PercentKeep::Unreserved), percent_encode(v, PercentKeep::Unreserved));
  std::sort(q.begin(), q.end());
  std::string query;
  for (const auto& [k, v] : q) {
    if (!query.empty()) query.push_back('&');
    query += k + "=" + v;
  }
  // Headers: lower-case names, sorted; repeated names joined by ",".
  std::vector<std::pair<std::string, std::string>> h;
  h.emplace_back("host", canonical_value(r.host));
  for (const auto& [k, v] : r.headers) h.emplace_back(ascii_lower(k), canonical_value(v));
  // stable_sort keeps repeated names in their given order, so their values are joined in that
  // order.
  std::stable_sort(h.begin(), h.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string headers, signed_headers;
  for (std::size_t i = 0; i < h.size(); ++i) {
    // Two "x-amz-meta-a" headers with values 1 and 2 give the single line "x-amz-meta-a:1,2", and
    // the name appears once in signed_headers.
    if (i > 0 && h[i].first == h[i - 1].first) {
      headers.pop_back();  // the newline of the previous entry
      headers += "," + h[i].second + "\n";
      continue;
    }
    headers += h[i].first + ":" + h[i].second + "\n";
    if (!signed_headers.empty()) signed_headers.push_back(';');
    signed_headers += h[i].first;
  }
  out.signed_headers = signed_headers;
  out.canonical_request = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", r.method, r.path.empty() ? "/" : r.path, query, headers,
                                      signed_headers, r.payload_hash);
  // The first 8 characters of amz_date, its YYYYMMDD day, begin the credential scope.
  const std::string day = r.amz_date.substr(0, 8);
  const std::string scope = fmt::format("{}/{}/{}/aws4_request", day, r.region, r.service);
  out.string_to_sign =
      fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", r.amz_date, scope, sha256_hex(out.canonical_request));
  // The key chain starts from "AWS4" plus the secret; the secret copy and the final derived key
  // are wiped once used.
  std::string secret = "AWS4" + std::string(secret_access_key);
  std::string k = hmac_sha256(secret, day);
  wipe(secret);
  k = hmac_sha256(k, r.region);
  k = hmac_sha256(k, r.service);
  k = hmac_sha256(k, "aws4_request");
  out.signature = to_hex(hmac_sha256(k, out.string_to_sign));
  wipe(k);
  out.authorization = fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}", access_key_id,
                                  scope, signed_headers, out.signature);
  return out;
}

}  // namespace sorvan::cloud
