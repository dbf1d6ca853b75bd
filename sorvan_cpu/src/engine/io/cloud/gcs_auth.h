// Google service-account credentials: the key file's fields, the RS256-signed
// JWT assertion, and the OAuth2 token it is exchanged for at the key's
// token_uri (grant type jwt-bearer).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/base/result.h"
#include "engine/io/cloud/http.h"

namespace sorvan::cloud {

struct ServiceAccountKey {
  std::string client_email;
  std::string private_key;  // PEM
  std::string private_key_id;
  std::string token_uri = "https://oauth2.googleapis.com/token";
  ~ServiceAccountKey();
};

// The key file's JSON text: an object with string client_email and
// private_key (token_uri and private_key_id optional). Errors never quote
// the text.
Result<ServiceAccountKey> parse_service_account_key(std::string_view json_text);

inline constexpr std::string_view kStorageScope = "https://www.googleapis.com/auth/devstorage.read_write";

// header.claims.signature, base64url, signed with the key's RSA private key;
// iat = now, exp = now + 3600.
Result<std::string> make_jwt_assertion(const ServiceAccountKey& key, std::string_view scope, int64_t now);

// access_token of a token endpoint's JSON answer.
Result<std::string> parse_token_reply(std::string_view body);

// Exchanges a fresh assertion for an access token at key.token_uri, within
// the policy's time-out (and its shared deadline); an answer of more than
// 64 KiB is refused ("token request: the answer exceeds 65536 bytes").
Result<std::string> fetch_access_token(const ServiceAccountKey& key, const RetryPolicy& policy,
                                       const std::string& ca_file);

}  // namespace sorvan::cloud
