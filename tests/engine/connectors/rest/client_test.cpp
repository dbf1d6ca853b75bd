// The REST reader against scripted servers on 127.0.0.1: the exact request
// bytes, time-outs, refusals and the records of whole responses.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "engine/connectors/rest/reader.h"
#include "engine/io/socket.h"
#include "engine/io/tcp_server.h"

using namespace sorvan;
using namespace sorvan::rest;

namespace {

// Serves every connection the same way: reads the request head, sends
// `response` (in `pieces` writes), waits `hold_ms`, closes.
class ScriptedServer {
 public:
  // Every accepted connection runs serve() on the server's own thread. The 5000 ms I/O time-out
  // bounds a handler whose client never sends a full head or never reads.
  explicit ScriptedServer(std::string response, int pieces = 1, int hold_ms = 0)
      : response_(std::move(response)), pieces_(pieces), hold_ms_(hold_ms) {
    net::TcpServer::Options o;
    o.io_timeout_ms = 5000;
    auto st = server_.start(o, [this](net::Socket& s) { serve(s); });
    EXPECT_TRUE(st.ok()) << st.error();
  }
  uint16_t port() const { return server_.port(); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port()) + path; }
  std::string request() {
    std::lock_guard<std::mutex> lock(mu_);
    return request_;
  }
  int connections() const { return connections_.load(); }
  void stop() { server_.stop(); }

 private:
  // Reads only until the blank line that ends the head, because the client sends GET requests with
  // no body. A peer that closes early or fails a read ends the loop with whatever arrived, so
  // request() can hold a partial head.
  void serve(net::Socket& s) {
    // Counted before any byte is read, so a test can tell that a connection was made even if the
    // client sent nothing.
    ++connections_;
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      auto r = net::recv_some(s.fd(), buf, sizeof buf);
      if (!r.ok() || *r == 0) break;
      got.append(buf, *r);
    }
    {
      // The handler runs off the test thread, so request_ is written and read only under mu_.
      std::lock_guard<std::mutex> lock(mu_);
      request_ = got;
    }
    // Ceiling division splits the response into at most pieces_ writes. For example, 100 bytes in
    // 9 pieces gives step (100+8)/9 = 12, so eight writes of 12 bytes and one of 4.
    const std::size_t step = (response_.size() + pieces_ - 1) / std::max(1, pieces_);
    // The max with 1 keeps i moving even if step comes out as 0; an empty response sends nothing.
    for (std::size_t i = 0; i < response_.size(); i += std::max<std::size_t>(step, 1)) {
      const std::string_view part = std::string_view(response_).substr(i, step);
      if (!net::send_all(s.fd(), part.data(), part.size()).ok()) return;
      // The short pause between writes makes the pieces more likely to arrive as separate reads,
      // so the client's framing logic sees split heads, chunk lines and bodies.
      if (pieces_ > 1) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Holding the connection open after the response lets a test see the client's time-out rather
    // than a close.
    if (hold_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms_));
  }

  // Sent unchanged to every connection.
  std::string response_;
  int pieces_;
  int hold_ms_;
  // Guards request_ only; connections_ is atomic on its own.
  std::mutex mu_;
  // Holds the head of the most recent connection; it stays empty if no connection ever delivered
  // bytes.
  std::string request_;
  std::atomic<int> connections_{0};
  // Declared last, so it is destroyed first and stops the handler thread before the fields serve()
  // uses are torn down.
  net::TcpServer server_;
};

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

TEST(RestClient, SendsTheExactRequestAndReadsTheRecords) {
  // The Content-Length of 27 matches the JSON array exactly, so the body ends by length and not by
  // close.
  ScriptedServer server("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 27\r\n\r\n"
                        R"([{"a":1,"b":"x"},{"a":2.5}])");
  // The query string with its percent escape must reach the server unchanged, and headers from the
  // options follow Host and Connection in the order given.
  auto f = read_rest_source(server.url("/v1/items?page=2&q=a%20b"),
                            R"({"headers": {"X-Api-Key": "k", "Accept": "application/json"}, "timeout_ms": 5000})");
  ASSERT_TRUE(f.ok()) << f.error();
  EXPECT_EQ(server.request(), "GET /v1/items?page=2&q=a%20b HTTP/1.1\r\nHost: 127.0.0.1:" +
                                  std::to_string(server.port()) +
                                  "\r\nConnection: close\r\nX-Api-Key: k\r\nAccept: application/json\r\n\r\n");
  // Two objects give two rows, and the column list is the union of their keys in first-seen order,
  // so "b" is present even though the second record lacks it.
  EXPECT_EQ(f->total_rows, 2u);
  EXPECT_EQ(f->schema->column_names, (std::vector<std::string>{"a", "b"}));
}

