// Azure Storage SharedKey signing (Blob service, versions 2015-02-21 and
// later): the string to sign is built from the verb, the standard headers,
// the x-ms-* headers and the canonical resource, and signed with HMAC-SHA256
// under the base64-decoded account key.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorvan::cloud {

struct SharedKeyRequest {
  std::string method;
  std::string path;  // encoded URL path as sent, starting with "/"
  std::vector<std::pair<std::string, std::string>> query;    // decoded name/value pairs
  std::vector<std::pair<std::string, std::string>> headers;  // every header sent, any case
};

// The string to sign for `account`.
std::string shared_key_string_to_sign(const SharedKeyRequest& r, std::string_view account);
// "SharedKey {account}:{signature}"; `key` is the decoded account key.
std::string shared_key_authorization(const SharedKeyRequest& r, std::string_view account, std::string_view key);

// RFC 1123 date of now, as x-ms-date wants it: "Sun, 13 Dec 2026 23:00:00 GMT".
std::string rfc1123_now();

}  // namespace sorvan::cloud
