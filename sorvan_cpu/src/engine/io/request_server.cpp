#include "engine/io/request_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <new>
#include <string_view>

#include "engine/io/file_util.h"

namespace sorvan::net {

using Clock = std::chrono::steady_clock;

Reply& Reply::add(std::vector<uint8_t> bytes) {
  pieces.push_back(std::make_shared<const std::vector<uint8_t>>(std::move(bytes)));
  return *this;
}

Reply& Reply::add(std::shared_ptr<const std::vector<uint8_t>> bytes) {
  if (bytes) pieces.push_back(std::move(bytes));
  return *this;
}

Reply& Reply::then(std::shared_ptr<ReplyStream> s) {
  stream = std::move(s);
  return *this;
}

uint64_t Reply::size() const {
  uint64_t n = stream ? stream->size() : 0;
  for (const auto& p : pieces) n += p->size();
  return n;
}

int env_timeout_ms(const char* name, int fallback) {
  const char* env = std::getenv(name);
  if (!env || !*env) return fallback;
  const std::string_view text(env);
  int ms = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || ms < 1) return fallback;
  return ms;
}

Step Step::more(uint64_t remaining) {
  Step s;
  s.remaining = remaining;
  return s;
}

Step Step::ready() {
  Step s;
  s.kind = Kind::Ready;
  return s;
}

Step Step::reply(Reply r) {
  Step s;
  s.kind = Kind::Answer;
  s.answer = std::move(r);
  return s;
}

Step Step::close() {
  Step s;
  s.kind = Kind::Close;
  return s;
}