TEST(RestClient, BodiesArriveInAnyFraming) {
  const std::string csv = "a\r\n1\r\n2\r\n";
  struct Case {
    const char* what;
    std::string response;
    int pieces;
    const char* path;
    uint64_t rows;
  } cases[] = {
      {"close delimited CSV", "HTTP/1.1 200 OK\r\nContent-Type: text/csv\r\n\r\n" + csv, 1, "/", 2},
      {"chunked over many writes",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\na\r\n1\r\n5\r\n\r\n2\r\n\r\n0\r\n\r\n", 9, "/x.csv", 2},
      {"length in pieces", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n" + csv, 5, "/d.csv", 2},
      {"NDJSON by content type", "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\n\r\n{\"a\":1}\n{\"a\":2}\n{}\n",
       3, "/", 3},
  };
  for (const Case& c : cases) {
    ScriptedServer server(c.response, c.pieces);
    auto f = read_rest_source(server.url(c.path), "{}");
    ASSERT_TRUE(f.ok()) << c.what << ": " << f.error();
    EXPECT_EQ(f->total_rows, c.rows) << c.what;
  }
}

TEST(RestClient, FailuresNameTheirStage) {
  struct Case {
    const char* what;
    std::string response;
    std::string path;
    std::string options;
    std::string message;  // "{url}" stands for the redacted URL
  } cases[] = {
      {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", "/", "{}",
       "HTTP error status: HTTP/1.1 404 Not Found"},
      {"redirect not followed", "HTTP/1.1 302 Found\r\nLocation: /b\r\n\r\n", "/", "{}",
       "HTTP error status: HTTP/1.1 302 Found"},
      {"zero time-out", "", "/", R"({"timeout_ms": 0})", "set_read_timeout: a time-out of 0 ms cannot be set"},
      {"single object", "HTTP/1.1 200 OK\r\n\r\n{\"a\": 1}", "/obj?token=s3cret", "{}",
       "rest_reader: no records parsed from {url}/obj (format=Json, body_len=8)"},
      {"header only CSV", "HTTP/1.1 200 OK\r\n\r\na,b\n", "/t.csv", "{}",
       "rest_reader: no records parsed from {url}/t.csv (format=Csv, body_len=4)"},
      {"forced format", "HTTP/1.1 200 OK\r\nContent-Type: text/csv\r\n\r\nx\n1\n", "/", R"({"format": "JSON"})",
       "rest_reader: no records parsed from {url}/ (format=Json, body_len=4)"},
      {"huge announced length", "HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\n", "/", "{}",
       "HTTP read body: Content-Length 1000000000000 exceeds the limit of "},
      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n[{\"a\":1}]", "/", "{}",
       "HTTP read body: connection closed after 9 of 100 bytes"},
      {"broken chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n[{\"a\":1}]\r\n0\r\n\r\n", "/", "{}",
       "HTTP read body (chunked/unknown): malformed chunk framing: chunk data not followed by CRLF"},
      // Bodies cut short fail whole, whatever their framing.
      {"array cut, then the connection closes", "HTTP/1.1 200 OK\r\n\r\n[{\"a\":1},{\"a\":2},{\"a\":", "/", "{}",
       "rest_reader: the body from {url}/ ends before its JSON array is complete (format=Json, body_len=22)"},
      {"Content-Length cutting a key", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n[{\"a\":1,\"b\":2}]", "/", "{}",
       "rest_reader: the body from {url}/ ends before its JSON array is complete (format=Json, body_len=10)"},
      {"NDJSON last line cut", "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\n\r\n{\"a\":1}\n{\"a\":\"tw", "/",
       "{}", "rest_reader: the body from {url}/ ends inside the object of its last line (format=Ndjson, body_len=16)"},
      {"CSV without its last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\na\n1\n2\n\r\n", "/t.csv",
       "{}", "HTTP read body (chunked/unknown): connection closed inside the chunked body"},
      {"CSV shorter than its length", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\na\n1\n2\n", "/t.csv", "{}",
       "HTTP read body: connection closed after 6 of 50 bytes"},
  };
  // Each message is checked as a prefix, which lets cases such as the huge length leave out the
  // limit's value.
  for (const Case& c : cases) {
    ScriptedServer server(c.response, 1, 0);
    const auto start = std::chrono::steady_clock::now();
    auto f = read_rest_source(server.url(c.path), c.options);
    // A single object, a header-only CSV or a forced JSON parse of CSV yields no records and must
    // fail rather than return an empty table.
    ASSERT_FALSE(f.ok()) << c.what;
    std::string want = c.message;
    if (auto at = want.find("{url}"); at != std::string::npos)
      want.replace(at, 5, "http://127.0.0.1:" + std::to_string(server.port()));
    EXPECT_TRUE(f.error().starts_with(want)) << c.what << ": " << f.error();
    // The server closes right after responding, so every failure must come from the close or the
    // content, well before any time-out.
    EXPECT_LT(seconds_since(start), 3.0) << c.what;
  }
}

TEST(RestClient, SilentServerTimesOut) {
  // Sends nothing and holds for 1200 ms. The client's 300 ms time-out must fire first, while it is
  // still waiting for the status line.
  ScriptedServer server("", 1, 1200);
  const auto start = std::chrono::steady_clock::now();
  auto f = read_rest_source(server.url("/"), R"({"timeout_ms": 300})");
  const double took = seconds_since(start);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error(), "HTTP read status: receive timed out");
  // A lower bound of 0.25 rather than 0.3 allows for timer slack; the upper bound shows the client
  // did not wait for the server's 1200 ms hold or its own close.
  EXPECT_GE(took, 0.25);
  EXPECT_LT(took, 2.5);
  // Stopping before the test ends makes the held handler finish while the server object is still
  // alive.
  server.stop();
}

TEST(RestClient, HttpsIsRefusedBeforeAnythingIsSent) {
  ScriptedServer server("HTTP/1.1 200 OK\r\n\r\n[{\"a\":1}]");
  auto f = read_rest_source("https://127.0.0.1:" + std::to_string(server.port()) + "/x", "{}");
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error(), "HTTPS requires TLS support. Use an HTTP endpoint or add a TLS dependency.");
  // Stopping first joins any handler, so an empty request() shows that no bytes were sent, not
  // that they had yet to arrive.
  server.stop();
  EXPECT_EQ(server.request(), "");
}

TEST(RestClient, InjectedHeadersNeverReachTheServer) {
  ScriptedServer server("HTTP/1.1 200 OK\r\n\r\n[{\"a\":1}]");
  // The CRLF inside the header value would start a second header line. The client must reject it
  // before connecting, which connections() == 0 confirms.
  auto f = read_rest_source(server.url("/"), R"({"headers": {"X-A": "v\r\nX-Injected: 1"}})");
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error(), "rest_reader: the value of header 'X-A' holds a line break or NUL");
  server.stop();
  EXPECT_EQ(server.connections(), 0);
}

TEST(RestClient, ConnectFailureNamesTheAddress) {
  // The test relies on nothing listening on port 1 of the loopback address, so the connection is
  // refused rather than timed out.
  auto f = read_rest_source("http://127.0.0.1:1/x", R"({"timeout_ms": 2000})");
  ASSERT_FALSE(f.ok());
  EXPECT_TRUE(f.error().starts_with("TCP connect to 127.0.0.1:1 failed: Connection refused")) << f.error();
  // 99999 is above the 16-bit port range and is rejected while the URL is parsed, before any
  // connection attempt.
  auto bad = read_rest_source("http://127.0.0.1:99999/x", "{}");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Invalid port in URL: http://127.0.0.1:99999/x");
}
