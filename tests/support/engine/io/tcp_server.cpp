/*
 * Implements TcpServer. start binds the listener, creates an eventfd for waking, and runs
 * accept_loop on its own thread. accept_loop polls the listener and that eventfd, and counts each
 * accepted connection in active_ and open_ under mu_. It then hands the connection to a detached
 * thread running serve, which calls the handler and then releases its slot, notifying idle_ when
 * none are left. stop sets stopping_, wakes the poll through the eventfd, joins the accept thread,
 * shuts down the connections still open and waits on idle_ until every handler has returned;
 * lifecycle_ keeps start and stop from overlapping.
 */
#include "engine/io/tcp_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "engine/io/file_util.h"

namespace sorvan::net {

namespace {

// Accept failures that say nothing about the listener itself.
bool transient_accept_error(int err) {
  // These errors concern one pending connection or a passing shortage, so the loop retries them;
  // any other errno ends the server through on_fatal.
  switch (err) {
    case EINTR: case ECONNABORTED: case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:
    case EAGAIN: case EPROTO: case EPERM: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN:
    case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH: case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

}  // namespace

Status TcpServer::start(Options options, Handler handler) {
  std::lock_guard<std::mutex> life(lifecycle_);
  if (running_.load()) return make_error(ErrorKind::InvalidInput, "server already running");
  // A server that ended on a fatal accept error still has its thread to join.
  if (accept_thread_.joinable()) {
    // Handlers from the previous run must finish before handler_ is replaced below, since their
    // serve threads still call it.
    accept_thread_.join();
    std::unique_lock<std::mutex> lock(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    idle_.wait(lock, [this] { return active_ == 0; });
  }
  SV_ASSIGN(Socket listener, listen_tcp(options.address, options.port));
  SV_ASSIGN(uint16_t bound, local_port(listener.fd()));
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return make_error(ErrorKind::Io, "eventfd: " + os_error_text(errno));
  // Only a run that ended on a fatal error leaves a descriptor here, because stop resets wake_fd_
  // to -1.
  if (wake_fd_ >= 0) ::close(wake_fd_);
  wake_fd_ = wake;
  options_ = std::move(options);
  handler_ = std::move(handler);
  listener_ = std::move(listener);
  // Every field is set before the thread starts, so accept_loop reads options_, listener_ and
  // wake_fd_ without locking.
  port_.store(bound);
  stopping_.store(false);
  running_.store(true);
  accept_thread_ = std::thread([this] { accept_loop(); });
  return ok_status();
}

void TcpServer::accept_loop() {
  pollfd fds[2] = {{listener_.fd(), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  for (;;) {
    fds[0].revents = fds[1].revents = 0;
    int r = ::poll(fds, 2, -1);
    // Checked before the results, so a stop ends the loop even when a connection is also ready.
    if (stopping_.load()) break;
    if (r < 0) {
      if (errno == EINTR) continue;
      if (options_.on_fatal) options_.on_fatal("poll: " + os_error_text(errno));
      break;
    }
    // The eventfd becomes readable only through stop's write.
    if (fds[1].revents) break;
    if (!(fds[0].revents & POLLIN)) {
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
        if (options_.on_fatal) options_.on_fatal("accept: the listening socket failed");
        break;
      }
      continue;
    }
    int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (transient_accept_error(err)) {
        // Out of descriptors or buffers: give the open connections a moment.
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) ::usleep(50 * 1000);
        continue;
      }
      if (options_.on_fatal) options_.on_fatal("accept: " + os_error_text(err));
      break;
    }
    Socket client(fd);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (active_ >= options_.max_connections) continue;  // closed at once by ~Socket
      ++active_;
      open_.insert(fd);
    }
    (void)set_io_timeout(fd, options_.io_timeout_ms);
    try {
      std::thread([this, c = std::move(client)]() mutable { serve(std::move(c)); }).detach();
    } catch (...) {
      // No thread for it: the connection closes, the server goes on.
      std::lock_guard<std::mutex> lock(mu_);
      open_.erase(fd);
      if (--active_ == 0) idle_.notify_all();
    }
  }
  // Clearing these lets running() report false after a fatal error and lets a later start()
  // proceed.
  listener_.close();
  port_.store(0);
  running_.store(false);
}

void TcpServer::serve(Socket client) {
  const int fd = client.fd();
  try {
    handler_(client);
  } catch (...) {
    // A last guard: whatever a handler throws (allocation failure while a
    // peer's bytes arrive) ends its connection, never the process.
  }
  // The descriptor leaves open_ and is closed while mu_ is held, so stop's shutdown loop never
  // touches a number the system has already reused.
  std::lock_guard<std::mutex> lock(mu_);
  open_.erase(fd);
  client.close();
  if (--active_ == 0) idle_.notify_all();
}

void TcpServer::stop() {
  std::lock_guard<std::mutex> life(lifecycle_);
  stopping_.store(true);
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    // Adding 1 to the eventfd counter makes it readable and wakes the blocked poll.
    ssize_t w = ::write(wake_fd_, &one, sizeof one);
    (void)w;
  }
  // The accept thread is joined first so that no connection joins open_ after the shutdown loop
  // has run.
  if (accept_thread_.joinable()) accept_thread_.join();
  std::unique_lock<std::mutex> lock(mu_);
  for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  idle_.wait(lock, [this] { return active_ == 0; });
  lock.unlock();
  // Closed only after the join, because accept_loop polls this descriptor.
  if (wake_fd_ >= 0) ::close(wake_fd_);
  wake_fd_ = -1;
  running_.store(false);
}

}  // namespace sorvan::net