namespace {

// epoll tags of the two descriptors that are not connections (connection ids start at 1).
constexpr uint64_t kListenerTag = 0;
constexpr uint64_t kWakeTag = UINT64_MAX;

// What one readiness event may move on one connection before the loop turns
// to the others.
constexpr std::size_t kBytesPerTurn = std::size_t{4} << 20;

// After its reply, what a connection's peer may still send (read and
// dropped) and for how long, before the connection closes.
constexpr std::size_t kDrainBytes = std::size_t{4} << 20;
constexpr int kDrainMs = 2000;

constexpr int kListenBacklog = 1024;

// How long accepting pauses when descriptors or buffers run out.
constexpr int kAcceptPauseMs = 50;

// Accept failures that say nothing about the listener itself.
bool accept_error_is_transient(int err) {
  switch (err) {
    case EINTR: case ECONNABORTED: case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:
    case EPROTO: case EPERM: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN:
    case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH: case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

}  // namespace

struct RequestServer::Conn {
  enum class Phase : uint8_t { Reading, Working, Sending, Draining };
  uint64_t id = 0;
  Socket sock;
  Phase phase = Phase::Reading;
  std::unique_ptr<Request> request;
  TransferPace pace;
  Clock::time_point last_moved{};
  Reply reply;
  std::size_t piece = 0;    // Sending: the piece being sent
  std::size_t offset = 0;   // Sending: bytes of it already sent
  std::vector<uint8_t> staged;  // Sending the stream: its bytes made and not yet sent (from offset on)
  uint64_t streamed = 0;        // Sending the stream: its bytes made so far
  std::size_t drained = 0;  // Draining: bytes read and dropped
};

RequestServer::RequestServer() = default;
RequestServer::~RequestServer() { stop(); }

Status RequestServer::start(Options options, RequestFactory factory) {
  std::lock_guard<std::mutex> life(lifecycle_);
  if (running_.load()) return make_error(ErrorKind::InvalidInput, "server already running");
  // A server that ended on a fatal accept error still has its loop to join
  // and perhaps handlers to wait for.
  if (loop_thread_.joinable()) loop_thread_.join();
  {
    std::unique_lock<std::mutex> lock(mu_);
    idle_.wait(lock, [this] { return active_ == 0; });
    jobs_.clear();
    done_.clear();
  }
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  epoll_fd_ = wake_fd_ = -1;

  // A deep backlog: a burst of connections waits for the loop rather than
  // having its handshakes dropped (and retried a second later).
  SV_ASSIGN(Socket listener, listen_tcp(options.address, options.port, kListenBacklog));
  SV_ASSIGN(uint16_t bound, local_port(listener.fd()));
  Socket ep(::epoll_create1(EPOLL_CLOEXEC));
  if (!ep.valid()) return make_error(ErrorKind::Io, "epoll_create1: " + os_error_text(errno));
  Socket wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return make_error(ErrorKind::Io, "eventfd: " + os_error_text(errno));
  // The listener never blocks the loop: a connection that goes away between
  // readiness and accept must not stall it.
  if (::fcntl(listener.fd(), F_SETFL, ::fcntl(listener.fd(), F_GETFL) | O_NONBLOCK) != 0)
    return make_error(ErrorKind::Io, "fcntl: " + os_error_text(errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kListenerTag;
  if (::epoll_ctl(ep.fd(), EPOLL_CTL_ADD, listener.fd(), &ev) != 0)
    return make_error(ErrorKind::Io, "epoll_ctl: " + os_error_text(errno));
  ev.data.u64 = kWakeTag;
  if (::epoll_ctl(ep.fd(), EPOLL_CTL_ADD, wake.fd(), &ev) != 0)
    return make_error(ErrorKind::Io, "epoll_ctl: " + os_error_text(errno));

  options_ = std::move(options);
  options_.max_active = std::max<std::size_t>(options_.max_active, 1);
  options_.max_open = std::max<std::size_t>(options_.max_open, 1);
  factory_ = std::move(factory);
  listener_ = std::move(listener);
  epoll_fd_ = ep.release();
  wake_fd_ = wake.release();
  listen_paused_ = false;
  port_.store(bound);
  stopping_.store(false);
  running_.store(true);
  try {
    loop_thread_ = std::thread([this] { loop(); });
  } catch (const std::exception& e) {
    listener_.close();
    port_.store(0);
    running_.store(false);
    return make_error(ErrorKind::Io, std::string("server thread: ") + e.what());
  }
  return ok_status();
}

void RequestServer::stop() {
  std::lock_guard<std::mutex> life(lifecycle_);
  stopping_.store(true);
  wake();
  if (loop_thread_.joinable()) loop_thread_.join();
  std::deque<Job> dropped;
  {
    std::unique_lock<std::mutex> lock(mu_);
    idle_.wait(lock, [this] { return active_ == 0; });
    dropped.swap(jobs_);
    done_.clear();
  }
  dropped.clear();  // their requests are released outside the lock
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  epoll_fd_ = wake_fd_ = -1;
  running_.store(false);
}

void RequestServer::wake() {
  if (wake_fd_ < 0) return;
  const uint64_t one = 1;
  ssize_t w = ::write(wake_fd_, &one, sizeof one);
  (void)w;
}

void RequestServer::loop() {
  try {
    run_loop();
  } catch (const std::exception& e) {
    // A last guard: the loop's own bookkeeping could not allocate.
    if (options_.on_fatal) {
      try {
        options_.on_fatal(std::string("server loop: ") + e.what());
      } catch (...) {
      }
    }
  } catch (...) {
  }
  conns_.clear();
  open_count_.store(0);
  listener_.close();
  port_.store(0);
  running_.store(false);
}

void RequestServer::run_loop() {
  std::vector<epoll_event> events(256);
  std::vector<uint64_t> expired;
  expired.reserve(options_.max_open);  // never grows while connections end
  while (!stopping_.load()) {
    // Each connection's pace says how long it may wait; those past a bound end.
    int wait = -1;
    expired.clear();
    for (auto& [id, c] : conns_) {
      if (c->phase == Conn::Phase::Working) continue;
      auto w = c->pace.next_wait();
      if (!w) {
        expired.push_back(id);
        continue;
      }
      if (*w >= 0 && (wait < 0 || *w < wait)) wait = *w;
    }
    for (uint64_t id : expired) {
      auto it = conns_.find(id);
      if (it == conns_.end()) continue;
      Conn& c = *it->second;
      if (c.phase == Conn::Phase::Reading) {
        try {
          apply(c, c.request->cut_short());
        } catch (...) {
          close_conn(id);
        }
      } else {
        close_conn(id);
      }
    }
    if (!expired.empty()) continue;  // replies just started get their own pace first
    if (listen_paused_) {
      const auto now = Clock::now();
      if (now >= listen_paused_until_) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kListenerTag;
        (void)::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, listener_.fd(), &ev);
        listen_paused_ = false;
      } else {
        const int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(listen_paused_until_ - now).count() + 1);
        if (wait < 0 || left < wait) wait = left;
      }
    }

    const int n = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), wait);
    if (stopping_.load()) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (options_.on_fatal) options_.on_fatal("epoll_wait: " + os_error_text(errno));
      return;
    }
    for (int i = 0; i < n && !stopping_.load(); ++i) {
      const uint64_t tag = events[i].data.u64;
      if (tag == kWakeTag) {
        uint64_t count;
        ssize_t r = ::read(wake_fd_, &count, sizeof count);
        (void)r;
        take_done();
        continue;
      }
      if (tag == kListenerTag) {
        if (events[i].events & (EPOLLERR | EPOLLHUP)) {
          if (options_.on_fatal) options_.on_fatal("accept: the listening socket failed");
          return;
        }
        accept_all();
        if (!running_.load()) return;
        continue;
      }
      auto it = conns_.find(tag);
      if (it == conns_.end()) continue;  // closed earlier in this turn
      Conn& c = *it->second;
      try {
        switch (c.phase) {
          case Conn::Phase::Reading: read_from(c); break;
          case Conn::Phase::Sending: send_to(c); break;
          case Conn::Phase::Draining: drain(c); break;
          case Conn::Phase::Working: break;
        }
      } catch (...) {
        // Allocation failure while a request grows (or any other escape of
        // a request's code): this connection ends, the others go on.
        close_conn(tag);
      }
    }
  }
}

