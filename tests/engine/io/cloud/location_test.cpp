// Object URLs, the options object, endpoints and the AWS credentials file.
#include <gtest/gtest.h>

#include <optional>

#include "engine/io/cloud/http.h"
#include "engine/io/cloud/location.h"
#include "engine/io/cloud/store.h"

using namespace sorvan;
using namespace sorvan::cloud;

TEST(CloudUrl, SchemesBucketsAndObjectPaths) {
  struct Case {
    const char* url;
    Scheme scheme;
    const char* bucket;
    const char* path;
  } cases[] = {
      {"s3://b/k", Scheme::S3, "b", "k"},
      {"s3://b/dir/sub/k.csv", Scheme::S3, "b", "dir/sub/k.csv"},
      {"s3://b/a//b/", Scheme::S3, "b", "a/b"},
      {"s3://b", Scheme::S3, "b", ""},
      {"s3://", Scheme::S3, "", ""},
      {"gs://bucket/x y", Scheme::Gcs, "bucket", "x y"},
      {"az://cont//k", Scheme::Azure, "cont", "k"},
      {"file:///tmp/t.csv", Scheme::File, "", "/tmp/t.csv"},
      {"file://tmp/t.csv", Scheme::File, "", "/tmp/t.csv"},
      {"file:////tmp//a/", Scheme::File, "", "/tmp/a"},
      {"file://", Scheme::File, "", "/"},
  };
  for (const Case& c : cases) {
    auto loc = parse_url(c.url);
    ASSERT_TRUE(loc.ok()) << c.url << ": " << loc.error();
    EXPECT_EQ(loc->scheme, c.scheme) << c.url;
    EXPECT_EQ(loc->bucket, c.bucket) << c.url;
    EXPECT_EQ(loc->path, c.path) << c.url;
  }
}

TEST(CloudUrl, OtherSchemesAreRefusedQuotingTheWholeUrl) {
  for (const char* url : {"S3://b/k", "s3:/b/k", "http://x/y", "", "gs:", "abfs://c/k", "/tmp/t.csv"}) {
    auto loc = parse_url(url);
    ASSERT_FALSE(loc.ok()) << url;
    EXPECT_EQ(loc.error(), std::string("Unsupported cloud URL scheme: '") + url +
                               "'. Supported: s3://, gs://, az://, file://");
  }
  // A query (possibly a signature) is never echoed.
  auto loc = parse_url("https://acct.blob.core.windows.net/c/k?sv=2021&sig=SECRET");
  ASSERT_FALSE(loc.ok());
  EXPECT_EQ(loc.error().find("SECRET"), std::string::npos) << loc.error();
}

// Defaults are 10 retries and 180 s. A numeric key counts only as a JSON unsigned integer that
// fits in 64 bits. Otherwise the default stays and parsing still succeeds: -1, 2.0, 2e0, "3" and
// 2^64 all leave 10.
TEST(CloudOptions, KeysCountOnlyWithTheirJsonType) {
  struct Case {
    const char* text;
    uint64_t retries, timeout;
    bool allow_http;
  } cases[] = {
      {"", 10, 180, false},
      {"   ", 10, 180, false},
      {"{}", 10, 180, false},
      {"[1,2]", 10, 180, false},
      {"\"text\"", 10, 180, false},
      {"{\"max_retries\": 3, \"retry_timeout_secs\": 0}", 3, 0, false},
      {"{\"max_retries\": -1}", 10, 180, false},
      {"{\"max_retries\": 2.0}", 10, 180, false},
      {"{\"max_retries\": 2e0}", 10, 180, false},
      {"{\"max_retries\": \"3\"}", 10, 180, false},
      {"{\"max_retries\": 18446744073709551615}", UINT64_MAX, 180, false},
      {"{\"max_retries\": 18446744073709551616}", 10, 180, false},
      {"{\"allow_http\": true}", 10, 180, true},
      {"{\"allow_http\": \"true\"}", 10, 180, false},
      {"{\"allow_http\": false}", 10, 180, false},
  };
  for (const Case& c : cases) {
    auto o = parse_options(c.text);
    ASSERT_TRUE(o.ok()) << c.text << ": " << o.error();
    EXPECT_EQ(o->max_retries, c.retries) << c.text;
    EXPECT_EQ(o->retry_timeout_secs, c.timeout) << c.text;
    EXPECT_EQ(o->allow_http, c.allow_http) << c.text;
  }
  // A key of the wrong type, such as secret_access_key given as 7, is dropped silently rather than
  // failing the parse.
  auto o = parse_options(R"({"access_key_id":"AK","secret_access_key":7,"region":"eu-west-1","endpoint":"http://e",
                             "account_name":"acct","access_key":"a2V5","service_account_key_path":"/k.json"})");
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->access_key_id.value_or(""), "AK");
  EXPECT_FALSE(o->secret_access_key.has_value());
  EXPECT_EQ(o->region.value_or(""), "eu-west-1");
  EXPECT_EQ(o->endpoint.value_or(""), "http://e");
  EXPECT_EQ(o->account_name.value_or(""), "acct");
  EXPECT_EQ(o->access_key.value_or(""), "a2V5");
  EXPECT_EQ(o->service_account_key_path.value_or(""), "/k.json");
  EXPECT_FALSE(o->service_account_key.has_value());
}

