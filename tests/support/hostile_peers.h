// Peers that misbehave, for the tables of the network tests: scripted
// servers (one script per connection: trickle, stall, lie, flood, never
// answer), clients that trickle, stall or flood, and the clocks, memory and
// directory readings the rows are checked with. Loopback only.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/io/socket.h"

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

// A listening TCP socket on 127.0.0.1 at a free port: its descriptor (-1 when
// the machine gives none) and the port in `port`.
inline int listen_loopback(int backlog, int& port) {
  port = 0;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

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

// A peer on 127.0.0.1 that runs a script on every connection it accepts,
// each on its own thread: on the connection's descriptor (raw blocking
// calls), or through Conn, whose every wait also ends when the peer stops,
// so a script never outlives its peer; HTTP request heads are read whole.
class HostilePeer {
 public:
  struct Request {
    std::string method, target, head;
  };

  // One accepted connection. Every wait also ends when the peer stops, so a
  // script never outlives its peer.
  class Conn {
   public:
    Conn(int fd, int stop_fd, std::atomic<uint64_t>& sent) : fd_(fd), stop_fd_(stop_fd), sent_(sent) {}

    int fd() const { return fd_; }

    // Reads up to the end of the request head; false when the client went
    // away first. Bytes of a request body are left unread.
    bool read_head(Request& r) {
      std::string got;
      char c;
      while (got.size() < (1u << 20)) {
        if (!wait(POLLIN, -1)) return false;
        const ssize_t n = ::recv(fd_, &c, 1, MSG_DONTWAIT);
        if (n == 0) return false;
        if (n < 0) {
          if (errno == EAGAIN || errno == EINTR) continue;
          return false;
        }
        got.push_back(c);
        if (got.size() >= 4 && got.compare(got.size() - 4, 4, "\r\n\r\n") == 0) break;
      }
      r.head = got;
      const std::size_t sp = got.find(' ');
      r.method = got.substr(0, sp);
      const std::size_t sp2 = got.find(' ', sp + 1);
      r.target = got.substr(sp + 1, sp2 - sp - 1);
      return true;
    }
    // Reads and drops n bytes of a request body.
    bool skip(uint64_t n) {
      char buf[65536];
      while (n > 0) {
        if (!wait(POLLIN, -1)) return false;
        const ssize_t got = ::recv(fd_, buf, std::min<uint64_t>(n, sizeof buf), MSG_DONTWAIT);
        if (got == 0) return false;
        if (got < 0) {
          if (errno == EAGAIN || errno == EINTR) continue;
          return false;
        }
        n -= static_cast<uint64_t>(got);
      }
      return true;
    }
    // Sends every byte; false when the client is gone or the peer stops.
    bool send(std::string_view bytes) {
      while (!bytes.empty()) {
        if (!wait(POLLOUT, -1)) return false;
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
          if (errno == EAGAIN || errno == EINTR) continue;
          return false;
        }
        sent_ += static_cast<uint64_t>(n);
        bytes.remove_prefix(static_cast<std::size_t>(n));
      }
      return true;
    }
    // `bytes` one byte at a time, `every_ms` apart (the last repeated for ever
    // when `endless`).
    bool trickle(std::string_view bytes, int every_ms, bool endless = false) {
      for (std::size_t i = 0;; ++i) {
        if (i >= bytes.size() && !endless) return true;
        if (!send(bytes.substr(std::min(i, bytes.size() - 1), 1)) || !pause(every_ms)) return false;
      }
    }
    // `chunk` again and again until the client goes or the peer stops.
    void flood(std::string_view chunk) {
      while (send(chunk)) {
      }
    }
    // Waits ms (false: the peer stops).
    bool pause(int ms) {
      pollfd p{stop_fd_, POLLIN, 0};
      return ::poll(&p, 1, ms) == 0;
    }
    // Neither reads nor writes until the client closes or the peer stops.
    void hold() {
      pollfd p[2] = {{fd_, POLLRDHUP, 0}, {stop_fd_, POLLIN, 0}};
      while (::poll(p, 2, -1) < 0 && errno == EINTR) {
      }
    }

   private:
    bool wait(short events, int ms) {
      pollfd p[2] = {{fd_, events, 0}, {stop_fd_, POLLIN, 0}};
      for (;;) {
        const int r = ::poll(p, 2, ms);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0 || (p[1].revents & POLLIN)) return false;
        if (p[0].revents & (POLLERR | POLLNVAL)) return false;
        return true;
      }
    }
    int fd_;
    int stop_fd_;
    std::atomic<uint64_t>& sent_;
  };

  using Script = std::function<void(Conn&)>;
  // A script on the connection's descriptor itself (blocking calls; stop()
  // shuts the connection down, which ends them).
  using FdScript = std::function<void(int fd)>;

  explicit HostilePeer(FdScript script) : HostilePeer(Script([s = std::move(script)](Conn& c) { s(c.fd()); })) {}
  explicit HostilePeer(Script script) : script_(std::move(script)) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) == 0) {
      stop_r_ = p[0];
      stop_w_ = p[1];
    }
    fd_ = listen_loopback(64, port_);
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~HostilePeer() { stop(); }
  HostilePeer(const HostilePeer&) = delete;
  HostilePeer& operator=(const HostilePeer&) = delete;

  bool ok() const { return port_ != 0 && accept_thread_.joinable(); }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url() const { return "http://" + address(); }
  uint64_t bytes_sent() const { return sent_.load(); }
  int connections() const { return connections_.load(); }

  // Ends every connection and joins every thread.
  void stop() {
    if (stop_w_ < 0) return;
    char c = 1;
    (void)!::write(stop_w_, &c, 1);
    if (accept_thread_.joinable()) accept_thread_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> l(mu_);
      threads.swap(threads_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads) t.join();
    for (int fd : {fd_, stop_r_, stop_w_}) ::close(fd);
    fd_ = stop_r_ = stop_w_ = -1;
  }

 private:
  void accept_loop() {
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_r_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents & POLLIN) return;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++connections_;
      std::lock_guard<std::mutex> l(mu_);
      open_.insert(c);
      threads_.emplace_back([this, c] {
        Conn conn(c, stop_r_, sent_);
        script_(conn);
        std::lock_guard<std::mutex> closing(mu_);
        open_.erase(c);
        ::close(c);
      });
    }
  }

  Script script_;
  int fd_ = -1, stop_r_ = -1, stop_w_ = -1;
  int port_ = 0;
  std::atomic<uint64_t> sent_{0};
  std::atomic<int> connections_{0};
  std::mutex mu_;  // guards threads_ and open_
  std::vector<std::thread> threads_;
  std::set<int> open_;  // connections whose script still runs
  std::thread accept_thread_;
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

