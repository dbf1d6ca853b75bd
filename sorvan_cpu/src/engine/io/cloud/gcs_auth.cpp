/*
 * Turns a service-account key file into an OAuth2 access token. The key's JSON fields are parsed,
 * and a JWT is built and RS256-signed with the RSA key. The JWT is POSTed as a form to token_uri,
 * and the reply's access_token is checked before it is returned. Secret-bearing strings are wiped
 * after use: the parsed JSON copy of the private key, the form, the assertion and the reply body.
 * The key struct's destructor wipes its own private_key.
 */
#include "engine/io/cloud/gcs_auth.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <ctime>
#include <memory>

#include <fmt/format.h>

#include "engine/base/json.h"
#include "engine/base/percent.h"
#include "engine/io/cloud/crypto.h"

namespace sorvan::cloud {

ServiceAccountKey::~ServiceAccountKey() { wipe(private_key); }

Result<ServiceAccountKey> parse_service_account_key(std::string_view json_text) {
  auto v = json::parse(json_text);
  if (!v) return make_error(ErrorKind::InvalidInput, "service-account key is not valid JSON");
  if (!v->is_object()) return make_error(ErrorKind::InvalidInput, "service-account key is not a JSON object");
  ServiceAccountKey key;
  // An absent optional field keeps its default, so token_uri stays the built-in one. A present
  // field that is not a string is an error even when optional.
  auto take = [&](const char* name, std::string& out, bool required) -> Status {
    const json::Value* f = v->get(name);
    if (f && f->is_string()) {
      out = f->text;
      return ok_status();
    }
    if (!required && !f) return ok_status();
    return make_error(ErrorKind::InvalidInput, fmt::format("service-account key lacks the text field '{}'", name));
  };
  SV_TRY(take("client_email", key.client_email, true));
  SV_TRY(take("private_key", key.private_key, true));
  SV_TRY(take("private_key_id", key.private_key_id, false));
  SV_TRY(take("token_uri", key.token_uri, false));
  // keys and items are parallel arrays. The JSON tree's own copy of the private key is wiped
  // before the tree is released.
  for (std::size_t i = 0; i < v->keys.size(); ++i)
    if (v->keys[i] == "private_key") wipe(v->items[i].text);
  return key;
}

Result<std::string> make_jwt_assertion(const ServiceAccountKey& key, std::string_view scope, int64_t now) {
  // The BIO reads the PEM text directly from the key's buffer.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(key.private_key.data(), static_cast<int>(key.private_key.size())),
                                                BIO_free);
  if (!bio) return make_error(ErrorKind::Internal, "BIO_new_mem_buf failed");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr),
                                                           EVP_PKEY_free);
  if (!pkey) return make_error(ErrorKind::InvalidInput, "service-account private_key is not a PEM private key");
  // RS256 needs an RSA key, so any other key type is refused.
  if (EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_RSA)
    return make_error(ErrorKind::InvalidInput, "service-account private_key is not an RSA key");

  // Without a key id the header is {"alg":"RS256","typ":"JWT"}. write_string appends the quoted,
  // escaped value.
  std::string header = "{\"alg\":\"RS256\",\"typ\":\"JWT\"";
  if (!key.private_key_id.empty()) {
    header += ",\"kid\":";
    json::write_string(header, key.private_key_id);
  }
  header += "}";
  std::string claims = "{\"iss\":";
  json::write_string(claims, key.client_email);
  claims += ",\"scope\":";
  json::write_string(claims, scope);
  claims += ",\"aud\":";
  json::write_string(claims, key.token_uri);
  // In fmt, "}}" is a literal brace, so this closes the object. now = 1000 gives
  // "iat":1000,"exp":4600}.
  claims += fmt::format(",\"iat\":{},\"exp\":{}}}", now, now + 3600);
  std::string signing_input = base64url_encode(header) + "." + base64url_encode(claims);

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t sig_len = 0;
  // The first EVP_DigestSign call, with a null output, only reports the largest signature size.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &sig_len, reinterpret_cast<const unsigned char*>(signing_input.data()),
                     signing_input.size()) != 1)
    return make_error(ErrorKind::Internal, "RS256 signing failed");
  std::string sig(sig_len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &sig_len,
                     reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size()) != 1)
    return make_error(ErrorKind::Internal, "RS256 signing failed");
  // The second call stores the actual length, which can be smaller.
  sig.resize(sig_len);
  return signing_input + "." + base64url_encode(sig);
}

Result<std::string> parse_token_reply(std::string_view body) {
  auto v = json::parse(body);
  if (!v || !v->is_object()) return make_error(ErrorKind::Corrupt, "token endpoint answered with no JSON object");
  const json::Value* t = v->get("access_token");
  if (!t || !t->is_string() || t->text.empty())
    return make_error(ErrorKind::Corrupt, "token endpoint answer lacks access_token");
  // Only printable ASCII without spaces (0x21 to 0x7e) is accepted.
  for (unsigned char c : t->text)
    if (c < 0x21 || c > 0x7e) return make_error(ErrorKind::Corrupt, "token endpoint answer holds an unusable access_token");
  return t->text;
}

Result<std::string> fetch_access_token(const ServiceAccountKey& key, const RetryPolicy& policy,
                                       const std::string& ca_file) {
  // The assertion is built fresh for each request from the current wall-clock seconds.
  SV_ASSIGN(std::string assertion, make_jwt_assertion(key, kStorageScope, static_cast<int64_t>(std::time(nullptr))));
  std::string form = "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=" +
                     percent_encode(assertion, PercentKeep::Unreserved);
  HttpRequest req;
  req.method = "POST";
  req.url = key.token_uri;
  req.headers = {"Content-Type: application/x-www-form-urlencoded", "Accept: application/json"};
  req.body = reinterpret_cast<const uint8_t*>(form.data());
  req.body_size = form.size();
  req.send_body = true;
  req.ca_file = ca_file;
  auto r = http_exchange(req, policy);
  // Wiped whatever the exchange returned.
  wipe(form);
  wipe(assertion);
  if (!r) return make_error(r.error_kind(), "token request: " + r.error());
  // A status outside 2xx becomes InvalidInput carrying the status text; the body is wiped first.
  if (r->status < 200 || r->status >= 300) {
    std::string text = "token request: " + http_status_text(*r);
    wipe(r->body);
    return make_error(ErrorKind::InvalidInput, text);
  }
  // A truncated body is refused rather than parsed.
  if (r->body_cut) {
    wipe(r->body);
    return make_error(ErrorKind::Corrupt, fmt::format("token request: the answer exceeds {} bytes", kAnswerBodyCap));
  }
  auto token = parse_token_reply(r->body);
  wipe(r->body);
  return token;
}

}  // namespace sorvan::cloud
