// URL, options, request bytes and format choice of the REST reader.
#include <gtest/gtest.h>

#include <string>

#include "engine/connectors/rest/options.h"
#include "engine/connectors/rest/request.h"
#include "engine/connectors/rest/url.h"

using namespace sorvan;
using namespace sorvan::rest;

// Each case traces one URL through parse_rest_url and host_header. The port defaults to 80 for
// http and 443 for https, and a leading '+' is accepted, so ":+81" gives 81. A bracketed IPv6 host
// is stored without its brackets and host_header puts them back. The fragment is dropped, and a
// bare host or a bare query gets the target "/".
TEST(RestUrl, ParsesSchemeHostPortAndTarget) {
  struct Case {
    const char* url;
    bool https;
    const char* host;
    uint16_t port;
    const char* target;
    const char* host_header;
  } cases[] = {
      {"http://example.com", false, "example.com", 80, "/", "example.com"},
      {"http://example.com/a/b.csv?x=1&y=2", false, "example.com", 80, "/a/b.csv?x=1&y=2", "example.com"},
      {"http://127.0.0.1:8080/d", false, "127.0.0.1", 8080, "/d", "127.0.0.1:8080"},
      {"http://h:+81/", false, "h", 81, "/", "h:81"},
      {"http://h:0", false, "h", 0, "/", "h:0"},
      {"http://h:65535/x#frag", false, "h", 65535, "/x", "h:65535"},
      {"http://h?q=1", false, "h", 80, "/?q=1", "h"},
      {"https://secure.example", true, "secure.example", 443, "/", "secure.example:443"},
      {"http://[::1]:9000/v1", false, "::1", 9000, "/v1", "[::1]:9000"},
      {"http://[::1]/", false, "::1", 80, "/", "[::1]"},
      // A space and bytes beyond ASCII go percent-encoded; the rest unchanged.
      {"http://h/a b/\xC3\xA9?q=%41", false, "h", 80, "/a%20b/%C3%A9?q=%41", "h"},
  };
  for (const Case& c : cases) {
    auto r = parse_rest_url(c.url);
    ASSERT_TRUE(r.ok()) << c.url << ": " << r.error();
    EXPECT_EQ(r->https, c.https) << c.url;
    EXPECT_EQ(r->host, c.host) << c.url;
    EXPECT_EQ(r->port, c.port) << c.url;
    EXPECT_EQ(r->target, c.target) << c.url;
    EXPECT_EQ(host_header(*r), c.host_header) << c.url;
  }
}

// A refused URL is named in its error through the same redaction redact_url applies: query,
// fragment and user information are cut, so "?key=s3cret" never reaches the message. The scheme
// must be lowercase ("HTTP" is refused), the port must be digits no larger than 65535, and CR and
// LF show as '?' so the error stays on one line.
TEST(RestUrl, RefusalsShowTheUrlWithoutSecrets) {
  struct Case {
    const char* url;
    const char* message;
  } cases[] = {
      {"HTTP://h/", "Unsupported scheme in URL: HTTP://h/"},
      {"ftp://h/f?token=abc", "Unsupported scheme in URL: ftp://h/f"},
      {"h/x", "Unsupported scheme in URL: h/x"},
      {"http://h:/x", "Invalid port in URL: http://h:/x"},
      {"http://h:8o/x", "Invalid port in URL: http://h:8o/x"},
      {"http://h:65536/x?key=s3cret", "Invalid port in URL: http://h:65536/x"},
      {"http://h:-1/", "Invalid port in URL: http://h:-1/"},
      {"http://h:123456/", "Invalid port in URL: http://h:123456/"},
      {"http:///x", "Invalid host in URL: http:///x"},
      {"http://[::1/x", "Invalid host in URL: http://[::1/x"},
      {"http://user:pw@h/x", "User information in URL is not supported: http://h/x"},
      {"http://h/a\r\nX-Injected: 1", "Invalid character in URL: http://h/a??X-Injected: 1"},
  };
  for (const Case& c : cases) {
    auto r = parse_rest_url(c.url);
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_EQ(r.error(), c.message) << c.url;
  }
  // Only the authority loses its user information; an '@' inside the path, as in "/p@x", is kept.
  EXPECT_EQ(redact_url("http://u:p@h:1/p?t=1#f"), "http://h:1/p");
  EXPECT_EQ(redact_url("http://h/p@x?t=1"), "http://h/p@x");
}

