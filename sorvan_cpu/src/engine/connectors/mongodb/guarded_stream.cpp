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
  std::string message;        // the bytes of the message being received, as they came
  std::unique_ptr<char[]> piece;  // kReadPiece bytes: what one read brings
  int32_t length = 0;         // its announced length; 0 until four bytes are in
  bool op_checked = false;    // its op code has been checked
  uint8_t head[kReplyPrefixBytes] = {};  // its first bytes as the driver gets them
  std::size_t handed_length = 0;  // its length as the driver sees it; 0 until its prefix is in
  std::size_t handed = 0;     // bytes of it given to the driver
  bool checked = false;       // the whole message passed the check
  bool refused = false;       // a reply broke a rule: every later read fails
  bool timed_out = false;     // the last read or write passed its time-out
  Clock::time_point message_deadline = Clock::time_point::max();
};

// The driver holds a pointer to `base`; the state lives apart so this stays a
// plain C layout.
struct GuardedStream {
  mongoc_stream_t base;
  GuardState* state;
};

GuardState& state_of(mongoc_stream_t* s) { return *reinterpret_cast<GuardedStream*>(s)->state; }

Clock::time_point failed_by(const GuardState& s) { return s.guard ? s.guard->failed_by : Clock::time_point::max(); }

// A read or write bounded by `deadline` failed: the client's later ones end
// by it too.
void note_failure(GuardState& s, Clock::time_point deadline) {
  if (s.guard && deadline < s.guard->failed_by) s.guard->failed_by = deadline;
}

// Whether a read or write of the inner stream that failed ran out of time:
// it says so, or it ended at its deadline (the driver's socket wait may end
// up to a millisecond early).
bool ran_out(GuardState& s, Clock::time_point deadline) {
  return mongoc_stream_timed_out(s.io) || Clock::now() + std::chrono::milliseconds(2) >= deadline;
}

// A read or write whose own time-out ends at `own` ran out of time; if an
// earlier failure's time-out ended it first, the retry was cut short.
void note_time_out(GuardState& s, Clock::time_point own) {
  if (s.guard && s.guard->failed_by < own) s.guard->cut_short = true;
}

ssize_t refuse(GuardState& s, const std::string& why, Clock::time_point deadline) {
  s.refused = true;
  s.message.clear();
  s.message.shrink_to_fit();
  if (s.guard && s.guard->fault.empty()) s.guard->fault = why;
  note_failure(s, deadline);
  errno = EPROTO;
  return -1;
}

// Milliseconds left until `deadline`, rounded up (0 once it passed): a wait
// of that long ends at or after it.
int64_t millis_left(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return std::max<int64_t>(left, 0);
}

// Where the driver's next byte goes.
struct IovCursor {
  mongoc_iovec_t* iov;
  std::size_t count;
  std::size_t vi = 0, voff = 0;