void RequestServer::accept_all() {
  for (int k = 0; k < 256; ++k) {
    int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) return;
      if (accept_error_is_transient(err)) {
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
          // Out of descriptors or buffers: a connection that waits longest
          // for its peer makes room, else accepting pauses for a moment.
          if (evict_one()) continue;
          epoll_event ev{};
          ev.events = 0;
          ev.data.u64 = kListenerTag;
          (void)::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, listener_.fd(), &ev);
          listen_paused_ = true;
          listen_paused_until_ = Clock::now() + std::chrono::milliseconds(kAcceptPauseMs);
          return;
        }
        continue;
      }
      if (options_.on_fatal) options_.on_fatal("accept: " + os_error_text(err));
      running_.store(false);
      return;
    }
    Socket sock(fd);
    if (conns_.size() >= options_.max_open && !evict_one()) continue;  // closed at once
    try {
      auto c = std::make_unique<Conn>();
      c->id = next_id_++;
      c->request = factory_();
      if (!c->request) continue;
      int one = 1;
      (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      c->pace = TransferPace(options_.io_timeout_ms, options_.min_bytes);
      (void)c->pace.next_wait();  // the first window starts now
      c->last_moved = Clock::now();
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = c->id;
      if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) continue;
      c->sock = std::move(sock);
      const uint64_t id = c->id;
      conns_.emplace(id, std::move(c));
      open_count_.store(conns_.size());
    } catch (...) {
      // No memory for one more connection: it closes, the others go on.
    }
  }
}

bool RequestServer::evict_one() {
  Conn* victim = nullptr;
  for (auto& [id, c] : conns_) {
    if (c->phase == Conn::Phase::Working) continue;
    if (!victim || c->last_moved < victim->last_moved) victim = c.get();
  }
  if (!victim) return false;
  close_conn(victim->id);
  return true;
}

void RequestServer::close_conn(uint64_t id) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  std::unique_ptr<Conn> c = std::move(it->second);
  conns_.erase(it);
  open_count_.store(conns_.size());
  if (c->sock.valid()) (void)::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c->sock.fd(), nullptr);
  // ~Conn closes the socket and releases the request.
}

void RequestServer::read_from(Conn& c) {
  std::size_t moved = 0;
  while (moved < kBytesPerTurn) {
    std::span<uint8_t> room = c.request->space();
    if (room.empty()) {
      close_conn(c.id);
      return;
    }
    const std::size_t want = std::min(room.size(), kBytesPerTurn - moved);
    const ssize_t r = ::recv(c.sock.fd(), room.data(), want, MSG_DONTWAIT);
    if (r > 0) {
      moved += static_cast<std::size_t>(r);
      c.pace.moved(static_cast<std::size_t>(r));
      c.last_moved = Clock::now();
      Step step = c.request->received(static_cast<std::size_t>(r));
      if (step.kind != Step::Kind::More) {
        apply(c, std::move(step));  // may close the connection: c is not touched after it
        return;
      }
      c.pace.expect(step.remaining);
      continue;
    }
    if (r == 0) {
      apply(c, c.request->cut_short());
      return;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    close_conn(c.id);  // reset by the peer
    return;
  }
}

void RequestServer::apply(Conn& c, Step step) {
  switch (step.kind) {
    case Step::Kind::More:
      c.pace.expect(step.remaining);
      return;
    case Step::Kind::Answer:
      start_reply(c, std::move(step.answer));
      return;
    case Step::Kind::Close:
      close_conn(c.id);
      return;
    case Step::Kind::Ready: {
      // Out of the loop's sight until the answer is there.
      (void)::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c.sock.fd(), nullptr);
      c.phase = Conn::Phase::Working;
      submit(Job{c.id, std::move(c.request)});
      return;
    }
  }
}

void RequestServer::start_reply(Conn& c, Reply reply) {
  const bool was_listed = c.phase != Conn::Phase::Working;
  c.request.reset();  // what the request held is no longer needed
  c.reply = std::move(reply);
  c.piece = c.offset = 0;
  c.staged.clear();
  c.streamed = 0;
  c.phase = Conn::Phase::Sending;
  c.pace = TransferPace(options_.io_timeout_ms, options_.min_bytes);
  c.pace.expect(c.reply.size());
  (void)c.pace.next_wait();
  c.last_moved = Clock::now();
  epoll_event ev{};
  ev.events = EPOLLOUT;
  ev.data.u64 = c.id;
  if (::epoll_ctl(epoll_fd_, was_listed ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.sock.fd(), &ev) != 0) close_conn(c.id);
}

