// sorvan_read_rest: return values and stderr lines; against peers that
// trickle, stall, never stop or announce what they never send, each call ends
// by its time-out (one window of it) plus slack or at its body cap, with one
// line, and resident memory stays flat. Slow but steady bodies still arrive
// whole.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "hostile_peers.h"
#include "engine/io/socket.h"
#include "engine/io/tcp_server.h"
#include "sorvan.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::test;
using sorvan::test::stderr_of;

namespace {

using RestConn = HostilePeer::Conn;

// Reads the request, then plays `then`.
HostilePeer::Script rest_after_request(std::function<void(RestConn&)> then) {
  return [then = std::move(then)](RestConn& c) {
    HostilePeer::Request r;
    if (c.read_head(r)) then(c);
  };
}

const std::string kRestFlood(64 * 1024, 'x');
constexpr const char* kRestOk = "HTTP/1.1 200 OK\r\n";

// A 200 status line followed by `rest` (headers, blank line, maybe a body).
std::string rest_ok_then(std::string_view rest) {
  std::string s(kRestOk);
  s.append(rest);
  return s;
}

// An NDJSON body of `lines` records.
std::string rest_ndjson_lines(int lines) {
  std::string s;
  for (int i = 0; i < lines; ++i) s += "{\"n\":" + std::to_string(i) + ",\"pad\":\"" + std::string(40, 'p') + "\"}\n";
  return s;
}

}  // namespace

TEST(RestApi, UnusableArgumentsAndFailureLines) {
  EXPECT_EQ(stderr_of([] { EXPECT_EQ(sorvan_read_rest(nullptr, "{}"), nullptr); }), "");
  EXPECT_EQ(stderr_of([] { EXPECT_EQ(sorvan_read_rest("http://h/\xC3", "{}"), nullptr); }), "");
  EXPECT_EQ(stderr_of([] { EXPECT_EQ(sorvan_read_rest("ftp://h/x?key=1", "{}"), nullptr); }),
            "[SorvaN REST] Unsupported scheme in URL: ftp://h/x\n");
  EXPECT_EQ(stderr_of([] { EXPECT_EQ(sorvan_read_rest("http://h/", "{"), nullptr); }).substr(0, 48),
            "[SorvaN REST] rest_reader: invalid config JSON: ");
  // NULL or non-UTF-8 options count as "{}": the call gets as far as connecting.
  for (const char* opts : {static_cast<const char*>(nullptr), "\xFF"}) {
    const std::string line = stderr_of([&] { EXPECT_EQ(sorvan_read_rest("http://127.0.0.1:1/", opts), nullptr); });
    EXPECT_EQ(line.rfind("[SorvaN REST] TCP connect to 127.0.0.1:1 failed: ", 0), 0u) << line;
  }
}

TEST(RestApi, ReturnsAFrameTheCallerFrees) {
  sorvan::net::TcpServer server;
  ASSERT_TRUE(server
                  .start({}, [](sorvan::net::Socket& s) {
                    char buf[4096];
                    std::string got;
                    while (got.find("\r\n\r\n") == std::string::npos) {
                      auto r = sorvan::net::recv_some(s.fd(), buf, sizeof buf);
                      if (!r.ok() || *r == 0) return;
                      got.append(buf, *r);
                    }
                    const std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: text/csv\r\n\r\nx,y\n1,\n2,z\n";
                    (void)sorvan::net::send_all(s.fd(), resp.data(), resp.size());
                  })
                  .ok());
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/d";
  sorvan_frame* f = sorvan_read_rest(url.c_str(), nullptr);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(sorvan_get_row_count(f), 2);
  sorvan_free_manager(f);
}

