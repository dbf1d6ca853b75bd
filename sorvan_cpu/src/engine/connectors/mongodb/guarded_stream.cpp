#include "engine/connectors/mongodb/guarded_stream.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>

#include "engine/connectors/mongodb/reply_check.h"

// The driver's own transport for a host (buffered TCP, TLS when the URI asks
// for it), which a custom initiator wraps. libmongoc exports it; its public
// headers do not declare it. The user data is the client.
extern "C" mongoc_stream_t* mongoc_client_default_stream_initiator(const mongoc_uri_t* uri,
                                                                   const mongoc_host_list_t* host, void* user_data,
                                                                   bson_error_t* error);

namespace sorvan::mongodb {

namespace {

using Clock = std::chrono::steady_clock;

// A stream type of our own, apart from the driver's (1 to 7), and the
// driver's buffered stream.
constexpr int kGuardedStreamType = 0x5347;
constexpr int kDriverBufferedType = 3;
// The most one read of the inner stream asks for: the message buffer grows
// with the bytes that arrive, not with the length a reply announces.
constexpr std::size_t kReadPiece = 64 << 10;

struct GuardState {
  mongoc_stream_t* inner = nullptr;  // owned
  // What reads and writes go to: the stream inside the driver's buffered
  // one. The buffer is not used: a non-blocking read of the driver (its
  // handshake polls with time-out 0) asks the buffered stream for more than
  // has arrived, and the bytes read before the shortfall are dropped. Read
  // directly, a non-blocking read returns what arrived.
  mongoc_stream_t* io = nullptr;
  StreamGuard* guard = nullptr;
  std::string message;        // the bytes of the message being received
  std::unique_ptr<char[]> piece;  // kReadPiece bytes: what one read brings
  int32_t length = 0;         // its announced length; 0 until four bytes are in
  bool op_checked = false;    // its op code has been checked
  bool refused = false;       // a reply broke a rule: every later read fails
  bool timed_out = false;     // the last read passed its time-out
  Clock::time_point message_deadline = Clock::time_point::max();
};

// The driver holds a pointer to `base`; the state lives apart so this stays a
// plain C layout.
struct GuardedStream {
  mongoc_stream_t base;
  GuardState* state;
};

GuardState& state_of(mongoc_stream_t* s) { return *reinterpret_cast<GuardedStream*>(s)->state; }

ssize_t refuse(GuardState& s, const std::string& why) {
  s.refused = true;
  s.message.clear();
  s.message.shrink_to_fit();
  if (s.guard && s.guard->fault.empty()) s.guard->fault = why;
  errno = EPROTO;
  return -1;
}

// Copies n bytes into the iovecs from position (vi, voff) on.
void copy_out(const char* p, std::size_t n, mongoc_iovec_t* iov, std::size_t& vi, std::size_t& voff) {
  while (n > 0) {
    const std::size_t take = std::min(n, iov[vi].iov_len - voff);
    std::memcpy(static_cast<char*>(iov[vi].iov_base) + voff, p, take);
    p += take;
    n -= take;
    voff += take;
    if (voff == iov[vi].iov_len) {
      ++vi;
      voff = 0;
    }
  }
}

ssize_t guarded_readv(mongoc_stream_t* stream, mongoc_iovec_t* iov, size_t iovcnt, size_t min_bytes,
                      int32_t timeout_msec) {
  GuardState& s = state_of(stream);
  if (s.refused) {
    errno = EPROTO;
    return -1;
  }
  s.timed_out = false;
  std::size_t total = 0;
  for (std::size_t i = 0; i < iovcnt; ++i) total += iov[i].iov_len;
  std::size_t vi = 0, voff = 0;
  while (vi < iovcnt && iov[vi].iov_len == 0) ++vi;
  if (total == 0) return 0;

  const Clock::time_point start = Clock::now();
  const Clock::time_point call_deadline =
      timeout_msec > 0 ? start + std::chrono::milliseconds(timeout_msec) : Clock::time_point::max();
  std::size_t copied = 0;
  for (;;) {
    // A message's first byte starts its clock: the whole message must arrive
    // within the time-out the driver gives for it.
    if (s.length == 0 && s.message.empty())
      s.message_deadline = call_deadline;
    const std::size_t expected = s.length == 0 ? 4 : static_cast<std::size_t>(s.length);
    const std::size_t room = std::min({expected - s.message.size(), total - copied, kReadPiece});
    const std::size_t need = copied < min_bytes ? std::min(room, min_bytes - copied) : 0;
    int32_t wait = timeout_msec;
    const Clock::time_point deadline = std::min(call_deadline, s.message_deadline);
    if (deadline != Clock::time_point::max()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        s.timed_out = true;
        errno = ETIMEDOUT;
        return copied > 0 && copied >= min_bytes ? static_cast<ssize_t>(copied) : -1;
      }
      wait = static_cast<int32_t>(std::min<int64_t>(left, INT32_MAX));
    }
    const std::size_t old = s.message.size();
    const ssize_t r = mongoc_stream_read(s.io, s.piece.get(), room, need, wait);
    if (r <= 0) {
      if (copied > 0 && copied >= min_bytes) return static_cast<ssize_t>(copied);
      return r;
    }
    try {
      s.message.append(s.piece.get(), static_cast<std::size_t>(r));
    } catch (const std::bad_alloc&) {
      return refuse(s, "no memory for a reply of " + std::to_string(s.length) + " bytes");
    }
    if (s.length == 0 && s.message.size() == 4) {
      int32_t len;
      std::memcpy(&len, s.message.data(), 4);
      len = static_cast<int32_t>(BSON_UINT32_FROM_LE(static_cast<uint32_t>(len)));
      if (auto st = check_reply_length(len); !st) return refuse(s, st.error());
      s.length = len;
    }
    if (!s.op_checked && s.message.size() >= 16) {
      int32_t op;
      std::memcpy(&op, s.message.data() + 12, 4);
      if (auto st = check_reply_op_code(static_cast<int32_t>(BSON_UINT32_FROM_LE(static_cast<uint32_t>(op)))); !st)
        return refuse(s, st.error());
      s.op_checked = true;
    }
    const bool complete = s.length != 0 && s.message.size() == static_cast<std::size_t>(s.length);
    if (complete)
      if (auto st = check_reply(s.message); !st) return refuse(s, st.error());
    copy_out(s.message.data() + old, static_cast<std::size_t>(r), iov, vi, voff);
    copied += static_cast<std::size_t>(r);
    if (complete) {
      s.message.clear();
      s.length = 0;
      s.op_checked = false;
      s.message_deadline = Clock::time_point::max();
    }
    if (copied == total || copied >= min_bytes) return static_cast<ssize_t>(copied);
  }
}

ssize_t guarded_writev(mongoc_stream_t* stream, mongoc_iovec_t* iov, size_t iovcnt, int32_t timeout_msec) {
  return mongoc_stream_writev(state_of(stream).io, iov, iovcnt, timeout_msec);
}

void guarded_destroy(mongoc_stream_t* stream) {
  GuardState* s = reinterpret_cast<GuardedStream*>(stream)->state;
  mongoc_stream_destroy(s->inner);
  delete s;
  delete reinterpret_cast<GuardedStream*>(stream);
}

void guarded_failed(mongoc_stream_t* stream) {
  GuardState* s = reinterpret_cast<GuardedStream*>(stream)->state;
  mongoc_stream_failed(s->inner);
  delete s;
  delete reinterpret_cast<GuardedStream*>(stream);
}

int guarded_close(mongoc_stream_t* stream) { return mongoc_stream_close(state_of(stream).inner); }
int guarded_flush(mongoc_stream_t* stream) { return mongoc_stream_flush(state_of(stream).inner); }
int guarded_setsockopt(mongoc_stream_t* stream, int level, int name, void* value, mongoc_socklen_t len) {
  return mongoc_stream_setsockopt(state_of(stream).io, level, name, value, len);
}
mongoc_stream_t* guarded_base(mongoc_stream_t* stream) { return state_of(stream).io; }
bool guarded_check_closed(mongoc_stream_t* stream) {
  GuardState& s = state_of(stream);
  return s.refused || mongoc_stream_check_closed(s.io);
}
bool guarded_timed_out(mongoc_stream_t* stream) {
  GuardState& s = state_of(stream);
  return s.timed_out || mongoc_stream_timed_out(s.io);
}
bool guarded_should_retry(mongoc_stream_t* stream) {
  GuardState& s = state_of(stream);
  return !s.refused && !s.timed_out && mongoc_stream_should_retry(s.io);
}

void set_keepalive(mongoc_stream_t* stream) {
  // On the socket itself: the buffered stream does not pass options down.
  // (The innermost stream is its own base.)
  for (mongoc_stream_t* base; (base = mongoc_stream_get_base_stream(stream)) && base != stream;) stream = base;
  // Failures are ignored: a Unix-domain socket has none of these.
  int one = 1, idle = kKeepAliveIdleS, interval = kKeepAliveIntervalS, probes = kKeepAliveProbes;
  unsigned user_timeout = kUserTimeoutMs;
  mongoc_stream_setsockopt(stream, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  mongoc_stream_setsockopt(stream, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  mongoc_stream_setsockopt(stream, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  mongoc_stream_setsockopt(stream, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  mongoc_stream_setsockopt(stream, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
}

}  // namespace

mongoc_stream_t* guard_stream(mongoc_stream_t* inner, StreamGuard* guard) {
  auto* s = new (std::nothrow) GuardState;
  auto* g = new (std::nothrow) GuardedStream{};
  if (s) s->piece.reset(new (std::nothrow) char[kReadPiece]);
  if (!s || !g || !s->piece) {
    delete s;
    delete g;
    mongoc_stream_destroy(inner);
    return nullptr;
  }
  s->inner = inner;
  s->io = inner;
  if (inner->type == kDriverBufferedType)
    if (mongoc_stream_t* base = mongoc_stream_get_base_stream(inner)) s->io = base;
  s->guard = guard;
  g->state = s;
  mongoc_stream_t& b = g->base;
  b.type = kGuardedStreamType;
  b.destroy = guarded_destroy;
  b.failed = guarded_failed;
  b.close = guarded_close;
  b.flush = guarded_flush;
  b.writev = guarded_writev;
  b.readv = guarded_readv;
  b.setsockopt = guarded_setsockopt;
  b.get_base_stream = guarded_base;
  b.check_closed = guarded_check_closed;
  b.timed_out = guarded_timed_out;
  b.should_retry = guarded_should_retry;
  // poll: the driver polls the innermost stream (get_base_stream) and no
  // bytes wait here between reads, so a ready socket means a ready stream.
  return &b;
}

mongoc_stream_t* guarded_stream_initiator(const mongoc_uri_t* uri, const mongoc_host_list_t* host, void* user_data,
                                          bson_error_t* error) {
  auto* guard = static_cast<StreamGuard*>(user_data);
  mongoc_stream_t* inner = mongoc_client_default_stream_initiator(uri, host, guard->client, error);
  if (!inner) return nullptr;
  if (host->family != AF_UNIX) set_keepalive(inner);
  mongoc_stream_t* s = guard_stream(inner, guard);
  if (!s) bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_SOCKET, "no memory for a connection");
  return s;
}

}  // namespace sorvan::mongodb
