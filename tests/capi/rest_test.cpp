// sorvan_read_rest: return values and stderr lines.
#include <gtest/gtest.h>

#include <string>

#include "engine/io/socket.h"
#include "engine/io/tcp_server.h"
#include "sorvan.h"
#include "test_util.h"

using sorvan::test::stderr_of;

namespace {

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
