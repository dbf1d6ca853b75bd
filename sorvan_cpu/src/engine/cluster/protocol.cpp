#include "engine/cluster/protocol.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "engine/runtime/profile.h"

namespace sorvan::cluster {

uint64_t max_message_bytes() {
  // Derived quietly once (the process profile prints its lines when first made).
  static const uint64_t cap = [] {
    const uint64_t budget = compute_memory_profile(detect_system(), std::nullopt).budget_bytes;
    return budget > 0 ? budget : (uint64_t{4} << 30);
  }();
  return cap;
}

Status MemoryChannel::read(void* buf, std::size_t n) {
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
  std::make_unsigned_t<T> v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<std::make_unsigned_t<T>>(b[i]) << (8 * i);
  return static_cast<T>(v);
}

template <class T>
Status write_le(Channel& ch, T v0) {
  auto v = static_cast<std::make_unsigned_t<T>>(v0);
  uint8_t b[sizeof(T)];
  for (std::size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  return ch.write(b, sizeof(T));
}

template <class T>
void append_le(std::vector<uint8_t>& out, T v0) {
  auto v = static_cast<std::make_unsigned_t<T>>(v0);
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The reason of a socket error without the "connect to host:port: " prefix
// the socket layer adds.
std::string connect_reason(const std::string& message) {
  if (message.rfind("connect to ", 0) == 0 || message.rfind("resolve ", 0) == 0) {
    auto p = message.find(": ");
    if (p != std::string::npos) return message.substr(p + 2);
  }
  return message;
}

}  // namespace

Result<uint32_t> read_u32(Channel& ch) { return read_le<uint32_t>(ch); }
Result<uint64_t> read_u64(Channel& ch) { return read_le<uint64_t>(ch); }
Result<int32_t> read_i32(Channel& ch) { return read_le<int32_t>(ch); }
Status write_u32(Channel& ch, uint32_t v) { return write_le(ch, v); }
Status write_u64(Channel& ch, uint64_t v) { return write_le(ch, v); }
Status write_i32(Channel& ch, int32_t v) { return write_le(ch, v); }

Result<std::vector<uint8_t>> read_bytes(Channel& ch, uint64_t n) {
  constexpr uint64_t kPiece = uint64_t{8} << 20;
  std::vector<uint8_t> out;
  // A first reservation bounded by what one piece or a modest buffer needs;
  // the buffer then doubles as the bytes keep arriving.
  out.reserve(static_cast<std::size_t>(std::min(n, uint64_t{64} << 20)));
  uint64_t got = 0;
  while (got < n) {
    const uint64_t step = std::min(kPiece, n - got);
    if (out.capacity() < got + step) out.reserve(static_cast<std::size_t>(std::max(got + step, out.capacity() * 2)));
    out.resize(static_cast<std::size_t>(got + step));
    SV_TRY(ch.read(out.data() + got, static_cast<std::size_t>(step)));
    got += step;
  }
  return out;
}

void set_no_delay(int fd) {
  int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Result<WorkerAddress> parse_address(const std::string& address) {
  auto bad = [&] { return make_error(ErrorKind::InvalidInput, "invalid socket address syntax"); };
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
  auto sock = net::connect_tcp(where->host, where->port, kConnectTimeoutMs, kIoTimeoutMs);
  if (!sock)
    return make_error(ErrorKind::Io, fmt::format("Cluster connect to {}: {}", address, connect_reason(sock.error())));
  set_no_delay(sock->fd());
  return std::move(sock).value();
}

Status store_partition(const std::string& address, const std::string& name, std::span<const uint8_t> payload) {
  SV_ASSIGN(net::Socket sock, connect_worker(address));
  std::vector<uint8_t> head;
  head.reserve(1 + 4 + name.size() + 8);
  head.push_back(static_cast<uint8_t>(Command::Store));
  append_le<uint32_t>(head, static_cast<uint32_t>(std::min<std::size_t>(name.size(), UINT32_MAX)));
  head.insert(head.end(), name.begin(), name.end());
  append_le<uint64_t>(head, payload.size());
  SocketChannel ch(sock.fd());
  SV_TRY(ch.write(head.data(), head.size()));
  SV_TRY(ch.write(payload.data(), payload.size()));
  SV_ASSIGN(int32_t status, read_i32(ch));
  if (status != kStatusOk)
    return make_error(ErrorKind::Io, fmt::format("Worker {} rejected register '{}'", address, name));
  return {};
}

bool ping_worker(const std::string& address) {
  auto sock = connect_worker(address);
  if (!sock) return false;
  SocketChannel ch(sock->fd());
  const uint8_t cmd = static_cast<uint8_t>(Command::Ping);
  if (!ch.write(&cmd, 1)) return false;
  auto status = read_i32(ch);
  return status.ok() && *status == kStatusOk;
}

Result<std::vector<uint8_t>> read_query_reply(Channel& ch, const std::string& address, const std::string& name,
                                              uint64_t cap) {
  SV_ASSIGN(int32_t status, read_i32(ch));
  if (status != kStatusOk)
    return make_error(ErrorKind::InvalidInput, fmt::format("Worker {} SQL error for dataset '{}'", address, name));
  SV_ASSIGN(uint64_t len, read_u64(ch));
  if (len > cap)
    return make_error(ErrorKind::Corrupt,
                      fmt::format("Worker {} announced a reply of {} bytes, above the limit of {}", address, len, cap));
  return read_bytes(ch, len);
}

Result<std::vector<uint8_t>> query_worker_bytes(const std::string& address, const std::string& name,
                                                const std::string& sql) {
  SV_ASSIGN(net::Socket sock, connect_worker(address));
  std::vector<uint8_t> req;
  req.reserve(1 + 4 + name.size() + 4 + sql.size());
  req.push_back(static_cast<uint8_t>(Command::Query));
  append_le<uint32_t>(req, static_cast<uint32_t>(std::min<std::size_t>(name.size(), UINT32_MAX)));
  req.insert(req.end(), name.begin(), name.end());
  append_le<uint32_t>(req, static_cast<uint32_t>(std::min<std::size_t>(sql.size(), UINT32_MAX)));
  req.insert(req.end(), sql.begin(), sql.end());
  SocketChannel ch(sock.fd());
  SV_TRY(ch.write(req.data(), req.size()));
  return read_query_reply(ch, address, name, max_message_bytes());
}

}  // namespace sorvan::cluster
