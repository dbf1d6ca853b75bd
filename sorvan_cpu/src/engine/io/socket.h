// TCP sockets for the network readers, the frame-exchange server and the
// cluster: connect with a deadline, whole-buffer send and receive with I/O
// time-outs, and a listening socket. Sends never raise SIGPIPE in the host
// (MSG_NOSIGNAL); interrupted calls are retried. Failures are values.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/base/result.h"

namespace sorvan::net {

// Owns one file descriptor; closes it on destruction.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() { close(); }
  Socket(Socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void close();

 private:
  int fd_ = -1;
};

// Connects to host:port (a name or an IPv4/IPv6 address; every address the
// name resolves to is tried in order) within connect_timeout_ms, then sets
// send/receive time-outs of io_timeout_ms on the connected socket. A time-out
// of 0 or less means none. Errors name host and port, e.g.
// "connect to 127.0.0.1:1: Connection refused (os error 111)".
Result<Socket> connect_tcp(const std::string& host, uint16_t port, int connect_timeout_ms, int io_timeout_ms);

// Send and receive time-outs of a connected socket (0 or less: none).
Status set_io_timeout(int fd, int timeout_ms);

// How long a transfer may take, for peers that trickle, stall or never stop.
// A per-call socket time-out alone is no bound: a peer sending one byte just
// before each time-out keeps a call alive for ever. A pace holds either bound
// or both:
//  - a minimum rate, as curl's low-speed limit: over each window of
//    `window_ms`, at least `min_bytes` must move, or what the transfer still
//    has to move when that is less (see `expect`). A slow but real transfer
//    of gigabytes goes on; a 1-byte-a-second peer fails after one window. The
//    first window also bounds the wait for the first byte.
//  - a deadline for the whole operation (`until`).
// One pace may span several sends and receives of one operation. A transfer
// that passes a bound fails as a time-out would ("receive timed out", "send
// timed out").
class TransferPace {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kDefaultMinBytes = 1024;

  // No bound at all.
  TransferPace() = default;
  // A minimum rate over windows of window_ms (0 or less: none).
  explicit TransferPace(int window_ms, std::size_t min_bytes = kDefaultMinBytes);
  // Adds a deadline for the whole operation.
  TransferPace& until(Clock::time_point deadline);

  // What the transfer still has to move, when known: a window then asks for
  // no more than that.
  void expect(uint64_t remaining) { remaining_ = remaining; }
  // Records n bytes moved.
  void moved(std::size_t n);
  // How long the next wait may last, in milliseconds (-1: no bound), after
  // closing every window that has ended; fails when a bound has been passed.
  Result<int> next_wait();

 private:
  int window_ms_ = 0;
  std::size_t min_bytes_ = kDefaultMinBytes;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point window_end_{};
  uint64_t moved_in_window_ = 0;
  uint64_t remaining_ = UINT64_MAX;
  uint64_t need_ = 0;  // what the open window must move
  bool started_ = false;
};

// Sends all n bytes. A time-out fails with "send timed out". With a pace, the
// socket's own time-out is not used: the pace alone bounds the send.
Status send_all(int fd, const void* data, std::size_t n, TransferPace* pace = nullptr);

// Receives up to cap bytes; 0 means the peer closed the connection. A time-out
// fails with "receive timed out".
Result<std::size_t> recv_some(int fd, void* buf, std::size_t cap, TransferPace* pace = nullptr);

// Receives exactly n bytes; a close before that fails with
// "connection closed after X of N bytes".
Status recv_exact(int fd, void* buf, std::size_t n, TransferPace* pace = nullptr);

// A listening TCP socket bound to address:port (port 0 picks a free one),
// SO_REUSEADDR set. Errors: "bind 127.0.0.1:5000: Address already in use (os error 98)".
Result<Socket> listen_tcp(const std::string& address, uint16_t port, int backlog = 128);

// The port a bound socket listens on.
Result<uint16_t> local_port(int fd);

}  // namespace sorvan::net
