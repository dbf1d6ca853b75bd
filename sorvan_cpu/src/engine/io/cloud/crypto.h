// Hashes, MACs and encodings used by the request signers (OpenSSL).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/base/result.h"

namespace sorvan::cloud {

// Incremental SHA-256; hex() ends it and gives the lower-case hex digest.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t n);
  std::string hex();

 private:
  void* ctx_;
};

std::string sha256_hex(std::string_view data);
// Raw 32-byte HMAC-SHA256 of `data` under `key`.
std::string hmac_sha256(std::string_view key, std::string_view data);
std::string to_hex(std::string_view bytes);
std::string base64_encode(std::string_view bytes);
// Standard alphabet with padding; url-safe alphabet without padding.
std::string base64url_encode(std::string_view bytes);
// Standard base64 (padding optional, no whitespace); InvalidInput otherwise.
Result<std::string> base64_decode(std::string_view text);

// Overwrites a string holding a secret before it is released.
void wipe(std::string& s);

}  // namespace sorvan::cloud
