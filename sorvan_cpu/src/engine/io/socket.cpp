/*
 * Implements TCP client and server plumbing over POSIX sockets: resolving and connecting with a
 * bounded connect, opening a listening socket, and loops that send or receive whole buffers. A
 * Socket owns one descriptor and closes it on destruction or move-assignment, so each early return
 * in connect_tcp and listen_tcp also closes a half-set-up socket. Transfers run in one of two
 * modes. Without a TransferPace, blocking calls rely on the socket's SO_RCVTIMEO/SO_SNDTIMEO, and
 * EAGAIN is reported as a time-out. With a pace, each call first polls under the bound from
 * next_wait, then does a non-blocking send or recv and reports the bytes moved back to the pace.
 */
#include "engine/io/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "engine/io/file_util.h"

namespace sorvan::net {

// The self-check matters because close() runs first: moving a socket into itself would otherwise
// close its own descriptor and keep -1.
Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void Socket::close() {
  // Resetting to -1 makes a second close, or the destructor after close, a no-op.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

std::string endpoint_text(const std::string& host, uint16_t port) {
  // A colon means an IPv6 literal, which is bracketed so the port stays readable, e.g.
  // "[::1]:8080".
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Waits for the non-blocking connect on fd to finish; 0 or an errno value.
int finish_connect(int fd, int timeout_ms) {
  // POLLOUT fires when the pending connect completes, whether it succeeded or failed; the outcome
  // is read from SO_ERROR afterwards.
  pollfd p{fd, POLLOUT, 0};
  // The deadline is fixed once, so retries after EINTR wait only for the time that is left.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // A connect time-out of 0 or less polls with -1, which waits until the kernel settles the
    // connect.
    int wait = -1;
    if (timeout_ms > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return ETIMEDOUT;
      wait = static_cast<int>(left.count());
    }
    int r = ::poll(&p, 1, wait);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (r == 0) return ETIMEDOUT;
    int err = 0;
    socklen_t len = sizeof err;
    // SO_ERROR holds 0 on success or the connect's own errno, e.g. ECONNREFUSED, which is returned
    // as is.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
  }
}

}  // namespace

// An all-zero timeval disables the time-out, so a timeout_ms of 0 or less clears any earlier
// setting.
Status set_io_timeout(int fd, int timeout_ms) {
  timeval tv{};
  if (timeout_ms > 0) {
    // E.g. 2500 ms becomes 2 s and 500000 µs.
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = (timeout_ms % 1000) * 1000;
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
    return make_error(ErrorKind::Io, "set socket time-out: " + os_error_text(errno));
  return ok_status();
}

// Addresses are tried in resolver order. The first one that connects, returns to blocking mode and
// accepts the time-outs is returned.
Result<Socket> connect_tcp(const std::string& host, uint16_t port, int connect_timeout_ms, int io_timeout_ms) {
  const std::string where = endpoint_text(host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (gai != 0) return make_error(ErrorKind::Io, fmt::format("resolve {}: {}", host, ::gai_strerror(gai)));
  // Holds the errno of the most recent failed address, so the final error describes the last
  // attempt; ECONNREFUSED stands only when no address was tried.
  int last = ECONNREFUSED;
  for (addrinfo* a = list; a; a = a->ai_next) {
    // The socket is non-blocking so that connect can be bounded by finish_connect; on each
    // continue, the Socket's destructor closes it.
    Socket s(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    if (!s.valid()) {
      last = errno;
      continue;
    }
    int r = ::connect(s.fd(), a->ai_addr, a->ai_addrlen);
    int err = 0;
    // EINPROGRESS is the normal answer of a non-blocking connect; any other errno fails this
    // address at once.
    if (r != 0) err = errno == EINPROGRESS ? finish_connect(s.fd(), connect_timeout_ms) : errno;
    if (err != 0) {
      last = err;
      continue;
    }
    // The socket goes back to blocking mode so that later unpaced sends and receives block under
    // SO_RCVTIMEO/SO_SNDTIMEO.
    int flags = ::fcntl(s.fd(), F_GETFL);
    if (flags < 0 || ::fcntl(s.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
      last = errno;
      continue;
    }
    // TCP_NODELAY turns off Nagle batching, so small writes go out without waiting to be merged.
    int one = 1;
    ::setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A failure to set time-outs ends the whole call rather than trying the next address.
    if (auto st = set_io_timeout(s.fd(), io_timeout_ms); !st.ok()) {
      ::freeaddrinfo(list);
      return st.take_error();
    }
    ::freeaddrinfo(list);
    return s;
  }
  ::freeaddrinfo(list);
  // Time-outs get their own wording; other errors use the OS text.
  if (last == ETIMEDOUT) return make_error(ErrorKind::Io, fmt::format("connect to {}: timed out", where));
  return make_error(ErrorKind::Io, fmt::format("connect to {}: {}", where, os_error_text(last)));
}

// A negative window is stored as 0, which turns the rate bound off.
TransferPace::TransferPace(int window_ms, std::size_t min_bytes)
    : window_ms_(window_ms > 0 ? window_ms : 0), min_bytes_(min_bytes) {}

TransferPace& TransferPace::until(Clock::time_point deadline) {
  // Taking the minimum means until can only tighten the deadline; with several calls, the earliest
  // deadline wins.
  deadline_ = std::min(deadline_, deadline);
  return *this;
}

void TransferPace::moved(std::size_t n) {
  // Counts toward the open window; next_wait resets it when a new window starts.
  moved_in_window_ += n;
  // Once what was expected has arrived, what follows is of unknown length.
  remaining_ = remaining_ > n ? remaining_ - n : UINT64_MAX;
}

Result<int> TransferPace::next_wait() {
  const auto now = Clock::now();
  // The whole-operation deadline is checked first and fails regardless of the rate.
  if (now >= deadline_) return make_error(ErrorKind::Io, "timed out");
  Clock::time_point bound = deadline_;
  if (window_ms_ > 0) {
    // The first call opens the first window, so the first window also bounds the wait for the
    // first byte.
    if (!started_ || now >= window_end_) {
      // A window ends: it had to move its share. (Windows with no wait inside
      // them are closed together; each owed the same share.)
      if (started_ && moved_in_window_ < need_) return make_error(ErrorKind::Io, "timed out");
      started_ = true;
      window_end_ = now + std::chrono::milliseconds(window_ms_);
      moved_in_window_ = 0;
      // The share is capped by what is left. E.g. with min_bytes 1024 and 300 bytes expected, the
      // window needs only 300.
      need_ = std::min<uint64_t>(min_bytes_, remaining_);
    }
    // A poll never outlasts the open window, so the window can be judged as soon as it ends.
    bound = std::min(bound, window_end_);
  }
  // With no deadline and no window, -1 lets poll block indefinitely.
  if (bound == Clock::time_point::max()) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(bound - now).count();
  // The duration cast truncates to whole milliseconds, so +1 makes poll wake at or after the bound
  // rather than just before it; the result is at least 1 and at most INT32_MAX.
  return static_cast<int>(std::clamp<int64_t>(left + 1, 1, INT32_MAX));
}

namespace {

// Waits until fd is ready for `events` under the pace; fails with
// "<what> timed out" once a bound of the pace is passed.
Status wait_ready(int fd, short events, TransferPace& pace, const char* what) {
  // A poll that returns 0 loops back to next_wait, which either opens a new window or fails once a
  // bound has passed.
  for (;;) {
    auto wait = pace.next_wait();
    if (!wait) return make_error(ErrorKind::Io, fmt::format("{} timed out", what));
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, *wait);
    if (r < 0) {
      if (errno == EINTR) continue;
      return make_error(ErrorKind::Io, fmt::format("{}: {}", what, os_error_text(errno)));
    }
    // A positive count also covers POLLERR and POLLHUP; the following send or recv then reports
    // the actual condition.
    if (r > 0) return ok_status();
  }
}

}  // namespace

Status send_all(int fd, const void* data, std::size_t n, TransferPace* pace) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    if (pace) SV_TRY(wait_ready(fd, POLLOUT, *pace, "send"));
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of SIGPIPE. With a pace,
    // MSG_DONTWAIT makes the pace's poll the only wait.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL | (pace ? MSG_DONTWAIT : 0));
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // With a pace, EAGAIN after a ready poll just means the buffer filled again, so the loop
        // waits once more.
        if (pace) continue;
        // Without a pace, a blocking send only returns EAGAIN when SO_SNDTIMEO expires.
        return make_error(ErrorKind::Io, "send timed out");
      }
      return make_error(ErrorKind::Io, "send: " + os_error_text(errno));
    }
    // A short write is recorded and the rest is sent from the advanced pointer.
    if (pace) pace->moved(static_cast<std::size_t>(w));
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return ok_status();
}

Result<std::size_t> recv_some(int fd, void* buf, std::size_t cap, TransferPace* pace) {
  for (;;) {
    if (pace) SV_TRY(wait_ready(fd, POLLIN, *pace, "receive"));
    // cap bytes is the most one call may return; a smaller count is normal.
    ssize_t r = ::recv(fd, buf, cap, pace ? MSG_DONTWAIT : 0);
    // A result of 0 means the peer has closed. It is returned as 0, and recv_exact turns it into
    // an error.
    if (r >= 0) {
      if (pace) pace->moved(static_cast<std::size_t>(r));
      return static_cast<std::size_t>(r);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (pace) continue;
      return make_error(ErrorKind::Io, "receive timed out");
    }
    return make_error(ErrorKind::Io, "receive: " + os_error_text(errno));
  }
}

// Before each receive, the pace is told how much is still missing. E.g. 100 bytes wanted with 60
// received sets expect(40), so a window never demands more than can still arrive.
Status recv_exact(int fd, void* buf, std::size_t n, TransferPace* pace) {
  auto* p = static_cast<uint8_t*>(buf);
  std::size_t got = 0;
  while (got < n) {
    if (pace) pace->expect(n - got);
    SV_ASSIGN(std::size_t r, recv_some(fd, p + got, n - got, pace));
    // The message reports progress, e.g. "connection closed after 60 of 100 bytes".
    if (r == 0) return make_error(ErrorKind::Io, fmt::format("connection closed after {} of {} bytes", got, n));
    got += r;
  }
  return ok_status();
}

Result<Socket> listen_tcp(const std::string& address, uint16_t port, int backlog) {
  const std::string where = endpoint_text(address, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICHOST requires a literal address, so no name lookup happens; AI_PASSIVE applies to a
  // null host.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  int gai = ::getaddrinfo(address.c_str(), service.c_str(), &hints, &list);
  // A resolve failure here means the address text cannot be parsed, so it is reported as invalid
  // input.
  if (gai != 0) return make_error(ErrorKind::InvalidInput, fmt::format("bind {}: {}", where, ::gai_strerror(gai)));
  // Only the first resolved address is bound.
  Socket s(::socket(list->ai_family, list->ai_socktype | SOCK_CLOEXEC, list->ai_protocol));
  if (!s.valid()) {
    int e = errno;
    ::freeaddrinfo(list);
    return make_error(ErrorKind::Io, fmt::format("socket: {}", os_error_text(e)));
  }
  int one = 1;
  ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(s.fd(), list->ai_addr, list->ai_addrlen) != 0) {
    int e = errno;
    ::freeaddrinfo(list);
    return make_error(ErrorKind::Io, fmt::format("bind {}: {}", where, os_error_text(e)));
  }
  ::freeaddrinfo(list);
  // The address list is already freed here, so only the Socket needs cleanup on a listen failure.
  if (::listen(s.fd(), backlog) != 0)
    return make_error(ErrorKind::Io, fmt::format("listen {}: {}", where, os_error_text(errno)));
  return s;
}

// Useful after binding port 0, to learn which port the kernel picked.
Result<uint16_t> local_port(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return make_error(ErrorKind::Io, "getsockname: " + os_error_text(errno));
  // The port field is stored in network byte order, and ntohs converts it for the caller.
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return make_error(ErrorKind::Io, "getsockname: not an internet socket");
}

}  // namespace sorvan::net