// The low-speed window defaults to 30 s. The object cap stays absent unless given as an unsigned
// integer, so -1 and 1e6 leave it unset.
TEST(CloudOptions, TransferBoundsTakeUnsignedIntegers) {
  struct Case {
    const char* text;
    uint64_t window;
    std::optional<uint64_t> cap;  // absent: the memory profile's budget applies
  } cases[] = {
      {"{}", 30, std::nullopt},
      {R"({"low_speed_window_secs": 1, "max_object_bytes": 1048576})", 1, 1048576},
      {R"({"low_speed_window_secs": 0, "max_object_bytes": 0})", 0, 0},
      {R"({"max_object_bytes": 18446744073709551615})", 30, UINT64_MAX},
      {R"({"low_speed_window_secs": -1, "max_object_bytes": -1})", 30, std::nullopt},
      {R"({"low_speed_window_secs": "5", "max_object_bytes": 1e6})", 30, std::nullopt},
  };
  for (const Case& c : cases) {
    auto o = parse_options(c.text);
    ASSERT_TRUE(o.ok()) << c.text;
    EXPECT_EQ(o->low_speed_window_secs, c.window) << c.text;
    EXPECT_EQ(o->max_object_bytes, c.cap) << c.text;
  }
}

// Text that is not a single valid JSON value, including two values in a row, fails with the
// "invalid options JSON: " prefix.
TEST(CloudOptions, TextThatIsNotJsonIsAnError) {
  for (const char* text : {"{not json", "{\"a\":1", "nul", "{} {}"}) {
    auto o = parse_options(text);
    ASSERT_FALSE(o.ok()) << text;
    EXPECT_EQ(o.error().rfind("invalid options JSON: ", 0), 0u) << o.error();
  }
}

// A trailing slash on the base path is dropped, and the port stays part of the authority.
TEST(CloudEndpoint, SchemesHostsAndPlainHttp) {
  auto e = parse_endpoint("https://s3.example.com:9000/base/", false, "endpoint");
  ASSERT_TRUE(e.ok()) << e.error();
  EXPECT_EQ(e->scheme, "https");
  EXPECT_EQ(e->authority, "s3.example.com:9000");
  EXPECT_EQ(e->base_path, "/base");
  // Plain http passes only when the second argument allows it, and the refusal names allow_http.
  EXPECT_TRUE(parse_endpoint("http://127.0.0.1:1", true, "endpoint").ok());
  auto refused = parse_endpoint("http://127.0.0.1:1", false, "endpoint");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("allow_http"), std::string::npos);
  // These are refused even with http allowed: other schemes, a missing scheme, no host, user info,
  // a query and a space.
  for (const char* bad : {"ftp://h", "127.0.0.1:9000", "http://", "http://user:pw@h/", "https://h?x=1", "http:// h"})
    EXPECT_FALSE(parse_endpoint(bad, true, "endpoint").ok()) << bad;
}

// A profile header may be "[name]" or "[profile name]". Lines starting with # or ; are skipped,
// and spaces around = and values are trimmed.
TEST(CloudCredentialsFile, ProfilesAndComments) {
  const char* text =
      "# comment\n[default]\naws_access_key_id = AK1\naws_secret_access_key=SK1\n\n"
      "[profile other]\n; note\naws_access_key_id= AK2 \naws_secret_access_key = SK2\naws_session_token=T2\n"
      "region = eu-central-1\n[broken\naws_access_key_id = AK3\n";
  AwsProfileKeys d = parse_aws_credentials(text, "default");
  EXPECT_EQ(d.access_key_id.value_or(""), "AK1");
  EXPECT_EQ(d.secret_access_key.value_or(""), "SK1");
  EXPECT_FALSE(d.session_token.has_value());
  AwsProfileKeys o = parse_aws_credentials(text, "other");
  EXPECT_EQ(o.access_key_id.value_or(""), "AK2");
  EXPECT_EQ(o.session_token.value_or(""), "T2");
  EXPECT_EQ(o.region.value_or(""), "eu-central-1");
  // An unknown profile yields keys with no values rather than an error.
  EXPECT_FALSE(parse_aws_credentials(text, "missing").access_key_id.has_value());
}

TEST(CloudRetry, BackoffDoublesFrom100msUpTo15s) {
  RetryPolicy p;
  // The delay is 100 ms times 2^i, capped at 15000. i = 8 would give 25600, so it is clamped.
  const long want[] = {100, 200, 400, 800, 1600, 3200, 6400, 12800, 15000, 15000};
  for (uint64_t i = 0; i < std::size(want); ++i) EXPECT_EQ(backoff_delay(p, i).count(), want[i]) << i;
  // A very large attempt number still gives the cap rather than an overflowed small delay.
  EXPECT_EQ(backoff_delay(p, 1000).count(), 15000);
}

TEST(CloudHttp, StatusTextKeepsTheServiceReasonOnly) {
  HttpResponse s3{403, "<?xml version=\"1.0\"?><Error><Code>SignatureDoesNotMatch</Code><Message>The signature is "
                       "wrong</Message><StringToSign>AWS4-HMAC-SHA256 secret</StringToSign></Error>"};
  // For S3 XML, only Code and Message are kept. StringToSign and any other elements are left out.
  EXPECT_EQ(http_status_text(s3), "HTTP 403 Forbidden: SignatureDoesNotMatch: The signature is wrong");
  HttpResponse gcs{404, R"({"error":{"code":404,"message":"No such object: b/k"}})"};
  EXPECT_EQ(http_status_text(gcs), "HTTP 404 Not Found: No such object: b/k");
  HttpResponse token{400, R"({"error":"invalid_grant","error_description":"Invalid JWT Signature."})"};
  EXPECT_EQ(http_status_text(token), "HTTP 400 Bad Request: invalid_grant: Invalid JWT Signature.");
  HttpResponse plain{502, "upstream said <b>no</b>"};
  // A body in no recognised format is dropped, leaving only the status code and reason phrase.
  EXPECT_EQ(http_status_text(plain), "HTTP 502 Bad Gateway");
}
