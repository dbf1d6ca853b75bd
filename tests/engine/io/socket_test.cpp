#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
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

// Whatever a handler throws ends its connection, never the process; the
// server goes on serving.
TEST(Socket, HandlerThatThrowsEndsOnlyItsConnection) {
  TcpServer server;
  ASSERT_TRUE(server.start({}, [](Socket& s) {
                      char c;
                      if (recv_exact(s.fd(), &c, 1).ok() && c == '!') throw std::bad_alloc();
                      (void)send_all(s.fd(), &c, 1);
                    }).ok());
  for (const char c : {'!', 'a', '!', 'b'}) {
    auto conn = connect_tcp("127.0.0.1", server.port(), 2000, 2000);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(send_all(conn->fd(), &c, 1).ok());
    char back = 0;
    auto r = recv_some(conn->fd(), &back, 1);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, c == '!' ? 0u : 1u) << c;
    if (c != '!') {
      EXPECT_EQ(back, c);
    }
  }
  server.stop();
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

// A pace bounds a transfer as a whole: peers that trickle, stall or never stop
// fail after one window (or at the deadline), while a slow but steady transfer
// goes on.
TEST(Socket, PaceFailsTricklesAndStallsButNotSteadyTransfers) {
  using Clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  struct PaceCase {
    const char* what;
    std::size_t chunk;     // bytes the peer sends at a time
    int every_ms;          // pause between chunks
    std::size_t total;     // bytes the peer sends in all (then it waits)
    std::size_t want;      // bytes the reader asks for; 0: read until the peer closes
    int window_ms;         // the pace's window
    int deadline_ms;       // 0: none
    bool ok;
    int max_ms;            // the call ends by then
  };
  const PaceCase cases[] = {
      {"1 byte a tick: one window", 1, 20, 1 << 20, 0, 400, 0, false, 1500},
      {"silent peer: one window", 0, 0, 0, 8, 300, 0, false, 1200},
      {"steady 8 KiB chunks go on past many windows", 8192, 20, 80 * 8192, 80 * 8192, 100, 0, true, 6000},
      {"a short message trickled within a window", 1, 10, 12, 12, 400, 0, true, 1200},
      {"endless fast peer: the deadline", 8192, 1, SIZE_MAX, 0, 300, 500, false, 1500},
      {"stall after the header", 4, 0, 4, 4 + 100, 300, 0, false, 1200},
  };
  for (const PaceCase& c : cases) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Socket reader(fds[0]), peer(fds[1]);
    std::atomic<bool> stop{false};
    std::thread sender([&] {
      std::string chunk(c.chunk ? c.chunk : 1, 'x');
      std::size_t sent = 0;
      while (!stop && sent < c.total && c.chunk) {
        if (!send_all(peer.fd(), chunk.data(), std::min(c.chunk, c.total - sent)).ok()) break;
        sent += std::min(c.chunk, c.total - sent);
        if (c.every_ms) std::this_thread::sleep_for(milliseconds(c.every_ms));
      }
      while (!stop) std::this_thread::sleep_for(milliseconds(5));
    });
    TransferPace pace(c.window_ms);
    if (c.deadline_ms) pace.until(Clock::now() + milliseconds(c.deadline_ms));
    const auto began = Clock::now();
    Status st = ok_status();
    if (c.want) {
      std::string buf(c.want, '\0');
      st = recv_exact(reader.fd(), buf.data(), buf.size(), &pace);
    } else {
      char buf[65536];
      for (;;) {
        auto r = recv_some(reader.fd(), buf, sizeof buf, &pace);
        if (!r.ok()) {
          st = r.take_error();
          break;
        }
        if (*r == 0) break;
      }
    }
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - began).count();
    stop = true;
    ::shutdown(peer.fd(), SHUT_RDWR);
    sender.join();
    EXPECT_EQ(st.ok(), c.ok) << c.what << ": " << (st.ok() ? "" : st.error());
    if (!c.ok) {
      EXPECT_EQ(st.error(), "receive timed out") << c.what;
    }
    EXPECT_LT(took, c.max_ms) << c.what;
  }
}

TEST(Socket, PacedSendToAPeerThatNeverReadsTimesOut) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Socket writer(fds[0]), peer(fds[1]);
  std::string big(64 << 20, 'x');
  TransferPace pace(300);
  const auto began = std::chrono::steady_clock::now();
  Status st = send_all(writer.fd(), big.data(), big.size(), &pace);
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "send timed out");
  EXPECT_LT(took, 2000);
}
