// Peers that misbehave, for the tables of the network tests: scripted
// servers (one script per connection), clients that trickle or stall, and
// the clocks and memory readings the rows are checked with. Loopback only.
#pragma once

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/io/socket.h"
#include "engine/io/tcp_server.h"
#include "engine/runtime/profile.h"

namespace sorvan::test {

using PeerClock = std::chrono::steady_clock;

// The time-out the tables run with, and what a call may take beyond it
// (thread start-up, a busy machine).
inline constexpr int kPeerWindowMs = 400;
inline constexpr int kPeerSlackMs = 2500;

inline int64_t ms_since(PeerClock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(PeerClock::now() - t0).count();
}

// Little-endian bytes of an integer.
template <class T>
std::string le_bytes(T v0) {
  auto v = static_cast<std::make_unsigned_t<T>>(v0);
  std::string out(sizeof(T), '\0');
  for (std::size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<char>(v >> (8 * i));
  return out;
}

inline std::string bytes_text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// Blocking whole sends and exact receives on a test socket; false once the
// other side is gone.
inline bool put_bytes(int fd, std::string_view bytes) { return net::send_all(fd, bytes.data(), bytes.size()).ok(); }
inline bool get_bytes(int fd, std::size_t n) {
  std::string buf(n, '\0');
  return net::recv_exact(fd, buf.data(), n).ok();
}

// Sends `bytes` one at a time, a pause between them, until done or the
// connection fails.
inline void trickle(int fd, std::string_view bytes, int every_ms) {
  for (char c : bytes) {
    if (!net::send_all(fd, &c, 1).ok()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(every_ms));
  }
}

// Sends `piece` again and again until the peer stops taking it.
inline void send_forever(int fd, const std::string& piece) {
  while (net::send_all(fd, piece.data(), piece.size()).ok()) {
  }
}

// Waits until the peer closes (or the connection fails).
inline void wait_for_close(int fd) {
  char buf[4096];
  for (;;) {
    auto r = net::recv_some(fd, buf, sizeof buf);
    if (!r.ok() || *r == 0) return;
  }
}

// Waits, reading nothing, until the peer goes away (or the server stops).
inline void idle_until_closed(int fd) {
  for (;;) {
    pollfd p{fd, POLLRDHUP, 0};
    const int r = ::poll(&p, 1, 100);
    if (r < 0 && errno != EINTR) return;
    if (r > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) return;
  }
}

// Everything received until the peer closes, resets, or `limit_ms` passes.
inline std::string read_to_end(int fd, int limit_ms) {
  std::string out;
  const auto until = PeerClock::now() + std::chrono::milliseconds(limit_ms);
  char buf[65536];
  for (;;) {
    const int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(until - PeerClock::now()).count());
    if (left <= 0) return out;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) return out;
    const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) return out;
    out.append(buf, static_cast<std::size_t>(r));
  }
}

// A server on 127.0.0.1 that runs `script` on every connection it accepts
// (each on its own thread); stopping it ends the connections.
class PeerServer {
 public:
  using Script = std::function<void(int fd)>;
  explicit PeerServer(Script script) : script_(std::move(script)) {
    net::TcpServer::Options o;
    o.io_timeout_ms = 0;
    o.max_connections = 64;
    ok_ = server_.start(o, [this](net::Socket& s) { script_(s.fd()); }).ok();
  }
  ~PeerServer() { server_.stop(); }
  bool ok() const { return ok_; }
  uint16_t port() const { return server_.port(); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port()); }

 private:
  Script script_;
  net::TcpServer server_;
  bool ok_ = false;
};

// A client connection that does something in the background (trickles,
// stalls, floods) while the test reads what the server answers. Closing it
// (or destroying it) ends the background work.
class BusyClient {
 public:
  BusyClient(uint16_t port, std::function<void(int fd)> act) {
    auto s = net::connect_tcp("127.0.0.1", port, 2000, 0);
    if (!s) return;
    sock_ = std::move(s).value();
    const int fd = sock_.fd();
    worker_ = std::thread([fd, act = std::move(act)] { act(fd); });
  }
  ~BusyClient() { close(); }
  BusyClient(const BusyClient&) = delete;
  BusyClient& operator=(const BusyClient&) = delete;

  bool ok() const { return sock_.valid(); }
  int fd() const { return sock_.fd(); }
  void close() {
    if (sock_.valid()) ::shutdown(sock_.fd(), SHUT_RDWR);
    if (worker_.joinable()) worker_.join();
    sock_.close();
  }

 private:
  net::Socket sock_;
  std::thread worker_;
};

// Many connections that each send one byte a second (from one thread),
// holding whatever a server gives a connection that is still arriving.
class SlowCrowd {
 public:
  // `first` is sent at once on each connection; `then` one byte a second.
  SlowCrowd(uint16_t port, std::size_t n, std::string first, std::string then) {
    for (std::size_t i = 0; i < n; ++i) {
      auto s = net::connect_tcp("127.0.0.1", port, 2000, 0);
      if (!s) continue;
      if (!first.empty() && !put_bytes(s->fd(), first)) continue;
      socks_.push_back(std::move(s).value());
    }
    ticker_ = std::thread([this, then = std::move(then)] {
      for (std::size_t k = 0; !stop_.load(); ++k) {
        for (auto& s : socks_) {
          const char c = then.empty() ? 'x' : then[k % then.size()];
          (void)::send(s.fd(), &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        for (int i = 0; i < 20 && !stop_.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  ~SlowCrowd() {
    stop_ = true;
    ticker_.join();
  }
  std::size_t connected() const { return socks_.size(); }
  // Connections the server has closed meanwhile.
  std::size_t closed_by_server() const {
    std::size_t n = 0;
    for (const auto& s : socks_) {
      char c;
      const ssize_t r = ::recv(s.fd(), &c, 1, MSG_DONTWAIT | MSG_PEEK);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ++n;
    }
    return n;
  }

 private:
  std::vector<net::Socket> socks_;
  std::atomic<bool> stop_{false};
  std::thread ticker_;
};

// Enough descriptors for a crowd of connections (both of their ends live in
// the test process).
inline void allow_descriptors(rlim_t want) {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur >= want) return;
  r.rlim_cur = std::min(want, r.rlim_max);
  (void)::setrlimit(RLIMIT_NOFILE, &r);
}

// Resident memory growth over a stretch of a test.
class RssWatch {
 public:
  RssWatch() : before_(resident_memory_bytes()) {}
  uint64_t grown() const {
    const uint64_t now = resident_memory_bytes();
    return now > before_ ? now - before_ : 0;
  }

 private:
  uint64_t before_;
};

}  // namespace sorvan::test
