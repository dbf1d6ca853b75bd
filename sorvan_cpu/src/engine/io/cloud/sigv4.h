// AWS Signature Version 4 (header form) for S3 requests.
//
// The caller gives the request exactly as it will be sent (encoded path,
// query pairs, the headers to sign) and the hex SHA-256 of the payload; the
// signer returns the Authorization header value. Every header listed in
// `headers` and Host are signed; headers the transport adds on its own
// (Accept, Content-Length, ...) are not, which the service accepts.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorvan::cloud {

struct SigV4Request {
  std::string method;          // "GET", "PUT"
  std::string host;            // the Host header value: host or host:port
  std::string path;            // encoded path as sent, starting with "/"
  std::vector<std::pair<std::string, std::string>> query;    // decoded name/value pairs
  std::vector<std::pair<std::string, std::string>> headers;  // name/value, any case; Host is added
  std::string payload_hash;    // lower-case hex SHA-256 of the body, or UNSIGNED-PAYLOAD
  std::string amz_date;        // YYYYMMDDTHHMMSSZ
  std::string region;
  std::string service = "s3";
};

struct SigV4Result {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signed_headers;
  std::string signature;
  std::string authorization;
};

SigV4Result sigv4_sign(const SigV4Request& request, std::string_view access_key_id, std::string_view secret_access_key);

// The current UTC time as YYYYMMDDTHHMMSSZ.
std::string amz_date_now();

}  // namespace sorvan::cloud