void RequestServer::send_to(Conn& c) {
  std::size_t moved = 0;
  for (;;) {
    // The bytes to send next: a piece, or the stream's part made last.
    const uint8_t* data = nullptr;
    std::size_t size = 0;
    if (c.piece < c.reply.pieces.size()) {
      data = c.reply.pieces[c.piece]->data();
      size = c.reply.pieces[c.piece]->size();
    } else if (c.reply.stream) {
      if (c.offset >= c.staged.size() && c.streamed < c.reply.stream->size()) {
        if (moved >= kBytesPerTurn) return;
        const uint64_t left = c.reply.stream->size() - c.streamed;
        c.staged.resize(static_cast<std::size_t>(std::min<uint64_t>(kStagedBytes, left)));
        c.reply.stream->next(c.staged);
        c.streamed += c.staged.size();
        c.offset = 0;
      }
      data = c.staged.data();
      size = c.staged.size();
    }
    if (c.offset >= size) {
      if (c.piece >= c.reply.pieces.size()) break;  // the stream's end, or no stream
      ++c.piece;
      c.offset = 0;
      continue;
    }
    if (moved >= kBytesPerTurn) return;
    const std::size_t want = std::min(size - c.offset, kBytesPerTurn - moved);
    const ssize_t w = ::send(c.sock.fd(), data + c.offset, want, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      close_conn(c.id);
      return;
    }
    c.offset += static_cast<std::size_t>(w);
    moved += static_cast<std::size_t>(w);
    c.pace.moved(static_cast<std::size_t>(w));
    c.last_moved = Clock::now();
  }
  // All sent: the peer sees the end of the reply; what it still sends is
  // read and dropped for a moment rather than answered with a reset that
  // could destroy the reply on its way.
  c.reply = Reply{};
  std::vector<uint8_t>().swap(c.staged);
  if (::shutdown(c.sock.fd(), SHUT_WR) != 0) {
    close_conn(c.id);
    return;
  }
  c.phase = Conn::Phase::Draining;
  c.drained = 0;
  c.pace = TransferPace();
  c.pace.until(Clock::now() + std::chrono::milliseconds(std::min(kDrainMs, std::max(options_.io_timeout_ms, 1))));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = c.id;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, c.sock.fd(), &ev) != 0) close_conn(c.id);
}

void RequestServer::drain(Conn& c) {
  uint8_t sink[16384];
  for (;;) {
    const ssize_t r = ::recv(c.sock.fd(), sink, sizeof sink, MSG_DONTWAIT);
    if (r > 0) {
      c.drained += static_cast<std::size_t>(r);
      if (c.drained >= kDrainBytes) break;
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    break;  // the peer's end, or an error
  }
  close_conn(c.id);
}

void RequestServer::submit(Job job) {
  bool spawn = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    jobs_.push_back(std::move(job));
    if (active_ < options_.max_active) {
      ++active_;
      spawn = true;
    }
  }
  if (!spawn) return;
  try {
    std::thread([this] { handler_main(); }).detach();
  } catch (...) {
    // No thread now: the job waits for a handler that is running, if any;
    // with none, the connections waiting are closed.
    std::deque<Job> orphans;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (--active_ == 0) {
        orphans.swap(jobs_);
        idle_.notify_all();
      }
    }
    for (auto& j : orphans) close_conn(j.id);
  }
}

void RequestServer::handler_main() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (stopping_.load() || jobs_.empty()) {
        if (--active_ == 0) idle_.notify_all();
        return;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    Done done;
    done.id = job.id;
    try {
      done.reply = job.request->answer();
    } catch (...) {
      done.reply.reset();  // no memory for the answer: the connection closes
    }
    job.request.reset();
    {
      std::lock_guard<std::mutex> lock(mu_);
      try {
        done_.push_back(std::move(done));
      } catch (...) {
        // The connection stays without its answer until the server stops.
      }
    }
    wake();
  }
}

void RequestServer::take_done() {
  std::vector<Done> ready;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ready.swap(done_);
  }
  for (Done& d : ready) {
    auto it = conns_.find(d.id);
    if (it == conns_.end()) continue;
    Conn& c = *it->second;
    if (!d.reply || (d.reply->pieces.empty() && !d.reply->stream)) {
      close_conn(d.id);
      continue;
    }
    start_reply(c, std::move(*d.reply));
  }
}

}  // namespace sorvan::net
