// Test helpers for peers that misbehave: an HTTP peer on 127.0.0.1 that runs
// a script per connection (trickle, stall, floods, never answer), and a
// watch that samples the process's resident memory and the entries of a
// directory while a call runs. Used by the REST reader's and the object
// stores' tables of hostile peers.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace sorvan::test {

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

  explicit HostilePeer(Script script) : script_(std::move(script)) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) == 0) {
      stop_r_ = p[0];
      stop_w_ = p[1];
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~HostilePeer() { stop(); }
  HostilePeer(const HostilePeer&) = delete;
  HostilePeer& operator=(const HostilePeer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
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
      threads_.emplace_back([this, c] {
        Conn conn(c, stop_r_, sent_);
        script_(conn);
        ::close(c);
      });
    }
  }

  Script script_;
  int fd_ = -1, stop_r_ = -1, stop_w_ = -1;
  int port_ = 0;
  std::atomic<uint64_t> sent_{0};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<std::thread> threads_;
  std::thread accept_thread_;
};

// Samples, every few milliseconds while it lives, the process's resident
// memory (its growth over the start) and how many entries a directory holds.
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
  uint64_t rss_growth() const { return peak_rss_ > start_rss_ ? peak_rss_ - start_rss_ : 0; }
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