TEST(RestHostilePeers, EveryCallEndsByItsTimeOutOrCapWithOneLine) {
  const std::string steady_body = rest_ndjson_lines(240);  // ~15 KiB: 2 KiB every 100 ms for about 0.8 s
  struct Case {
    const char* what;
    HostilePeer::Script peer;
    std::string options;
    std::string line;  // the stderr line without its tag; empty: the read succeeds
    double within_s;   // the call's bound: a window of the time-out (0.3 s) or the peer's own pace, before slack
  } cases[] = {
      {"status line trickled", rest_after_request([](RestConn& c) { c.trickle("HTTP/1.1 200 OK\r\n", 40, true); }), "",
       "HTTP read status: receive timed out", 0.3},
      {"body trickled after the head",
       rest_after_request([](RestConn& c) {
         if (c.send(rest_ok_then("Content-Length: 100000\r\n\r\n"))) c.trickle("[{\"a\":1},", 40, true);
       }),
       "", "HTTP read body: receive timed out", 0.3},
      {"stall inside a chunked body",
       rest_after_request([](RestConn& c) {
         if (c.send(rest_ok_then("Transfer-Encoding: chunked\r\n\r\n10\r\n[{\"a\":1},{\"a\":2"))) c.hold();
       }),
       "", "HTTP read body (chunked/unknown): receive timed out", 0.3},
      {"never answers", [](RestConn& c) { c.hold(); }, "", "HTTP read status: receive timed out", 0.3},
      {"endless body without a length",
       rest_after_request([](RestConn& c) {
         if (c.send(rest_ok_then("\r\n"))) c.flood(kRestFlood);
       }),
       "", "HTTP read body (chunked/unknown): the body exceeds the limit of 1048576 bytes", 0},
      {"endless chunked body",
       rest_after_request([](RestConn& c) {
         if (c.send(rest_ok_then("Transfer-Encoding: chunked\r\n\r\n"))) c.flood("10000\r\n" + kRestFlood + "\r\n");
       }),
       "", "HTTP read body (chunked/unknown): the body exceeds the limit of 1048576 bytes", 0},
      {"one chunk of 2^63 bytes",
       rest_after_request([](RestConn& c) {
         if (c.send(rest_ok_then("Transfer-Encoding: chunked\r\n\r\n7fffffffffffffff\r\n"))) c.flood(kRestFlood);
       }),
       "", "HTTP read body (chunked/unknown): the body exceeds the limit of 1048576 bytes", 0},
      {"endless body announced as 2^63 - 1 bytes",
       rest_after_request([](RestConn& c) {
         if (c.send(rest_ok_then("Content-Length: 9223372036854775807\r\n\r\n"))) c.flood(kRestFlood);
       }),
       "", "HTTP read body: Content-Length 9223372036854775807 exceeds the limit of 1048576 bytes", 0},
      {"2^63 - 1 bytes announced against the default cap",
       rest_after_request([](RestConn& c) {
         if (c.send(rest_ok_then("Content-Length: 9223372036854775807\r\n\r\n"))) c.flood(kRestFlood);
       }),
       R"({"timeout_ms": 300})",
       "HTTP read body: Content-Length 9223372036854775807 exceeds the limit of 1073741824 bytes", 0},
      {"2^63 - 1 bytes announced with the cap lifted, then a stall",
       rest_after_request([](RestConn& c) {
         if (c.send(rest_ok_then("Content-Length: 9223372036854775807\r\n\r\n")) && c.send(kRestFlood)) c.hold();
       }),
       R"({"timeout_ms": 300, "max_body_bytes": 18446744073709551615})", "HTTP read body: receive timed out", 0.3},
      {"error status with an endless body",
       rest_after_request([](RestConn& c) {
         if (c.send("HTTP/1.1 500 Internal Server Error\r\n\r\n")) c.flood(kRestFlood);
       }),
       "", "HTTP error status: HTTP/1.1 500 Internal Server Error", 0},
      {"endless head", rest_after_request([](RestConn& c) {
         if (c.send(kRestOk)) c.flood("X-Pad: " + std::string(1000, 'a') + "\r\n");
       }),
       "", "HTTP read header: the response head exceeds 1048576 bytes", 0},
      {"slow but steady body, longer than the time-out",
       rest_after_request([&steady_body](RestConn& c) {
         if (!c.send(rest_ok_then("Content-Length: " + std::to_string(steady_body.size()) + "\r\n\r\n"))) return;
         for (std::size_t at = 0; at < steady_body.size(); at += 2048)
           if (!c.send(std::string_view(steady_body).substr(at, 2048)) || !c.pause(100)) return;
       }),
       R"({"timeout_ms": 300, "format": "ndjson"})", "", 0.8},
      {"late head, short body in the next window",
       rest_after_request([](RestConn& c) {
         if (c.pause(700) && c.send(rest_ok_then("Content-Length: 9\r\n\r\n[{\"a\":")) && c.pause(600))
           c.send("1}]");
       }),
       R"({"timeout_ms": 1000, "max_body_bytes": 1048576})", "", 1.3},
  };
  for (const Case& c : cases) {
    HostilePeer peer(c.peer);
    const std::string options = c.options.empty() ? R"({"timeout_ms": 300, "max_body_bytes": 1048576})" : c.options;
    CallWatch watch;
    std::string err;
    OwnedFrame f{captured(err, [&] { return sorvan_read_rest((peer.url() + "/x").c_str(), options.c_str()); })};
    const double took = watch.finish();
    peer.stop();
    if (c.line.empty()) {
      EXPECT_NE(f.h, nullptr) << c.what << ": " << err;
      EXPECT_EQ(err, "") << c.what;
    } else {
      EXPECT_EQ(f.h, nullptr) << c.what;
      EXPECT_EQ(err, "[SorvaN REST] " + c.line + "\n") << c.what;
    }
    EXPECT_LT(took, c.within_s + 2.0) << c.what;
    EXPECT_LT(watch.rss_growth(), uint64_t{64} << 20) << c.what;
  }
}