  void put(const void* data, std::size_t n) {
    const char* p = static_cast<const char*>(data);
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
};

// Bytes of the current message the driver may have: none before its prefix
// is in, all of them once it passed the check, else all but the last.
std::size_t ready_bytes(const GuardState& s) {
  if (s.handed_length == 0) return 0;
  if (s.checked) return s.handed_length;
  return std::min(s.message.size(), s.handed_length - 1);
}

// Gives the driver up to `want` ready bytes; ends the message when it has all
// of it. Returns how many it gave.
std::size_t hand_over(GuardState& s, IovCursor& out, std::size_t want) {
  const std::size_t n = std::min(ready_bytes(s) - s.handed, want);
  std::size_t at = s.handed, left = n;
  if (at < kReplyPrefixBytes && left > 0) {
    const std::size_t take = std::min(left, kReplyPrefixBytes - at);
    out.put(s.head + at, take);
    at += take;
    left -= take;
  }
  out.put(s.message.data() + at, left);
  s.handed += n;
  if (s.checked && s.handed == s.handed_length) {
    s.message.clear();
    s.length = 0;
    s.op_checked = false;
    s.handed_length = 0;
    s.handed = 0;
    s.checked = false;
    s.message_deadline = Clock::time_point::max();
  }
  return n;
}

// Takes `r` more bytes of the message and applies every check they make
// possible; false (the stream refused) when one fails.
bool take_bytes(GuardState& s, std::size_t r, Clock::time_point deadline) {
  try {
    s.message.append(s.piece.get(), r);
  } catch (const std::bad_alloc&) {
    refuse(s, "no memory for a reply of " + std::to_string(s.length) + " bytes", deadline);
    return false;
  }
  const auto* p = reinterpret_cast<const uint8_t*>(s.message.data());
  if (s.length == 0 && s.message.size() == 4) {
    uint32_t len;
    std::memcpy(&len, p, 4);
    const auto length = static_cast<int32_t>(BSON_UINT32_FROM_LE(len));
    if (auto st = check_reply_length(length); !st) return refuse(s, st.error(), deadline), false;
    s.length = length;
  }
  if (!s.op_checked && s.message.size() >= 16) {
    uint32_t op;
    std::memcpy(&op, p + 12, 4);
    if (auto st = check_reply_op_code(static_cast<int32_t>(BSON_UINT32_FROM_LE(op))); !st)
      return refuse(s, st.error(), deadline), false;
    s.op_checked = true;
  }
  if (s.handed_length == 0 && s.message.size() >= kReplyPrefixBytes) {
    auto n = driver_prefix(p, s.head);
    if (!n) return refuse(s, n.error_value().message, deadline), false;
    s.handed_length = *n;
  }
  // (A message shorter than the prefix never passes: none is that short.)
  if (s.length != 0 && s.message.size() == static_cast<std::size_t>(s.length)) {
    if (auto st = check_reply(s.message); !st) return refuse(s, st.error(), deadline), false;
    s.checked = true;
    // A reply reporting a failure may be followed by the driver's retry,
    // which must end by this reply's time-out too.
    if (reply_reports_failure(s.message)) note_failure(s, s.message_deadline);
  }
  return true;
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
  IovCursor out{iov, iovcnt};
  while (out.vi < iovcnt && iov[out.vi].iov_len == 0) ++out.vi;
  if (total == 0) return 0;

  const Clock::time_point call_deadline =
      timeout_msec > 0 ? Clock::now() + std::chrono::milliseconds(timeout_msec) : Clock::time_point::max();
  std::size_t copied = 0;
  for (;;) {
    copied += hand_over(s, out, total - copied);
    if (copied == total || (copied > 0 && copied >= min_bytes)) return static_cast<ssize_t>(copied);
    // A message's first byte starts its clock: the whole message must arrive
    // within the time-out the driver gives for it.
    if (s.length == 0 && s.message.empty()) s.message_deadline = call_deadline;
    const Clock::time_point deadline = std::min({call_deadline, s.message_deadline, failed_by(s)});
    int32_t wait = timeout_msec;
    if (deadline != Clock::time_point::max()) {
      const int64_t left = millis_left(deadline);
      if (left == 0) {
        s.timed_out = true;
        note_time_out(s, std::min(call_deadline, s.message_deadline));
        note_failure(s, deadline);
        errno = ETIMEDOUT;
        return -1;
      }
      // (A non-blocking read stays one.)
      if (timeout_msec != 0) wait = static_cast<int32_t>(std::min<int64_t>(left, INT32_MAX));
    }
    // Reads stop at the message's end; within it they may run ahead of the
    // driver, which asks for the rest of a message right after its length.
    const std::size_t expected = s.length == 0 ? 4 : static_cast<std::size_t>(s.length);
    const std::size_t room = std::min(expected - s.message.size(), kReadPiece);
    const std::size_t need = copied < min_bytes ? 1 : 0;
    const ssize_t r = mongoc_stream_read(s.io, s.piece.get(), room, need, wait);
    if (r <= 0) {
      // (A non-blocking read that found nothing is no failure.)
      if (!(timeout_msec == 0 && r < 0 && mongoc_stream_should_retry(s.io))) {
        if (ran_out(s, deadline)) note_time_out(s, std::min(call_deadline, s.message_deadline));
        note_failure(s, deadline);
      }
      return r;
    }
    if (!take_bytes(s, static_cast<std::size_t>(r), deadline)) return -1;
  }
}

ssize_t guarded_writev(mongoc_stream_t* stream, mongoc_iovec_t* iov, size_t iovcnt, int32_t timeout_msec) {
  GuardState& s = state_of(stream);
  s.timed_out = false;
  const Clock::time_point start = Clock::now();
  const Clock::time_point own =
      timeout_msec > 0 ? start + std::chrono::milliseconds(timeout_msec) : Clock::time_point::max();
  const Clock::time_point deadline = std::min(own, failed_by(s));
  int32_t wait = timeout_msec;
  if (deadline != Clock::time_point::max()) {
    const int64_t left = millis_left(deadline);
    if (left == 0) {
      s.timed_out = true;
      note_time_out(s, own);
      errno = ETIMEDOUT;
      return -1;
    }
    // (A non-blocking write stays one.)
    if (timeout_msec != 0) wait = static_cast<int32_t>(std::min<int64_t>(left, INT32_MAX));
  }
  const ssize_t r = mongoc_stream_writev(s.io, iov, iovcnt, wait);
  if (r < 0 && !(timeout_msec == 0 && mongoc_stream_should_retry(s.io))) {
    if (ran_out(s, deadline)) note_time_out(s, own);
    note_failure(s, deadline);
  }
  return r;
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
  // poll: the driver polls the innermost stream (get_base_stream). Bytes
  // wait here between two reads only while a message is incomplete (its
  // next bytes are still to come on the socket) or between the driver's
  // read of a message's length and its read of the rest, which it makes
  // back to back; so a ready socket means a ready stream.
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
