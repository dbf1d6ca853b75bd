// The HTTP response parser, fed whole and in pieces of every size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <string>

#include "engine/connectors/rest/response.h"

using namespace sorvan;
using namespace sorvan::rest;

namespace {

struct Parsed {
  bool ok = false;
  std::string error;
  std::string body;
  std::string content_type;
};

// Feeds `bytes` in pieces of `step` bytes (0: all at once), then the close
// when `close` is set.
Parsed parse(const std::string& bytes, std::size_t step, bool close = true, uint64_t cap = 1 << 20) {
  // The cap bounds the body size. Each feed result goes through take, which keeps only the first
  // error, so later failures do not overwrite the stage that failed first.
  ResponseParser p(cap);
  Parsed out;
  auto take = [&](Status st) {
    if (!st.ok() && out.error.empty()) out.error = st.error();
    return st.ok();
  };
  // A step of 0 means one feed with the whole input. A step of n feeds n-byte pieces, and the last
  // piece may be shorter.
  const std::size_t n = step == 0 ? bytes.size() : step;
  // Feeding stops once the parser is done, so bytes after a complete body are never given to it,
  // as the "bytes after the length" case shows.
  for (std::size_t i = 0; i < bytes.size() && !p.done(); i += n)
    if (!take(p.feed(std::string_view(bytes).substr(i, n)))) return out;
  // finish() stands for the server closing the connection. Close-delimited bodies need it to
  // complete, and truncated framing reports its error there.
  if (!p.done() && close && !take(p.finish())) return out;
  out.ok = p.done();
  // A parser that is neither done nor failed after the close gets a generic error, so a case
  // cannot pass just because nothing was reported.
  if (!out.ok && out.error.empty()) out.error = "not done";
  out.body = std::string(p.body_text());
  out.content_type = p.content_type();
  return out;
}

void expect_body(const std::string& response, const std::string& body, const std::string& what) {
  // Steps of 1, 2, 3 and 7 put piece boundaries inside CRLFs, header names, chunk-size lines and
  // chunk data, so a body must not depend on how its bytes arrive.
  for (std::size_t step : {0, 1, 2, 3, 7, 64}) {
    Parsed r = parse(response, step);
    ASSERT_TRUE(r.ok) << what << " step " << step << ": " << r.error;
    EXPECT_EQ(r.body, body) << what << " step " << step;
  }
}

void expect_error(const std::string& response, const std::string& message, const std::string& what,
                  bool close = true, uint64_t cap = 1 << 20) {
  // Each error must be the same message whether the input arrives whole, byte by byte or in 5-byte
  // pieces.
  for (std::size_t step : {0, 1, 5}) {
    Parsed r = parse(response, step, close, cap);
    EXPECT_FALSE(r.ok) << what << " step " << step;
    EXPECT_EQ(r.error, message) << what << " step " << step;
  }
}

}  // namespace