TEST(RestHostilePeers, ACutBodyFailsWithOneLine) {
  // The peer closes inside the third object: nothing of the body is returned.
  HostilePeer peer(rest_after_request([](RestConn& c) { c.send(rest_ok_then("\r\n[{\"a\":1},{\"a\":2},{\"a\":")); }));
  std::string err;
  OwnedFrame f{captured(err, [&] { return sorvan_read_rest((peer.url() + "/x?k=1").c_str(), nullptr); })};
  EXPECT_EQ(f.h, nullptr);
  EXPECT_EQ(err, "[SorvaN REST] rest_reader: the body from " + peer.url() +
                     "/x ends before its JSON array is complete (format=Json, body_len=22)\n");
}

TEST(RestHostilePeers, AnEndlessBodyHoldsNoMoreThanItsCap) {
  // A body on its way to its cap is never held twice (no copy as it grows,
  // none when its invalid UTF-8 is replaced): resident memory stays within
  // what the case allows over the larger of body and repaired copy.
  constexpr uint64_t kCap = uint64_t{64} << 20;
  constexpr uint64_t kSlack = uint64_t{24} << 20;
  std::string bad(64 << 10, 'x');
  for (std::size_t i = 0; i < bad.size(); i += 64) bad[i] = '\xff';  // each becomes 3 bytes: 1/32 more
  const uint64_t short_body = uint64_t{40} << 20;
  struct Case {
    const char* what;
    HostilePeer::Script peer;
    std::string line;
    uint64_t held;  // the most the body may take
  } cases[] = {
      {"without a length",
       rest_after_request([](RestConn& c) {
         if (c.send(rest_ok_then("\r\n"))) c.flood(kRestFlood);
       }),
       "HTTP read body (chunked/unknown): the body exceeds the limit of 67108864 bytes", kCap},
      {"chunked",
       rest_after_request([](RestConn& c) {
         if (c.send(rest_ok_then("Transfer-Encoding: chunked\r\n\r\n"))) c.flood("10000\r\n" + kRestFlood + "\r\n");
       }),
       "HTTP read body (chunked/unknown): the body exceeds the limit of 67108864 bytes", kCap},
      {"the cap of invalid UTF-8",
       rest_after_request([&bad](RestConn& c) {
         if (!c.send(rest_ok_then("Content-Length: 67108864\r\n\r\n"))) return;
         for (uint64_t at = 0; at < kCap; at += bad.size())
           if (!c.send(bad)) return;
       }),
       "rest_reader: the body of 67108864 bytes passes the limit of 67108864 bytes once its invalid UTF-8 is replaced",
       kCap},
      {"40 MiB of invalid UTF-8",
       rest_after_request([&](RestConn& c) {
         if (!c.send(rest_ok_then("Content-Length: " + std::to_string(short_body) + "\r\n\r\n"))) return;
         for (uint64_t at = 0; at < short_body; at += bad.size())
           if (!c.send(bad)) return;
       }),
       "", short_body + short_body / 32},
  };
  for (Case& c : cases) {
    HostilePeer peer(c.peer);
    CallWatch watch;
    std::string err;
    OwnedFrame f{captured(err, [&] {
      return sorvan_read_rest((peer.url() + "/x").c_str(), R"({"timeout_ms": 5000, "max_body_bytes": 67108864})");
    })};
    watch.finish();
    peer.stop();
    EXPECT_EQ(f.h, nullptr) << c.what;
    if (!c.line.empty()) EXPECT_EQ(err, "[SorvaN REST] " + c.line + "\n") << c.what;
    else EXPECT_TRUE(starts_with(err, "[SorvaN REST] rest_reader: no records parsed from ")) << c.what << ": " << err;
    EXPECT_LT(watch.rss_growth(), c.held + kSlack) << c.what;
  }
}

