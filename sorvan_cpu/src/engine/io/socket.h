// TCP sockets for the network readers, the frame-exchange server and the
// cluster: connect with a deadline, whole-buffer send and receive with I/O
// time-outs, and a listening socket. Sends never raise SIGPIPE in the host
// (MSG_NOSIGNAL); interrupted calls are retried. Failures are values.
#pragma once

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

// Sends all n bytes. A time-out fails with "send timed out".
Status send_all(int fd, const void* data, std::size_t n);

// Receives up to cap bytes; 0 means the peer closed the connection. A time-out
// fails with "receive timed out".
Result<std::size_t> recv_some(int fd, void* buf, std::size_t cap);

// Receives exactly n bytes; a close before that fails with
// "connection closed after X of N bytes".
Status recv_exact(int fd, void* buf, std::size_t n);

// A listening TCP socket bound to address:port (port 0 picks a free one),
// SO_REUSEADDR set. Errors: "bind 127.0.0.1:5000: Address already in use (os error 98)".
Result<Socket> listen_tcp(const std::string& address, uint16_t port, int backlog = 128);

// The port a bound socket listens on.
Result<uint16_t> local_port(int fd);

}  // namespace sorvan::net
