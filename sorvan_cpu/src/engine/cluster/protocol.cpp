/*
 * Coordinator side of the worker protocol: channels that read exact byte counts from a socket
 * under a transfer pace or from a memory buffer, little-endian readers and writers, address
 * parsing and connecting, and the Store, Ping and Query exchanges. Each exchange opens its own
 * connection, sends a command byte followed by length-prefixed fields, then reads a little-endian
 * i32 status; a query then reads a u64 length and that many bytes of stream. Allocation failures
 * become errors naming the worker through guarded, while a ping reports them as false. Every pace
 * starts from io_timeout_ms(), which an override set by set_io_timeout_ms takes over from the
 * environment.
 */
#include "engine/cluster/protocol.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <new>
#include <optional>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <fmt/format.h>

#include "engine/base/guard_alloc.h"
#include "engine/exchange/stream_framing.h"
#include "engine/io/file_util.h"
#include "engine/io/request_server.h"
#include "engine/runtime/profile.h"

namespace sorvan::cluster {

namespace {

// Zero means no override; set_io_timeout_ms stores any non-positive value as zero.
std::atomic<int> g_io_timeout_override{0};

}  // namespace

int io_timeout_ms() {
  const int set = g_io_timeout_override.load();
  if (set > 0) return set;
  // The environment is read once, on the first call without an override; later changes to it are
  // not seen.
  static const int from_env = net::env_timeout_ms("SORVAN_CLUSTER_TIMEOUT_MS", kIoTimeoutMs);
  return from_env;
}

void set_io_timeout_ms(int ms) { g_io_timeout_override.store(ms > 0 ? ms : 0); }

uint64_t max_message_bytes() {
  const uint64_t budget = read_global_profile().budget_bytes;
  // A profile budget of zero falls back to kUnprofiledMessageBytes.
  return budget > 0 ? budget : kUnprofiledMessageBytes;
}

// Loops until exactly n bytes have arrived; a read of zero bytes means the peer closed and fails
// with how far it got. remaining_ counts down the announced length, clamped at zero, and
// UINT64_MAX means no length has been announced.
Status SocketChannel::read(void* buf, std::size_t n) {
  auto* p = static_cast<uint8_t*>(buf);
  std::size_t got = 0;
  while (got < n) {
    // Unknown until a length says it: a window then asks for a full 1 KiB,
    // never just what the field being read lacks.
    if (pace_) pace_->expect(remaining_);
    SV_ASSIGN(std::size_t r, net::recv_some(fd_, p + got, n - got, pace_));
    if (r == 0) return make_error(ErrorKind::Io, fmt::format("connection closed after {} of {} bytes", got, n));
    got += r;
    if (remaining_ != UINT64_MAX) remaining_ -= std::min<uint64_t>(remaining_, r);
  }
  return {};
}

Status MemoryChannel::read(void* buf, std::size_t n) {
  // All or nothing: a short buffer fails without consuming any bytes.
  if (n > in_.size() - pos_)
    return make_error(ErrorKind::Io, fmt::format("connection closed after {} of {} bytes", in_.size() - pos_, n));
  if (n > 0) std::memcpy(buf, in_.data() + pos_, n);
  pos_ += n;
  return {};
}

Status MemoryChannel::write(const void* data, std::size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  out_.insert(out_.end(), p, p + n);
  return {};
}

namespace {

template <class T>
Result<T> read_le(Channel& ch) {
  uint8_t b[sizeof(T)];
  SV_TRY(ch.read(b, sizeof(T)));
  // Assembled in the unsigned type so the shifts are defined; the cast back to T restores signed
  // values, so the bytes ff ff ff ff read as -1 for int32_t.
  std::make_unsigned_t<T> v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<std::make_unsigned_t<T>>(b[i]) << (8 * i);
  return static_cast<T>(v);
}

template <class T>
void append_le(std::vector<uint8_t>& out, T v0) {
  auto v = static_cast<std::make_unsigned_t<T>>(v0);
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The reason of a socket error without the "connect to host:port: " prefix
// the socket layer adds.
std::string connect_reason(const std::string& message) {
  // For example "connect to h:1: refused" gives "refused"; the first ": " is taken, and a
  // host:port has no space after its colon.
  if (message.rfind("connect to ", 0) == 0 || message.rfind("resolve ", 0) == 0) {
    auto p = message.find(": ");
    if (p != std::string::npos) return message.substr(p + 2);
  }
  return message;
}

}  // namespace

Result<uint64_t> read_u64(Channel& ch) { return read_le<uint64_t>(ch); }
Result<int32_t> read_i32(Channel& ch) { return read_le<int32_t>(ch); }

Result<exchange::ArrivingBytes> read_stream(Channel& ch, uint64_t n) {
  // Reads in the pieces the receiver offers, each filled whole, until it holds all n bytes.
  exchange::StreamReceiver rx(n);
  while (!rx.complete()) {
    std::span<uint8_t> room = rx.space();
    SV_TRY(ch.read(room.data(), room.size()));
    SV_TRY(rx.received(room.size()));
  }
  return rx.take();
}

void set_no_delay(int fd) {
  int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Result<WorkerAddress> parse_address(const std::string& address) {
  auto bad = [&] { return make_error(ErrorKind::InvalidInput, "invalid socket address syntax"); };
  // Split at the last colon so "[::1]:80" gives the host "::1" and the port 80 once the brackets
  // are stripped. The port must be only digits and at most 65535; "h:" and ":80" are refused.
  const auto colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0) return bad();
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string port_text = address.substr(colon + 1);
  unsigned port = 0;
  auto r = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || r.ec != std::errc() || r.ptr != port_text.data() + port_text.size() || port > 65535)
    return bad();
  if (host.empty()) return bad();
  return WorkerAddress{std::move(host), static_cast<uint16_t>(port)};
}

Result<net::Socket> connect_worker(const std::string& address) {
  auto where = parse_address(address);
  if (!where) return make_error(ErrorKind::Io, fmt::format("Cluster connect to {}: {}", address, where.error()));
  // No socket time-out: every transfer on it is bounded by its pace.
  auto sock = net::connect_tcp(where->host, where->port, kConnectTimeoutMs, 0);
  if (!sock)
    return make_error(ErrorKind::Io, fmt::format("Cluster connect to {}: {}", address, connect_reason(sock.error())));
  set_no_delay(sock->fd());
  return std::move(sock).value();
}

namespace {

Error from_worker(const std::string& address, const Error& e) {
  return Error{e.kind, fmt::format("Worker {}: {}", address, e.message)};
}

// Runs one exchange with a worker; a failure to allocate (a reply this
// process cannot hold) becomes an error naming the worker.
template <class F>
auto guarded(const std::string& address, F&& f) -> decltype(f()) {
  return guard_alloc([&] { return fmt::format("Worker {}: out of memory", address); }, f);
}

// Sends the request head and the payload's pieces under the pace while
// watching for an early answer: a worker may refuse from the head, or stop a
// payload that is not a stream, and answer before everything was sent. True
// when it did. The pieces go out gathered (several per call, as much as the
// socket takes), so many pieces cost no more calls than one.
Result<bool> send_watching(int fd, std::span<const uint8_t> head, std::span<const std::span<const uint8_t>> payload,
                           net::TransferPace& pace) {
  std::vector<std::span<const uint8_t>> parts;
  parts.reserve(payload.size() + 1);
  parts.push_back(head);
  // left is what is still to send; empty pieces are left out so none becomes a zero-length iovec.
  uint64_t left = head.size();
  for (auto p : payload) {
    if (p.empty()) continue;
    parts.push_back(p);
    left += p.size();
  }
  constexpr std::size_t kIovPerCall = 64;
  std::size_t part = 0;  // the first piece not fully sent
  std::size_t at = 0;    // bytes of it already sent
  // Each round tells the pace what is left and waits its next wait for the socket to be writable
  // or readable; readable means the worker has answered early, and the rest is not sent. A poll
  // time-out loops back to the pace, which ends the send once it has no wait left.
  while (left > 0) {
    pace.expect(left);
    auto wait = pace.next_wait();
    if (!wait) return make_error(ErrorKind::Io, "send timed out");
    pollfd p{fd, POLLOUT | POLLIN, 0};
    const int r = ::poll(&p, 1, *wait);
    if (r < 0) {
      if (errno == EINTR) continue;
      return make_error(ErrorKind::Io, "send: " + os_error_text(errno));
    }
    if (r == 0) continue;
    if (p.revents & POLLIN) return true;
    iovec iov[kIovPerCall];
    std::size_t count = 0;
    // Up to 64 pieces per call, the first one starting at byte at of the piece not fully sent.
    for (std::size_t k = part; k < parts.size() && count < kIovPerCall; ++k, ++count) {
      const std::size_t skip = k == part ? at : 0;
      iov[count].iov_base = const_cast<uint8_t*>(parts[k].data() + skip);
      iov[count].iov_len = parts[k].size() - skip;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of SIGPIPE; MSG_DONTWAIT makes
    // a full socket return EAGAIN, which goes back to poll.
    const ssize_t w = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return make_error(ErrorKind::Io, "send: " + os_error_text(errno));
    }
    pace.moved(static_cast<std::size_t>(w));
    left -= static_cast<uint64_t>(w);
    // Advances past the bytes sent; for example pieces of 5 and 10 bytes with at 2 and w 8: the
    // first piece's 3 remaining bytes move on to piece 1 at 0, then the other 5 set at to 5.
    for (std::size_t sent = static_cast<std::size_t>(w); sent > 0;) {
      const std::size_t rest = parts[part].size() - at;
      if (sent < rest) {
        at += sent;
        break;
      }
      sent -= rest;
      ++part;
      at = 0;
    }
  }
  // Everything was sent and no answer came early.
  return false;
}

// A status the worker already sent, if one is waiting (after a failed send:
// the worker may have answered and closed).
std::optional<int32_t> waiting_status(int fd) {
  uint8_t b[4];
  // Peeked so the bytes stay queued; only four bytes present count as a status.
  const ssize_t r = ::recv(fd, b, sizeof b, MSG_DONTWAIT | MSG_PEEK);
  if (r != 4) return std::nullopt;
  return static_cast<int32_t>(uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24);
}

Status store_unguarded(const std::string& address, const std::string& name,
                       std::span<const std::span<const uint8_t>> payload) {
  SV_ASSIGN(net::Socket sock, connect_worker(address));
  uint64_t payload_size = 0;
  for (auto p : payload) payload_size += p.size();
  std::vector<uint8_t> head;
  // Head layout: the command byte, a u32 name length, the name, and the u64 total payload size.
  head.reserve(1 + 4 + name.size() + 8);
  head.push_back(static_cast<uint8_t>(Command::Store));
  append_le<uint32_t>(head, static_cast<uint32_t>(std::min<std::size_t>(name.size(), UINT32_MAX)));
  head.insert(head.end(), name.begin(), name.end());
  append_le<uint64_t>(head, payload_size);
  net::TransferPace send_pace(io_timeout_ms());
  auto sent = send_watching(sock.fd(), head, payload, send_pace);
  std::optional<int32_t> status;
  bool early = false;
  // After a failed send the worker may have refused and closed; a status it left waiting is
  // reported instead of the send error.
  if (!sent) {
    status = waiting_status(sock.fd());
    if (!status) return from_worker(address, sent.error_value());
  } else {
    early = *sent;
    // The answer comes once the worker has decoded the payload.
    net::TransferPace pace(io_timeout_ms());
    SocketChannel ch(sock.fd(), &pace);
    auto s = read_i32(ch);
    if (!s) return from_worker(address, s.error_value());
    status = *s;
  }
  switch (*status) {
    case kStatusOk:
      // An early Ok falls through to the plain rejection, since the payload never fully went out.
      if (early) break;  // an acknowledgement of a payload not yet sent
      return {};
    case kStatusOverBudget:
      return make_error(ErrorKind::Io, fmt::format("Worker {} rejected the Store of '{}': its partitions would pass "
                                                   "its memory budget", address, name));
    case kStatusNotAFrame:
      return make_error(ErrorKind::Io, fmt::format("Worker {} rejected the Store of '{}': the payload is not a valid "
                                                   "IPC stream", address, name));
    case kStatusRefusedReplaced:
      return make_error(ErrorKind::Io, fmt::format("Worker {} rejected the Store of '{}' after letting go of the "
                                                   "partition it was to replace: the name holds no partition there "
                                                   "now", address, name));
    // Any other status gets the plain rejection below.
    default:
      break;
  }
  return make_error(ErrorKind::Io, fmt::format("Worker {} rejected the Store of '{}'", address, name));
}

// Every failure, from connecting to a wrong status, gives false.
bool ping_unguarded(const std::string& address) {
  auto sock = connect_worker(address);
  if (!sock) return false;
  net::TransferPace pace(io_timeout_ms());
  SocketChannel ch(sock->fd(), &pace);
  const uint8_t cmd = static_cast<uint8_t>(Command::Ping);
  if (!ch.write(&cmd, 1)) return false;
  auto status = read_i32(ch);
  return status.ok() && *status == kStatusOk;
}

Result<exchange::ArrivingBytes> query_unguarded(const std::string& address, const std::string& name, const std::string& sql) {
  SV_ASSIGN(net::Socket sock, connect_worker(address));
  std::vector<uint8_t> req;
  // Request layout: the command byte, a u32 name length, the name, a u32 SQL length and the SQL.
  req.reserve(1 + 4 + name.size() + 4 + sql.size());
  req.push_back(static_cast<uint8_t>(Command::Query));
  append_le<uint32_t>(req, static_cast<uint32_t>(std::min<std::size_t>(name.size(), UINT32_MAX)));
  req.insert(req.end(), name.begin(), name.end());
  append_le<uint32_t>(req, static_cast<uint32_t>(std::min<std::size_t>(sql.size(), UINT32_MAX)));
  req.insert(req.end(), sql.begin(), sql.end());
  {
    net::TransferPace pace(io_timeout_ms());
    if (Status st = net::send_all(sock.fd(), req.data(), req.size(), &pace); !st)
      return from_worker(address, st.error_value());
  }
  // The reply starts once the worker has run the query, and gets a pace of its own.
  net::TransferPace pace(io_timeout_ms());
  SocketChannel ch(sock.fd(), &pace);
  // The reply is capped at max_message_bytes().
  return read_query_reply(ch, address, name, max_message_bytes());
}

}  // namespace

Status store_partition(const std::string& address, const std::string& name, std::span<const uint8_t> payload) {
  // A single payload is sent as a list of one piece.
  const std::span<const uint8_t> one[1] = {payload};
  return guarded(address, [&] { return store_unguarded(address, name, one); });
}

Status store_partition(const std::string& address, const std::string& name,
                       std::span<const std::span<const uint8_t>> pieces) {
  return guarded(address, [&] { return store_unguarded(address, name, pieces); });
}

bool ping_worker(const std::string& address) {
  try {
    return ping_unguarded(address);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

Result<exchange::ArrivingBytes> read_query_reply(Channel& ch, const std::string& address, const std::string& name, uint64_t cap) {
  // The order is fixed: the status, then the length only when the status is Ok, then exactly that
  // many bytes.
  auto status = read_i32(ch);
  if (!status) return from_worker(address, status.error_value());
  if (*status == kStatusOverBudget)
    return make_error(ErrorKind::Io, fmt::format("Worker {} refused a query of dataset '{}': it would pass the "
                                                 "worker's memory budget", address, name));
  if (*status != kStatusOk)
    return make_error(ErrorKind::InvalidInput, fmt::format("Worker {} SQL error for dataset '{}'", address, name));
  auto len = read_u64(ch);
  if (!len) return from_worker(address, len.error_value());
  // Checked before anything is read, so an announced length above the cap never sizes a buffer.
  if (*len > cap)
    return make_error(ErrorKind::Corrupt,
                      fmt::format("Worker {} announced a reply of {} bytes, above the limit of {}", address, *len, cap));
  // Tells the channel's pace how much is coming, so its windows are sized to the reply.
  ch.expect(*len);
  auto bytes = guarded(address, [&] { return read_stream(ch, *len); });
  if (!bytes) {
    const Error& e = bytes.error_value();
    // guarded's out-of-memory errors already begin with "Worker ", so only other errors get the
    // worker's address, and no message carries it twice.
    if (e.message.starts_with("Worker ")) return bytes;
    return from_worker(address, e);
  }
  return bytes;
}

Result<exchange::ArrivingBytes> query_worker_bytes(const std::string& address, const std::string& name, const std::string& sql) {
  return guarded(address, [&] { return query_unguarded(address, name, sql); });
}

}  // namespace sorvan::cluster