// AddressSanitizer maps terabytes of shadow memory: no address-space limit there.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SORVAN_REST_TEST_ASAN 1
#endif
#endif
#if !defined(__SANITIZE_ADDRESS__) && !defined(SORVAN_REST_TEST_ASAN)
TEST(RestHostilePeers, AFailedAllocationFailsTheCallUnderAnAddressSpaceLimit) {
  // The read runs in a child of this test binary limited to 1 GiB of address
  // space, its cap lifted above that, against an endless body: the growing
  // body's allocation fails, the call fails with one line, the child lives.
  if (const char* url = std::getenv("SORVAN_REST_OOM_URL")) {
    std::string err;
    OwnedFrame f{captured(err, [&] {
      return sorvan_read_rest(url, R"({"timeout_ms": 5000, "max_body_bytes": 8589934592})");
    })};
    std::fprintf(stdout, "child line: %s", err.c_str());
    std::fflush(stdout);
    std::_Exit(f.h == nullptr && starts_with(err, "[SorvaN REST] HTTP read body (chunked/unknown): out of memory after ") &&
                       std::count(err.begin(), err.end(), '\n') == 1
                   ? 0
                   : 3);
  }
  HostilePeer peer(rest_after_request([](RestConn& c) {
    if (c.send(rest_ok_then("\r\n"))) c.flood(std::string(1 << 20, 'x'));
  }));
  // Everything the child needs is made before the fork: it only sets its
  // limit and runs the test binary again.
  std::vector<std::string> env_text = {"SORVAN_REST_OOM_URL=" + peer.url() + "/x"};
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "sorvan_engine_tests";
  std::string filter = "--gtest_filter=RestHostilePeers.AFailedAllocationFailsTheCallUnderAnAddressSpaceLimit";
  char* argv[] = {self.data(), filter.data(), nullptr};
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit limit{uint64_t{1} << 30, uint64_t{1} << 30};
    ::setrlimit(RLIMIT_AS, &limit);
    ::execve("/proc/self/exe", argv, envp.data());
    std::_Exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif
