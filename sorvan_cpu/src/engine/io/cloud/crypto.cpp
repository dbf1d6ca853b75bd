/*
 * Wraps OpenSSL for SHA-256, HMAC-SHA256, hex, standard and url-safe base64, and overwrites secret
 * strings in place. Sha256 holds a digest context from construction until destruction, and hex()
 * finalises it. The base64 decoder restores missing padding and checks the alphabet before handing
 * the text to OpenSSL. It then trims the zero bytes that OpenSSL produces for the padding.
 */
#include "engine/io/cloud/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace sorvan::cloud {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr); }
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
// Zero-length updates are skipped.
void Sha256::update(const void* data, std::size_t n) {
  if (n) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, n);
}
// Finalises the context, so the object accepts no further updates.
std::string Sha256::hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &len);
  return to_hex(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::string sha256_hex(std::string_view data) {
  Sha256 h;
  h.update(data.data(), data.size());
  return h.hex();
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &len);
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string to_hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // High nibble first: byte 0xA5 gives "a5".
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  // Four characters per started group of three bytes: 5 bytes give 8 characters.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string base64url_encode(std::string_view bytes) {
  std::string s = base64_encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return s;
}

Result<std::string> base64_decode(std::string_view text) {
  std::string in(text);
  // Length mod 4 of 2 gets "==" and 3 gets "=": "QQ" becomes "QQ==". A remainder of 1 stays
  // invalid.
  if (in.size() % 4 == 2) in += "==";
  else if (in.size() % 4 == 3) in += "=";
  if (in.size() % 4 != 0) return make_error(ErrorKind::InvalidInput, "not base64 text");
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
              (c == '=' && i + 2 >= in.size());
    if (!ok) return make_error(ErrorKind::InvalidInput, "not base64 text");
  }
  // Rejects a '=' in the second-last position followed by a data character.
  if (in.size() >= 2 && in[in.size() - 2] == '=' && in.back() != '=')
    return make_error(ErrorKind::InvalidInput, "not base64 text");
  std::string out(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return make_error(ErrorKind::InvalidInput, "not base64 text");
  std::size_t pad = 0;
  if (!in.empty() && in.back() == '=') ++pad;
  if (in.size() >= 2 && in[in.size() - 2] == '=') ++pad;
  // OpenSSL counts padding as zero bytes in its output, so these are removed: "QQ==" decodes to 3
  // bytes, less 2, leaving 1.
  out.resize(static_cast<std::size_t>(n) - pad);
  wipe(in);
  return out;
}

void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

}  // namespace sorvan::cloud
