#include "engine/exchange/client.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <vector>

#include <fmt/format.h>

#include "engine/base/guard_alloc.h"
#include "engine/exchange/stream_framing.h"
#include "engine/formats/arrow/ipc_stream.h"
#include "engine/io/request_server.h"
#include "engine/io/socket.h"

namespace sorvan::exchange {

int io_timeout_ms() {
  static const int ms = net::env_timeout_ms("SORVAN_FLIGHT_TIMEOUT_MS", kIoTimeoutMs);
  return ms;
}

namespace {

// How long the client waits, once a reply is whole, for the server's close
// (or for bytes that should not be there).
constexpr int kReplyEndWaitMs = 200;

Error with_prefix(std::string_view prefix, const Error& e) { return Error{e.kind, std::string(prefix) + e.message}; }

// The decoder and the framing name a failure in the stream's first message
// "IPC reader: "; the exchange has always said "IPC reader init: ".
Error exchange_decode_error(Error e) {
  constexpr std::string_view kReader = "IPC reader: ";
  if (e.message.starts_with(kReader)) e.message = "IPC reader init: " + e.message.substr(kReader.size());
  return e;
}

Result<Frame> read_reply_unguarded(ReplySource& source, std::string_view name, std::size_t max_bytes,
                                   uint64_t& got_total, uint64_t& announced) {
  const std::size_t cap = max_bytes ? max_bytes : ipc_default_max_bytes();
  uint8_t head[8];
  std::size_t got = 0;
  while (got < sizeof head) {
    // What the reply lacks is unknown until its length is in.
    auto k = source.read(head + got, sizeof head - got, UINT64_MAX);
    if (!k) return with_prefix("Flight read payload_len: ", k.error_value());
    if (*k == 0)
      return make_error(ErrorKind::Io, fmt::format("Flight read payload_len: connection closed after {} of 8 bytes", got));
    got += *k;
  }
  uint64_t len = 0;
  for (int i = 0; i < 8; ++i) len |= uint64_t{head[i]} << (8 * i);
  announced = len;
  if (len == 0) return make_error(ErrorKind::NotFound, fmt::format("Flight: dataset '{}' not found on server", name));
  if (len > cap)
    return make_error(ErrorKind::Corrupt, fmt::format("Flight read payload: the server announces {} bytes, above "
                                                      "the limit of {}", len, cap));
  StreamReceiver rx(len);
  while (!rx.complete()) {
    std::span<uint8_t> room = rx.space();
    auto k = source.read(room.data(), room.size(), rx.remaining());
    if (!k) return with_prefix("Flight read payload: ", k.error_value());
    if (*k == 0)
      return make_error(ErrorKind::Io, fmt::format("Flight read payload: connection closed after {} of {} bytes",
                                                   len - rx.remaining(), len));
    got_total = len - rx.remaining() + *k;
    if (Status st = rx.received(*k); !st) return exchange_decode_error(st.take_error());
  }
  uint8_t extra[256];
  auto more = source.read_after(extra, sizeof extra);
  if (more && *more > 0)
    return make_error(ErrorKind::Corrupt,
                      fmt::format("Flight read payload: the server sends more than the {} bytes it announced", len));
  FixedDecodeBudget budget(cap);
  DecodeNotes notes;
  auto frame = ipc_bytes_to_frame(rx.bytes(), budget, notes);
  rx.release();
  if (!frame) return exchange_decode_error(frame.take_error());
  notes.report("[SorvaN Flight]", frame->schema->column_names);
  return frame;
}

// Reads from a connected socket under the transfer's pace.
class SocketSource final : public ReplySource {
 public:
  SocketSource(int fd, int window_ms) : fd_(fd), pace_(window_ms) {}
  Result<std::size_t> read(void* buf, std::size_t n, uint64_t remaining) override {
    pace_.expect(remaining);
    return net::recv_some(fd_, buf, n, &pace_);
  }
  Result<std::size_t> read_after(void* buf, std::size_t n) override {
    // The server closes once its reply is out: wait a moment for that close
    // or for stray bytes; a server that lingers is not waited for.
    pollfd p{fd_, POLLIN, 0};
    int r;
    do {
      r = ::poll(&p, 1, kReplyEndWaitMs);
    } while (r < 0 && errno == EINTR);
    if (r <= 0) return std::size_t{0};
    const ssize_t k = ::recv(fd_, buf, n, MSG_DONTWAIT);
    return k > 0 ? static_cast<std::size_t>(k) : std::size_t{0};
  }

 private:
  int fd_;
  net::TransferPace pace_;
};

class ReadSomeSource final : public ReplySource {
 public:
  explicit ReadSomeSource(const ReadSome& read) : read_(read) {}
  Result<std::size_t> read(void* buf, std::size_t n, uint64_t) override { return read_(buf, n); }

 private:
  const ReadSome& read_;
};

}  // namespace

Result<Frame> read_reply(ReplySource& source, std::string_view name, std::size_t max_bytes) {
  uint64_t got = 0, announced = 0;
  // A server can announce and send what this process cannot hold.
  return guard_alloc([&] { return fmt::format("Flight read payload: out of memory after {} of {} bytes", got, announced); },
                     [&] { return read_reply_unguarded(source, name, max_bytes, got, announced); });
}

Result<Frame> read_reply(const ReadSome& read, std::string_view name, std::size_t max_bytes) {
  ReadSomeSource source(read);
  return read_reply(source, name, max_bytes);
}

Result<Frame> fetch_frame(const std::string& host, uint16_t port, const std::string& name, FetchOptions options) {
  auto sock = net::connect_tcp(host, port, options.connect_timeout_ms, 0);
  if (!sock) {
    // "connect to HOST:PORT: why" / "resolve HOST: why" -> why
    const std::string& m = sock.error();
    const auto at = m.find(": ");
    return make_error(ErrorKind::Io, fmt::format("Flight connect failed to {}:{}: {}", host, port,
                                                 at == std::string::npos ? m : m.substr(at + 2)));
  }
  const int fd = sock->fd();
  // The request goes out in one piece under its own pace; the reply gets a
  // fresh one, so a peer's slowness costs at most one window on each.
  std::vector<uint8_t> request(4 + name.size());
  const auto n = static_cast<uint32_t>(std::min<std::size_t>(name.size(), UINT32_MAX));
  for (int i = 0; i < 4; ++i) request[i] = static_cast<uint8_t>(n >> (8 * i));
  std::copy(name.begin(), name.end(), request.begin() + 4);
  net::TransferPace send_pace(options.io_timeout_ms);
  if (Status st = net::send_all(fd, request.data(), request.size(), &send_pace); !st)
    return with_prefix("Flight send name_len: ", st.error_value());
  SocketSource source(fd, options.io_timeout_ms);
  return read_reply(source, name, options.max_bytes);
}

}  // namespace sorvan::exchange