TEST(RestResponse, BodiesByLengthChunksAndClose) {
  struct Case {
    const char* what;
    std::string response;
    std::string body;
  } cases[] = {
      {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "hello"},
      {"bytes after the length are not body", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhello", "he"},
      {"empty length", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", ""},
      {"repeated equal length", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\ncontent-length: 3\r\n\r\nabc", "abc"},
      {"close delimited", "HTTP/1.1 200 OK\r\nContent-Type: text/csv\r\n\r\na\r\n1\r\n2\r\n", "a\r\n1\r\n2\r\n"},
      // Looks like chunked framing, but nothing announced it.
      {"close delimited chunk look-alike", "HTTP/1.1 200 OK\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "5\r\nhello\r\n0\r\n\r\n"},
      {"http/1.0 close", "HTTP/1.0 200 OK\nContent-Type: x\n\nbody", "body"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
       "hello world"},
      {"chunked wins over length",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "hello"},
      {"chunk extensions, upper hex, trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity, Chunked\r\n\r\nA;name=v\r\n0123456789\r\n0\r\nX-T: 1\r\n\r\n",
       "0123456789"},
      {"chunked with bare line feeds", "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n3\nabc\n0\n\n", "abc"},
      {"no trailer end before close", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n", "abc"},
      {"no content", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", ""},
      {"headers end with the stream", "HTTP/1.1 200 OK\r\nX: 1", ""},
      {"status line alone", "HTTP/1.1 200 OK", ""},
      {"identity content coding", "HTTP/1.1 200 OK\r\nContent-Encoding: identity\r\nContent-Length: 1\r\n\r\nx", "x"},
  };
  for (const Case& c : cases) expect_body(c.response, c.body, c.what);
}

TEST(RestResponse, HeadersKeepTheLastContentType) {
  // Header names are matched without case, only exact "Content-Type" counts (not "X-Content-Type",
  // not a name with a space before the colon), the value is trimmed, and the last match wins.
  Parsed r = parse("HTTP/1.1 200 OK\r\ncontent-type: a\r\nCONTENT-TYPE:   text/csv; q=1  \r\nX-Content-Type: no\r\n"
                   "Content-Type : ignored\r\n\r\n",
                   0);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.content_type, "text/csv; q=1");
}

TEST(RestResponse, StatusOutsideSuccessFailsWithTheLine) {
  struct Case {
    std::string response;
    std::string message;
  } cases[] = {
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", "HTTP error status: HTTP/1.1 404 Not Found"},
      {"HTTP/1.1 301 Moved\r\nLocation: /x\r\n\r\n", "HTTP error status: HTTP/1.1 301 Moved"},
      {"HTTP/1.1 500\r\n\r\n", "HTTP error status: HTTP/1.1 500"},
      {"HTTP/1.1 199 Early\r\n\r\n", "HTTP error status: HTTP/1.1 199 Early"},
      {"HTTP/1.1 2000 X\r\n\r\n", "HTTP error status: HTTP/1.1 2000 X"},
      {"HTTP/1.1\r\n\r\n", "HTTP error status: HTTP/1.1"},
      {"\r\n", "HTTP error status: "},
      {"garbage\n", "HTTP error status: garbage"},
      {"HTTP/1.1 2x0 OK\r\n\r\n", "HTTP error status: HTTP/1.1 2x0 OK"},
  };
  // Only a three-digit code from 200 to 299 passes. 199, 2000, 2x0, a missing code and redirects
  // all fail, and the message quotes the status line without its line end.
  for (const Case& c : cases) expect_error(c.response, c.message, c.response);
}

TEST(RestResponse, MalformedAndOversizedResponsesAreErrors) {
  struct Case {
    const char* what;
    std::string response;
    std::string message;
    uint64_t cap = 1 << 20;
  } cases[] = {
      {"nothing at all", "", "HTTP read status: connection closed before the status line"},
      {"status not UTF-8", "HTTP/1.1 200 \xFF\r\n\r\n", "HTTP read status: stream did not contain valid UTF-8"},
      {"header not UTF-8", "HTTP/1.1 200 OK\r\nX: \xC3\r\n\r\n", "HTTP read header: stream did not contain valid UTF-8"},
      {"short length body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
       "HTTP read body: connection closed after 3 of 10 bytes"},
      {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n",
       "HTTP read header: invalid Content-Length '1x'"},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
       "HTTP read header: invalid Content-Length '-1'"},
      {"length beyond 64 bits", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\n",
       "HTTP read header: invalid Content-Length '18446744073709551616'"},
      {"conflicting lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "HTTP read header: conflicting Content-Length values"},
      {"length above the cap", "HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\n",
       "HTTP read body: Content-Length 1000000000000 exceeds the limit of 1048576 bytes"},
      {"close body above the cap", "HTTP/1.1 200 OK\r\n\r\n0123456789",
       "HTTP read body (chunked/unknown): the body exceeds the limit of 8 bytes", 8},
      {"chunk above the cap", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFF\r\nab",
       "HTTP read body (chunked/unknown): the body exceeds the limit of 1048576 bytes"},
      {"chunks above the cap together",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n01234\r\n5\r\n56789\r\n0\r\n\r\n",
       "HTTP read body (chunked/unknown): the body exceeds the limit of 8 bytes", 8},
      {"chunk size beyond 64 bits", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n",
       "HTTP read body (chunked/unknown): malformed chunk framing: invalid chunk size line"},
      {"chunk size not hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n",
       "HTTP read body (chunked/unknown): malformed chunk framing: invalid chunk size line"},
      {"chunk size with a sign", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n+2\r\nab\r\n0\r\n\r\n",
       "HTTP read body (chunked/unknown): malformed chunk framing: invalid chunk size line"},
      {"empty chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\r\n",
       "HTTP read body (chunked/unknown): malformed chunk framing: invalid chunk size line"},
      {"chunk longer than its size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n",
       "HTTP read body (chunked/unknown): malformed chunk framing: chunk data not followed by CRLF"},
      {"stream ends inside a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
       "HTTP read body (chunked/unknown): connection closed inside the chunked body"},
      {"stream ends before the last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n",
       "HTTP read body (chunked/unknown): connection closed inside the chunked body"},
      {"chunk size line without end",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(5000, '1'),
       "HTTP read body (chunked/unknown): malformed chunk framing: line too long"},
      {"compressed transfer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       "HTTP read header: unsupported transfer coding 'gzip'"},
      {"chunked not last", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
       "HTTP read header: unsupported transfer coding 'chunked'"},
      {"compressed content", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n",
       "HTTP read header: unsupported content coding 'gzip'"},
      {"endless header", "HTTP/1.1 200 OK\r\nX: " + std::string(kMaxHeadBytes, 'a'),
       "HTTP read header: the response head exceeds 1048576 bytes"},
      {"endless status line", std::string(kMaxHeadBytes + 1, 'H'),
       "HTTP read status: the response head exceeds 1048576 bytes"},
  };
  for (const Case& c : cases) expect_error(c.response, c.message, c.what, true, c.cap);
}

TEST(RestResponse, ManySmallHeadersStillBounded) {
  // Each header line is short on its own. Appending them until the head exceeds kMaxHeadBytes
  // checks the bound on the total head, not just on a single line.
  std::string head = "HTTP/1.1 200 OK\r\n";
  while (head.size() <= kMaxHeadBytes) head += "X-Filler: 0123456789\r\n";
  // Feeding in 4096-byte pieces makes the bound trip in the middle of the headers rather than on
  // one large feed.
  Parsed r = parse(head + "\r\n", 4096);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "HTTP read header: the response head exceeds 1048576 bytes");
}

TEST(RestResponse, DirectReceiveFillsTheBody) {
  // The client's road: the head fed, then the body written straight into
  // the parser's space.
  for (bool with_length : {true, false}) {
    ResponseParser p(1 << 20);
    // With Content-Length 6, the 2 body bytes that arrive with the head leave exactly 4 to
    // receive. Without a length, the body runs until finish().
    const std::string head = with_length ? "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nab" : "HTTP/1.1 200 OK\r\n\r\nab";
    ASSERT_TRUE(p.feed(head).ok());
    auto space = p.direct_space();
    ASSERT_GE(space.size(), 4u);
    // The offered space is limited to the 4 bytes still owed, so a direct receive cannot read past
    // the body into anything that follows.
    if (with_length) { EXPECT_EQ(space.size(), 4u); }
    std::memcpy(space.data(), "cdef", 4);
    // commit hands the written bytes to the parser, which then counts them as received body; with
    // a length, reaching 6 bytes completes it.
    ASSERT_TRUE(p.commit(4).ok());
    if (!with_length) { ASSERT_TRUE(p.finish().ok()); }
    EXPECT_TRUE(p.done());
    EXPECT_EQ(p.body_text(), "abcdef");
  }
  // In chunked framing nothing goes around the parser.
  ResponseParser chunked(1 << 20);
  ASSERT_TRUE(chunked.feed("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n").ok());
  // Chunk framing has to be parsed, so no direct space is offered and all bytes must go through
  // feed().
  EXPECT_TRUE(chunked.direct_space().empty());
  // A close-delimited body at its cap offers no more space.
  ResponseParser capped(2);
  ASSERT_TRUE(capped.feed("HTTP/1.1 200 OK\r\n\r\nab").ok());
  // The 2-byte cap is already reached, so there is no space, and one more fed byte exceeds the
  // cap.
  EXPECT_TRUE(capped.direct_space().empty());
  EXPECT_FALSE(capped.feed("c").ok());
}

TEST(RestResponse, StorageGrowsWithArrivalsNeverWithTheAnnouncedLength) {
  // A server may announce any length and send little: the body's storage
  // follows what came (at most about twice it, plus a step), both when bytes
  // are fed and when they are received straight into the body.
  constexpr uint64_t kStepRoom = uint64_t{1} << 20;
  struct Case {
    const char* what;
    std::string head;
    // UINT64_MAX as the cap keeps the huge announced lengths from being refused, so only storage
    // growth is under test.
    uint64_t cap;
  } cases[] = {
      {"2^63 - 1 announced", "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775807\r\n\r\n", UINT64_MAX},
      {"10 GiB announced", "HTTP/1.1 200 OK\r\nContent-Length: 10737418240\r\n\r\n", UINT64_MAX},
      {"the cap announced", "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n", uint64_t{1} << 30},
      {"no length", "HTTP/1.1 200 OK\r\n\r\n", UINT64_MAX},
  };
  const std::string piece(100000, 'b');
  for (const Case& c : cases) {
    for (bool direct : {false, true}) {
      ResponseParser p(c.cap);
      ASSERT_TRUE(p.feed(c.head).ok()) << c.what;
      uint64_t arrived = 0;
      // Forty pieces of 100000 bytes make 4,000,000 arrived bytes, far below every announced
      // length, so the parser never completes.
      for (int i = 0; i < 40; ++i) {
        std::span<uint8_t> space = direct ? p.direct_space() : std::span<uint8_t>();
        // On the first pass arrived is 0, so the first offered space may be at most kStepRoom (1
        // << 20) bytes whatever length was announced.
        EXPECT_LE(space.size(), 2 * arrived + kStepRoom) << c.what;
        if (!space.empty()) {
          // Writes no more than was offered, and commits only that count, so arrived matches what
          // the parser received.
          const std::size_t n = std::min(space.size(), piece.size());
          std::memcpy(space.data(), piece.data(), n);
          ASSERT_TRUE(p.commit(n).ok()) << c.what;
          arrived += n;
        } else {
          ASSERT_TRUE(p.feed(piece).ok()) << c.what;
          arrived += piece.size();
        }
        // Checked after each arrival in both the fed and the direct modes, so the body's storage
        // may never run ahead of the bytes that actually came by more than this margin.
        EXPECT_LE(p.body().capacity(), 2 * arrived + kStepRoom) << c.what << (direct ? " direct" : " fed");
      }
      EXPECT_EQ(p.body().size(), arrived) << c.what;
      // No close is given and no announced length is reached, so each parser must still be waiting
      // for body bytes.
      EXPECT_FALSE(p.done()) << c.what;
    }
  }
}
