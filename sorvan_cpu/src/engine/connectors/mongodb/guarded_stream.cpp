#include "engine/connectors/mongodb/guarded_stream.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

#include <fmt/format.h>

#include "engine/base/byte_order.h"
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

// Request op codes (the client's side of the wire) and the OP_MSG flag that
// says no reply follows.
constexpr int32_t kOpUpdate = 2001, kOpInsert = 2002, kOpDelete = 2006, kOpKillCursors = 2007;
constexpr uint32_t kMsgMoreToCome = 1u << 1;
// A request's first bytes: its header and, for an OP_MSG, its flags.
constexpr std::size_t kRequestHead = 20;
// Requests that may await their replies at once on one connection (the
// driver waits for each reply before it sends the next request).
constexpr std::size_t kMaxAwaiting = 64;
// The most of a message buffer kept for the next message once a message was
// handed over; a larger one goes back to the allocator.
constexpr std::size_t kKeptMessageBytes = 1 << 20;

// A request that awaits its reply: its id and op code (which kind of reply
// answers it).
struct Awaiting {
  int32_t id;
  int32_t op;
};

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

  // The client's side: the ids of the requests sent that await a reply,
  // oldest first, and the request being written (its first bytes until
  // kRequestHead are in, then how many bytes of it are still to go).
  std::deque<Awaiting> awaiting;
  uint8_t request_head[kRequestHead] = {};
  std::size_t request_have = 0;
  uint64_t request_left = 0;
  bool requests_lost = false;  // a request the stream could not follow: no later reply matches

  // The driver's socket stream under this one, whose poll (the driver's
  // wait for a connection to become ready without reading) goes through
  // bounded_poll; its own poll.
  mongoc_stream_t* root = nullptr;
  ssize_t (*root_poll)(mongoc_stream_poll_t*, size_t, int32_t) = nullptr;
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

// A request's first kRequestHead bytes are in: the reply it awaits, if any.
void request_started(GuardState& s) {
  const uint32_t length = load_le32(s.request_head);
  const auto id = static_cast<int32_t>(load_le32(s.request_head + 4));
  const auto op = static_cast<int32_t>(load_le32(s.request_head + 12));
  if (length < kRequestHead) {
    s.requests_lost = true;
    return;
  }
  s.request_left = length - kRequestHead;
  bool answered;
  switch (op) {
    case kOpMsg: answered = (load_le32(s.request_head + 16) & kMsgMoreToCome) == 0; break;
    case kOpQuery:
    case kOpGetMore: answered = true; break;
    case kOpUpdate:
    case kOpInsert:
    case kOpDelete:
    case kOpKillCursors: answered = false; break;
    default: s.requests_lost = true; return;  // (compression is never offered)
  }
  if (!answered) return;
  if (s.awaiting.size() == kMaxAwaiting) s.awaiting.pop_front();
  try {
    s.awaiting.push_back({id, op});
  } catch (const std::bad_alloc&) {
    s.requests_lost = true;  // its reply is refused
  }
}

// The driver wrote the first `written` bytes of `iov`: the requests among
// them await their replies.
void note_sent(GuardState& s, const mongoc_iovec_t* iov, std::size_t iovcnt, std::size_t written) {
  for (std::size_t i = 0; i < iovcnt && written > 0 && !s.requests_lost; ++i) {
    const auto* p = static_cast<const uint8_t*>(iov[i].iov_base);
    std::size_t n = std::min(iov[i].iov_len, written);
    written -= n;
    while (n > 0 && !s.requests_lost) {
      if (s.request_left > 0) {
        const std::size_t skip = static_cast<std::size_t>(std::min<uint64_t>(s.request_left, n));
        s.request_left -= skip;
        p += skip;
        n -= skip;
        continue;
      }
      const std::size_t take = std::min(n, kRequestHead - s.request_have);
      std::memcpy(s.request_head + s.request_have, p, take);
      s.request_have += take;
      p += take;
      n -= take;
      if (s.request_have == kRequestHead) {
        s.request_have = 0;
        request_started(s);
      }
    }
  }
}

// A reply's header is in: it must answer a request that awaits one, and be
// the kind of reply that answers that request.
Status check_reply_to(GuardState& s, int32_t response_to, int32_t reply_op) {
  const auto it =
      std::find_if(s.awaiting.begin(), s.awaiting.end(), [&](const Awaiting& a) { return a.id == response_to; });
  if (it != s.awaiting.end()) {
    const Awaiting request = *it;
    s.awaiting.erase(it);
    return check_reply_kind(request.op, request.id, reply_op);
  }
  if (s.awaiting.empty())
    return make_error(ErrorKind::Corrupt, fmt::format("a reply to request {}, while no request awaits one", response_to));
  return make_error(ErrorKind::Corrupt, fmt::format("a reply to request {}, where request {} awaits one", response_to,
                                                    s.awaiting.front().id));
}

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
    if (s.message.capacity() > kKeptMessageBytes) std::string().swap(s.message);
    else s.message.clear();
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
    const auto length = static_cast<int32_t>(load_le32(p));
    if (auto st = check_reply_length(length); !st) return refuse(s, st.error(), deadline), false;
    s.length = length;
  }
  if (!s.op_checked && s.message.size() >= 16) {
    const auto op = static_cast<int32_t>(load_le32(p + 12));
    if (auto st = check_reply_op_code(op); !st) return refuse(s, st.error(), deadline), false;
    if (auto st = check_reply_to(s, static_cast<int32_t>(load_le32(p + 8)), op); !st)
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
    if (s.guard) s.guard->largest_reply = std::max<uint64_t>(s.guard->largest_reply, s.message.size());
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
  if (r > 0) note_sent(s, iov, iovcnt, static_cast<std::size_t>(r));
  if (r < 0 && !(timeout_msec == 0 && mongoc_stream_should_retry(s.io))) {
    if (ran_out(s, deadline)) note_time_out(s, own);
    note_failure(s, deadline);
  }
  return r;
}

