// The SigV4 signer against AWS's published example requests and against the
// independent aws4 package (sigv4_aws4_cases.json, made by make_sigv4_cases.mjs).
#include <gtest/gtest.h>

#include <string>

#include "engine/base/json.h"
#include "engine/io/cloud/crypto.h"
#include "engine/io/cloud/sigv4.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::cloud;

namespace {

constexpr const char* kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kS3DocKey = "AKIAIOSFODNN7EXAMPLE";
constexpr const char* kS3DocSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

struct Published {
  const char* what;
  SigV4Request request;
  const char* key;
  const char* secret;
  const char* signed_headers;
  const char* signature;
};

}  // namespace

// The examples of the S3 "Signature Calculations for the Authorization
// Header" page and the get-vanilla case of the SigV4 test suite.
TEST(SigV4, MatchesAwsPublishedExamples) {
  const std::string put_hash = sha256_hex("Welcome to Amazon S3.");
  EXPECT_EQ(put_hash, "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
  const Published cases[] = {
      {"S3 GET object with a range",
       {"GET", "examplebucket.s3.amazonaws.com", "/test.txt", {},
        {{"Range", "bytes=0-9"}, {"x-amz-content-sha256", kEmpty}, {"x-amz-date", "20130524T000000Z"}}, kEmpty,
        "20130524T000000Z", "us-east-1", "s3"},
       kS3DocKey, kS3DocSecret, "host;range;x-amz-content-sha256;x-amz-date",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"S3 PUT object",
       {"PUT", "examplebucket.s3.amazonaws.com", "/test%24file.text", {},
        {{"Date", "Fri, 24 May 2013 00:00:00 GMT"}, {"x-amz-date", "20130524T000000Z"},
         {"x-amz-storage-class", "REDUCED_REDUNDANCY"}, {"x-amz-content-sha256", put_hash}},
        put_hash, "20130524T000000Z", "us-east-1", "s3"},
       kS3DocKey, kS3DocSecret, "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"S3 GET bucket lifecycle (a query name without value)",
       {"GET", "examplebucket.s3.amazonaws.com", "/", {{"lifecycle", ""}},
        {{"x-amz-content-sha256", kEmpty}, {"x-amz-date", "20130524T000000Z"}}, kEmpty, "20130524T000000Z",
        "us-east-1", "s3"},
       kS3DocKey, kS3DocSecret, "host;x-amz-content-sha256;x-amz-date",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"S3 list objects (query sorted by name)",
       {"GET", "examplebucket.s3.amazonaws.com", "/", {{"prefix", "J"}, {"max-keys", "2"}},
        {{"x-amz-content-sha256", kEmpty}, {"x-amz-date", "20130524T000000Z"}}, kEmpty, "20130524T000000Z",
        "us-east-1", "s3"},
       kS3DocKey, kS3DocSecret, "host;x-amz-content-sha256;x-amz-date",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
      {"test suite get-vanilla",
       {"GET", "example.amazonaws.com", "/", {}, {{"X-Amz-Date", "20150830T123600Z"}}, kEmpty, "20150830T123600Z",
        "us-east-1", "service"},
       "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "host;x-amz-date",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
  };
  for (const Published& c : cases) {
    SigV4Result r = sigv4_sign(c.request, c.key, c.secret);
    EXPECT_EQ(r.signed_headers, c.signed_headers) << c.what;
    EXPECT_EQ(r.signature, c.signature) << c.what << "\n" << r.canonical_request << "\n---\n" << r.string_to_sign;
  }
}

TEST(SigV4, MatchesTheAws4PackageOnATableOfRequests) {
  const std::string text =
      sorvan::test::read_file(SORVAN_SOURCE_DIR "/tests/engine/io/cloud/sigv4_aws4_cases.json");
  auto cases = json::parse(text);
  ASSERT_TRUE(cases.ok()) << cases.error();
  ASSERT_TRUE(cases->is_array());
  ASSERT_FALSE(cases->items.empty());
  auto str = [](const json::Value& v, const char* k) { return v.get(k)->text; };
  for (const json::Value& c : cases->items) {
    SigV4Request r;
    r.method = str(c, "method");
    r.host = str(c, "host");
    r.path = str(c, "path");
    for (const json::Value& q : c.get("query")->items) r.query.emplace_back(q.items[0].text, q.items[1].text);
    r.payload_hash = str(c, "payload_hash");
    r.amz_date = str(c, "amz_date");
    r.region = str(c, "region");
    r.service = str(c, "service");
    r.headers = {{"X-Amz-Date", r.amz_date}, {"X-Amz-Content-Sha256", r.payload_hash}};
    if (!str(c, "session_token").empty()) r.headers.emplace_back("X-Amz-Security-Token", str(c, "session_token"));
    SigV4Result got = sigv4_sign(r, str(c, "access_key_id"), str(c, "secret_access_key"));
    EXPECT_EQ(got.authorization, str(c, "authorization")) << str(c, "name") << "\n" << got.canonical_request;
  }
}

TEST(SigV4, HeaderValuesAreTrimmedAndRepeatedNamesJoined) {
  SigV4Request r{"GET", "h", "/", {}, {{"X-A", "  one   two "}, {"x-a", "three"}}, kEmpty, "20260101T000000Z",
                 "us-east-1", "s3"};
  SigV4Result got = sigv4_sign(r, "k", "s");
  EXPECT_NE(got.canonical_request.find("\nx-a:one two,three\n"), std::string::npos) << got.canonical_request;
  EXPECT_EQ(got.signed_headers, "host;x-a");
}