// Resident memory growth over a stretch of a test, and how many entries a
// directory holds meanwhile: sampled every few milliseconds while it lives.
class CallWatch {
 public:
  explicit CallWatch(std::string dir = {}) : dir_(std::move(dir)), start_rss_(resident_bytes()) {
    thread_ = std::thread([this] {
      while (!done_) {
        peak_rss_ = std::max(peak_rss_.load(), resident_bytes());
        if (!dir_.empty()) {
          std::error_code ec;
          std::size_t n = 0;
          for (auto it = std::filesystem::directory_iterator(dir_, ec); !ec && it != std::filesystem::directory_iterator();
               it.increment(ec))
            ++n;
          most_entries_ = std::max(most_entries_.load(), n);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  ~CallWatch() { finish(); }

  // Stops sampling; the seconds since the watch started.
  double finish() {
    if (thread_.joinable()) {
      done_ = true;
      thread_.join();
      seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - began_).count();
    }
    return seconds_;
  }
  // The highest resident memory seen over the start, and the resident memory
  // now over the start.
  uint64_t rss_growth() const { return peak_rss_ > start_rss_ ? peak_rss_ - start_rss_ : 0; }
  uint64_t grown() const {
    const uint64_t now = resident_bytes();
    return now > start_rss_ ? now - start_rss_ : 0;
  }
  std::size_t most_entries() const { return most_entries_; }

  static uint64_t resident_bytes() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    unsigned long long size = 0, resident = 0;
    const int got = std::fscanf(f, "%llu %llu", &size, &resident);
    std::fclose(f);
    return got == 2 ? resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) : 0;
  }

 private:
  std::string dir_;
  const std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();
  const uint64_t start_rss_;
  std::atomic<uint64_t> peak_rss_{0};
  std::atomic<std::size_t> most_entries_{0};
  std::atomic<bool> done_{false};
  double seconds_ = 0;
  std::thread thread_;
};

}  // namespace sorvan::test