// The socket streams whose poll goes through bounded_poll, and the state of
// the checking stream over each.
struct PollHooks {
  std::mutex mu;
  std::unordered_map<mongoc_stream_t*, GuardState*> roots;
};

PollHooks& poll_hooks() {
  static PollHooks* hooks = new PollHooks;  // never destroyed: streams may outlive static destruction
  return *hooks;
}

// The driver waits for connections to become ready (its handshakes and
// scans run without blocking reads) by polling the socket streams at the
// bottom of them; this poll stands in for the socket's own. A wait ends by
// the time-out of an exchange that failed (StreamGuard::failed_by); when it
// does, the streams it bounds are reported ready, so that their next read or
// write fails with the time-out, as a blocking one would have.
ssize_t bounded_poll(mongoc_stream_poll_t* streams, size_t n, int32_t timeout_msec) {
  // (Nothing here allocates: this runs inside the driver's C code.)
  PollHooks& h = poll_hooks();
  ssize_t (*own_poll)(mongoc_stream_poll_t*, size_t, int32_t) = nullptr;
  Clock::time_point deadline = Clock::time_point::max();
  {
    std::lock_guard<std::mutex> lock(h.mu);
    for (std::size_t i = 0; i < n; ++i) {
      const auto it = h.roots.find(streams[i].stream);
      if (it == h.roots.end()) continue;
      own_poll = it->second->root_poll;
      deadline = std::min(deadline, failed_by(*it->second));
    }
  }
  if (!own_poll) {
    errno = EINVAL;
    return -1;
  }
  int32_t wait = timeout_msec;
  bool bounded = false;
  if (deadline != Clock::time_point::max()) {
    const int64_t left = millis_left(deadline);
    if (timeout_msec < 0 || left < timeout_msec) {
      wait = static_cast<int32_t>(std::min<int64_t>(left, INT32_MAX));
      bounded = true;
    }
  }
  const ssize_t r = own_poll(streams, n, wait);
  if (r != 0 || !bounded) return r;
  ssize_t ready = 0;
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(h.mu);
  for (std::size_t i = 0; i < n; ++i) {
    const auto it = h.roots.find(streams[i].stream);
    if (it == h.roots.end() || failed_by(*it->second) > now) continue;
    streams[i].revents = streams[i].events;
    ++ready;
  }
  return ready;
}

void hook_poll(GuardState& s) {
  // The stream the driver polls: the first one down without a base of its
  // own.
  mongoc_stream_t* root = s.inner;
  while (root->get_base_stream) {
    mongoc_stream_t* base = root->get_base_stream(root);
    if (!base || base == root) return;  // not a chain the driver could poll either
    root = base;
  }
  if (!root->poll || root->poll == bounded_poll) return;
  PollHooks& h = poll_hooks();
  std::lock_guard<std::mutex> lock(h.mu);
  try {
    h.roots[root] = &s;
  } catch (const std::bad_alloc&) {
    return;  // (the connection keeps the socket's own poll)
  }
  s.root = root;
  s.root_poll = root->poll;
  root->poll = bounded_poll;
}

void unhook_poll(GuardState& s) {
  if (!s.root) return;
  PollHooks& h = poll_hooks();
  std::lock_guard<std::mutex> lock(h.mu);
  h.roots.erase(s.root);
  s.root->poll = s.root_poll;
  s.root = nullptr;
}

void guarded_destroy(mongoc_stream_t* stream) {
  GuardState* s = reinterpret_cast<GuardedStream*>(stream)->state;
  unhook_poll(*s);
  mongoc_stream_destroy(s->inner);
  delete s;
  delete reinterpret_cast<GuardedStream*>(stream);
}

void guarded_failed(mongoc_stream_t* stream) {
  GuardState* s = reinterpret_cast<GuardedStream*>(stream)->state;
  unhook_poll(*s);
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
  hook_poll(*s);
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
  // poll: the driver polls the innermost stream (get_base_stream), through
  // bounded_poll. Bytes wait here between two reads only while a message
  // is incomplete (its next bytes are still to come on the socket) or
  // between the driver's read of a message's length and its read of the
  // rest, which it makes back to back; so a ready socket means a ready
  // stream.
  return &b;
}

mongoc_stream_t* guarded_stream_initiator(const mongoc_uri_t* uri, const mongoc_host_list_t* host, void* user_data,
                                          bson_error_t* error) {
  // (A connection is never refused here, even once a failed exchange's time
  // ran out: the driver, handling a failed handshake, may open its next
  // connection with its topology locked, and a refusal there locks it
  // again. The handshake on it fails at once instead.)
  auto* guard = static_cast<StreamGuard*>(user_data);
  mongoc_stream_t* inner = mongoc_client_default_stream_initiator(uri, host, guard->client, error);
  if (!inner) return nullptr;
  if (host->family != AF_UNIX) set_keepalive(inner);
  mongoc_stream_t* s = guard_stream(inner, guard);
  if (!s) bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_SOCKET, "no memory for a connection");
  return s;
}

}  // namespace sorvan::mongodb