// Empty text, whitespace and any JSON that is not an object give all defaults rather than an
// error. A timeout must be a non-negative integer or the default stays, and 99999999999999 clamps
// to 2147483647. The format is matched case-insensitively, any unknown string falls back to Json,
// and a non-string leaves it unset. A header whose value is not a string is dropped, so three
// given keep two.
TEST(RestOptions, ReadsTheThreeKeysAndDefaultsTheRest) {
  struct Case {
    const char* text;
    int timeout;
    std::optional<RestFormat> format;
    std::size_t headers;
  } cases[] = {
      {"", kDefaultTimeoutMs, std::nullopt, 0},
      {"  \n", kDefaultTimeoutMs, std::nullopt, 0},
      {"{}", kDefaultTimeoutMs, std::nullopt, 0},
      {"[1,2]", kDefaultTimeoutMs, std::nullopt, 0},
      {"\"csv\"", kDefaultTimeoutMs, std::nullopt, 0},
      {R"({"timeout_ms": 250, "other": [1]})", 250, std::nullopt, 0},
      {R"({"timeout_ms": 0})", 0, std::nullopt, 0},
      {R"({"timeout_ms": -5})", kDefaultTimeoutMs, std::nullopt, 0},
      {R"({"timeout_ms": 2.5})", kDefaultTimeoutMs, std::nullopt, 0},
      {R"({"timeout_ms": "100"})", kDefaultTimeoutMs, std::nullopt, 0},
      {R"({"timeout_ms": 99999999999999})", 2147483647, std::nullopt, 0},
      {R"({"format": "CSV"})", kDefaultTimeoutMs, RestFormat::Csv, 0},
      {R"({"format": "JSONL"})", kDefaultTimeoutMs, RestFormat::Ndjson, 0},
      {R"({"format": "ndjson"})", kDefaultTimeoutMs, RestFormat::Ndjson, 0},
      {R"({"format": "JSON"})", kDefaultTimeoutMs, RestFormat::Json, 0},
      {R"({"format": "xml"})", kDefaultTimeoutMs, RestFormat::Json, 0},
      {R"({"format": 1})", kDefaultTimeoutMs, std::nullopt, 0},
      {R"({"headers": {"A": "1", "B": 2, "C": "3"}})", kDefaultTimeoutMs, std::nullopt, 2},
  };
  for (const Case& c : cases) {
    auto r = parse_rest_options(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
    EXPECT_EQ(r->timeout_ms, c.timeout) << c.text;
    EXPECT_EQ(r->format, c.format) << c.text;
    EXPECT_EQ(r->headers.size(), c.headers) << c.text;
  }
  // Truncated JSON is the one refusal here, and its error carries the reader's prefix.
  auto bad = parse_rest_options("{\"timeout_ms\": ");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().starts_with("rest_reader: invalid config JSON: ")) << bad.error();
}

// The body cap saturates at UINT64_MAX for a number too large to hold, falls back to the default
// for a negative, fractional or quoted value, and takes the last of two duplicate keys.
TEST(RestOptions, BodyCapTakesNonNegativeIntegers) {
  struct Case {
    const char* text;
    uint64_t cap;
  } cases[] = {
      {"{}", kDefaultMaxBodyBytes},
      {R"({"max_body_bytes": 1048576})", 1048576},
      {R"({"max_body_bytes": 0})", 0},
      {R"({"max_body_bytes": 18446744073709551615})", UINT64_MAX},
      {R"({"max_body_bytes": 99999999999999999999999})", UINT64_MAX},
      {R"({"max_body_bytes": -1})", kDefaultMaxBodyBytes},
      {R"({"max_body_bytes": 1.5})", kDefaultMaxBodyBytes},
      {R"({"max_body_bytes": "1024"})", kDefaultMaxBodyBytes},
      {R"({"max_body_bytes": 5, "max_body_bytes": 7})", 7},
  };
  // The default cap is 1 GiB.
  EXPECT_EQ(kDefaultMaxBodyBytes, uint64_t{1} << 30);
  for (const Case& c : cases) {
    auto r = parse_rest_options(c.text);
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(r->max_body_bytes, c.cap) << c.text;
  }
}

