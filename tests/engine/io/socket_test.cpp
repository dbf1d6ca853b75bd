#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "engine/io/socket.h"
#include "engine/io/tcp_server.h"

using namespace sorvan;
using namespace sorvan::net;

namespace {

// Echoes every byte back until the client closes.
void echo(Socket& s) {
  char buf[256];
  for (;;) {
    auto r = recv_some(s.fd(), buf, sizeof buf);
    if (!r.ok() || *r == 0) return;
    if (!send_all(s.fd(), buf, *r).ok()) return;
  }
}

}  // namespace

TEST(Socket, ConnectFailuresNameTheEndpoint) {
  // Port 1 on loopback: nothing listens there.
  auto r = connect_tcp("127.0.0.1", 1, 2000, 1000);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error_kind(), ErrorKind::Io);
  EXPECT_NE(r.error().find("connect to 127.0.0.1:1: "), std::string::npos) << r.error();
}

TEST(Socket, EchoThroughServerAndExactReceive) {
  TcpServer server;
  ASSERT_TRUE(server.start({}, echo).ok());
  ASSERT_TRUE(server.running());
  ASSERT_NE(server.port(), 0);
  auto c = connect_tcp("127.0.0.1", server.port(), 2000, 2000);
  ASSERT_TRUE(c.ok()) << c.error();
  std::string big(1 << 20, 'x');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
  std::thread writer([&] { ASSERT_TRUE(send_all(c->fd(), big.data(), big.size()).ok()); });
  std::string back(big.size(), '\0');
  ASSERT_TRUE(recv_exact(c->fd(), back.data(), back.size()).ok());
  writer.join();
  EXPECT_EQ(back, big);
  // A close before the announced bytes arrive is an error, not a short read.
  ::shutdown(c->fd(), SHUT_WR);
  char more[8];
  auto st = recv_exact(c->fd(), more, sizeof more);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "connection closed after 0 of 8 bytes");
  server.stop();
  EXPECT_FALSE(server.running());
  server.stop();  // twice is harmless
}

TEST(Socket, StartTwiceFailsAndRestartWorks) {
  TcpServer server;
  ASSERT_TRUE(server.start({}, echo).ok());
  auto again = server.start({}, echo);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "server already running");
  server.stop();
  ASSERT_TRUE(server.start({}, echo).ok());
  EXPECT_TRUE(connect_tcp("127.0.0.1", server.port(), 2000, 2000).ok());
  server.stop();
}

TEST(Socket, BindConflictIsAnError) {
  TcpServer a, b;
  ASSERT_TRUE(a.start({}, echo).ok());
  TcpServer::Options o;
  o.port = a.port();
  auto st = b.start(o, echo);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("bind 127.0.0.1:"), std::string::npos) << st.error();
  EXPECT_FALSE(b.running());
}

TEST(Socket, SilentClientIsDroppedAfterTimeoutWhileOthersAreServed) {
  TcpServer server;
  TcpServer::Options o;
  o.io_timeout_ms = 300;
  ASSERT_TRUE(server.start(o, echo).ok());
  auto silent = connect_tcp("127.0.0.1", server.port(), 2000, 5000);
  ASSERT_TRUE(silent.ok());
  auto other = connect_tcp("127.0.0.1", server.port(), 2000, 5000);
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(send_all(other->fd(), "hi", 2).ok());
  char two[2];
  ASSERT_TRUE(recv_exact(other->fd(), two, 2).ok());
  EXPECT_EQ(std::string(two, 2), "hi");
  // The server times the silent one out and closes it: we read end of stream.
  char b;
  auto r = recv_some(silent->fd(), &b, 1);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, 0u);
  server.stop();
}

TEST(Socket, ConnectionsAboveTheCapAreClosed) {
  std::atomic<int> served{0};
  TcpServer server;
  TcpServer::Options o;
  o.max_connections = 1;
  ASSERT_TRUE(server.start(o, [&](Socket& s) {
                      ++served;
                      echo(s);
                    }).ok());
  auto first = connect_tcp("127.0.0.1", server.port(), 2000, 5000);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(send_all(first->fd(), "a", 1).ok());
  char c;
  ASSERT_TRUE(recv_exact(first->fd(), &c, 1).ok());
  auto second = connect_tcp("127.0.0.1", server.port(), 2000, 5000);
  ASSERT_TRUE(second.ok());
  auto r = recv_some(second->fd(), &c, 1);
  EXPECT_TRUE(!r.ok() || *r == 0);  // closed (or reset) without service
  EXPECT_EQ(served.load(), 1);
  // stop() ends the open connection rather than waiting for its client.
  auto t0 = std::chrono::steady_clock::now();
  server.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST(Socket, SendToClosedPeerIsAnErrorNotASignal) {
  TcpServer server;
  ASSERT_TRUE(server.start({}, [](Socket&) {}).ok());  // closes at once
  auto c = connect_tcp("127.0.0.1", server.port(), 2000, 2000);
  ASSERT_TRUE(c.ok());
  std::string chunk(1 << 16, 'z');
  Status st;
  for (int i = 0; i < 200 && st.ok(); ++i) st = send_all(c->fd(), chunk.data(), chunk.size());
  EXPECT_FALSE(st.ok());  // EPIPE / ECONNRESET as a value; the process lives
  server.stop();
}
