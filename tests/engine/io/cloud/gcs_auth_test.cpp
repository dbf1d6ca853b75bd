// Google service-account keys: key-file reading, the RS256 assertion (checked
// with the public half of a key made here) and token replies.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>

#include "engine/base/json.h"
#include "engine/io/cloud/crypto.h"
#include "engine/io/cloud/gcs_auth.h"

using namespace sorvan;
using namespace sorvan::cloud;

namespace {

// Maps the URL-safe alphabet back to '+' and '/' before decoding with the standard base64 decoder.
// A failed decode fails the test and returns an empty string.
std::string b64url_decode(std::string s) {
  for (char& c : s) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  auto r = base64_decode(s);
  EXPECT_TRUE(r.ok()) << s;
  return r.ok() ? *r : std::string();
}

// Each instance makes a fresh 2048-bit RSA key, so pair and other in a test never share a key.
struct KeyPair {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{EVP_RSA_gen(2048), EVP_PKEY_free};
  // Writes the private key as unencrypted PEM into a memory BIO and copies the bytes out.
  std::string private_pem() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
  }
  // Checks an RSA SHA-256 signature over input using the public half of this key.
  bool verifies(const std::string& input, const std::string& sig) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get());
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                            reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  }
};

}  // namespace

TEST(GcsAuth, AssertionIsRs256OverHeaderAndClaims) {
  KeyPair pair, other;
  std::string text = "{\"type\":\"service_account\",\"client_email\":\"svc@p.iam.gserviceaccount.com\","
                     "\"private_key_id\":\"kid-1\",\"token_uri\":\"http://127.0.0.1:1/token\",\"private_key\":";
  // write_string escapes the PEM, including its newlines, into a JSON string value.
  json::write_string(text, pair.private_pem());
  text += "}";
  auto key = parse_service_account_key(text);
  ASSERT_TRUE(key.ok()) << key.error();
  auto jwt = make_jwt_assertion(*key, kStorageScope, 1700000000);
  ASSERT_TRUE(jwt.ok()) << jwt.error();
  // A JWT has three dot-separated parts. The signature covers everything before the last dot.
  const std::size_t d1 = jwt->find('.'), d2 = jwt->rfind('.');
  ASSERT_NE(d1, d2);
  // None of these characters may appear, so all three parts use unpadded base64url.
  EXPECT_EQ(jwt->find_first_of("+/="), std::string::npos);
  auto header = json::parse(b64url_decode(jwt->substr(0, d1)));
  auto claims = json::parse(b64url_decode(jwt->substr(d1 + 1, d2 - d1 - 1)));
  ASSERT_TRUE(header.ok() && claims.ok());
  EXPECT_EQ(header->get("alg")->text, "RS256");
  EXPECT_EQ(header->get("kid")->text, "kid-1");
  EXPECT_EQ(claims->get("iss")->text, "svc@p.iam.gserviceaccount.com");
  EXPECT_EQ(claims->get("aud")->text, "http://127.0.0.1:1/token");
  EXPECT_EQ(claims->get("scope")->text, kStorageScope);
  EXPECT_EQ(claims->get("iat")->int_value, 1700000000);
  // exp is iat plus one hour: 1700000000 + 3600 = 1700003600.
  EXPECT_EQ(claims->get("exp")->int_value, 1700003600);
  const std::string sig = b64url_decode(jwt->substr(d2 + 1));
  // The signature must verify with the key's own public half, and must fail with an unrelated key.
  EXPECT_TRUE(pair.verifies(jwt->substr(0, d2), sig));
  EXPECT_FALSE(other.verifies(jwt->substr(0, d2), sig));
}

// Each text in the table must fail with exactly the message given.
TEST(GcsAuth, KeyFilesThatCannotServe) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"not json", "service-account key is not valid JSON"},
      {"[]", "service-account key is not a JSON object"},
      {"{\"private_key\":\"x\"}", "service-account key lacks the text field 'client_email'"},
      {"{\"client_email\":\"e\",\"private_key\":5}", "service-account key lacks the text field 'private_key'"},
      {"{\"client_email\":\"e\",\"private_key\":\"k\",\"token_uri\":null}",
       "service-account key lacks the text field 'token_uri'"},
  };
  for (const Case& c : cases) {
    auto k = parse_service_account_key(c.text);
    ASSERT_FALSE(k.ok()) << c.text;
    EXPECT_EQ(k.error(), c.error);
  }
  // A key that is not PEM fails at signing without quoting it.
  auto k = parse_service_account_key("{\"client_email\":\"e\",\"private_key\":\"SECRET-NOT-PEM\"}");
  ASSERT_TRUE(k.ok());
  // A key with no token_uri gets Google's token endpoint, whereas an explicit null token_uri fails
  // in the table above.
  EXPECT_EQ(k->token_uri, "https://oauth2.googleapis.com/token");
  auto jwt = make_jwt_assertion(*k, kStorageScope, 0);
  ASSERT_FALSE(jwt.ok());
  // The error from signing must not contain any of the private key text.
  EXPECT_EQ(jwt.error().find("SECRET"), std::string::npos);
}

// Only access_token is read from the reply. It must be a non-empty string with no space, carriage
// return or line feed in it.
TEST(GcsAuth, TokenReplies) {
  auto ok = parse_token_reply(R"({"access_token":"ya29.abc","expires_in":3599,"token_type":"Bearer"})");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, "ya29.abc");
  for (const char* bad : {"", "[]", "{}", R"({"access_token":""})", R"({"access_token":5})",
                          "{\"access_token\":\"a\\r\\nX-Evil: 1\"}", R"({"access_token":"a b"})"})
    EXPECT_FALSE(parse_token_reply(bad).ok()) << bad;
}