// Refused are CR, LF or NUL in a value; space, colon, CRLF or emptiness in a name; and, in any
// case, the names build_request writes itself (Host, Connection) or that frame a body. Each error
// is one line with the reader's prefix.
TEST(RestOptions, HeadersCannotBreakTheRequest) {
  const char* refused[] = {
      R"({"headers": {"X-A": "v\r\nX-Evil: 1"}})",
      R"({"headers": {"X-A": "v\nX"}})",
      R"({"headers": {"X-A": "v\u0000"}})",
      R"({"headers": {"X A": "v"}})",
      R"({"headers": {"X:A": "v"}})",
      R"({"headers": {"": "v"}})",
      R"({"headers": {"X\r\nEvil": "v"}})",
      R"({"headers": {"host": "elsewhere"}})",
      R"({"headers": {"Connection": "keep-alive"}})",
      R"({"headers": {"Transfer-Encoding": "chunked"}})",
      R"({"headers": {"content-length": "5"}})",
  };
  for (const char* text : refused) {
    auto r = parse_rest_options(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_TRUE(r.error().starts_with("rest_reader: ")) << r.error();
    EXPECT_EQ(r.error().find('\n'), std::string::npos) << r.error();
  }
  // A name given twice (in any case) keeps its last value at its first place.
  auto r = parse_rest_options(R"({"headers": {"X-Token": "a", "Y": "b", "x-token": "c"}})");
  ASSERT_TRUE(r.ok()) << r.error();
  // The later "x-token" replaces the value of "X-Token" but keeps its spelling and its first
  // position, so "Y" stays second.
  ASSERT_EQ(r->headers.size(), 2u);
  EXPECT_EQ(r->headers[0].first, "X-Token");
  EXPECT_EQ(r->headers[0].second, "c");
}

// Lines go in a fixed order: request line, Host, Connection: close, the default Accept, then the
// caller's headers in the order given, then an empty line.
TEST(RestRequest, BytesAreExact) {
  auto url = parse_rest_url("http://127.0.0.1:8080/data.json?page=2");
  ASSERT_TRUE(url.ok());
  auto opts = parse_rest_options(R"({"headers": {"X-Api-Key": "k1", "Authorization": "Bearer t"}})");
  ASSERT_TRUE(opts.ok());
  EXPECT_EQ(build_request(*url, *opts),
            "GET /data.json?page=2 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nConnection: close\r\n"
            "Accept: application/json,text/csv\r\nX-Api-Key: k1\r\nAuthorization: Bearer t\r\n\r\n");
  auto plain = parse_rest_url("http://example.com");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(build_request(*plain, RestOptions{}),
            "GET / HTTP/1.1\r\nHost: example.com\r\nConnection: close\r\nAccept: application/json,text/csv\r\n\r\n");
  // The caller's Accept replaces the default one.
  auto accept = parse_rest_options(R"({"headers": {"accept": "text/csv"}})");
  ASSERT_TRUE(accept.ok());
  // The caller's Accept takes the caller's spelling and position, and the default line is not
  // written.
  EXPECT_EQ(build_request(*plain, *accept),
            "GET / HTTP/1.1\r\nHost: example.com\r\nConnection: close\r\naccept: text/csv\r\n\r\n");
}

// A content type naming ndjson/jsonl or csv decides, case-insensitively and with parameters
// ignored. Otherwise, including for "application/json", the path extension before any query
// decides. When neither matches, the result is Json.
TEST(RestFormat, ChosenByContentTypeThenPath) {
  struct Case {
    const char* content_type;
    const char* target;
    RestFormat want;
  } cases[] = {
      {"application/x-ndjson", "/x.csv", RestFormat::Ndjson},
      {"application/JSONL; charset=utf-8", "/", RestFormat::Ndjson},
      {"text/csv", "/x.json", RestFormat::Csv},
      {"application/json", "/d.csv", RestFormat::Csv},
      {"application/json", "/d.CSV?x=1", RestFormat::Csv},
      {"", "/d.jsonl", RestFormat::Ndjson},
      {"", "/d.ndjson", RestFormat::Ndjson},
      {"", "/d.json", RestFormat::Json},
      {"", "/?f=a.csv", RestFormat::Json},
      {"text/plain", "/", RestFormat::Json},
  };
  for (const Case& c : cases)
    EXPECT_EQ(detect_format(c.content_type, c.target), c.want) << c.content_type << " " << c.target;
}
