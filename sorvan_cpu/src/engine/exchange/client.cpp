#include "engine/exchange/client.h"

#include <algorithm>

#include <fmt/format.h>

#include "engine/base/buffer.h"
#include "engine/formats/arrow/ipc_stream.h"
#include "engine/io/socket.h"

namespace sorvan::exchange {

namespace {

Status read_exact(const ReadSome& read, void* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    SV_ASSIGN(std::size_t k, read(static_cast<uint8_t*>(buf) + got, n - got));
    if (k == 0) return make_error(ErrorKind::Io, fmt::format("connection closed after {} of {} bytes", got, n));
    got += k;
  }
  return ok_status();
}

Error with_prefix(std::string_view prefix, const Error& e) { return Error{e.kind, std::string(prefix) + e.message}; }

}  // namespace

Result<Frame> read_reply(const ReadSome& read, std::string_view name, std::size_t max_bytes) {
  const std::size_t cap = max_bytes ? max_bytes : ipc_default_max_bytes();
  uint64_t len = 0;
  if (Status st = read_exact(read, &len, 8); !st) return with_prefix("Flight read payload_len: ", st.error_value());
  if (len == 0) return make_error(ErrorKind::NotFound, fmt::format("Flight: dataset '{}' not found on server", name));
  if (len > cap)
    return make_error(ErrorKind::Corrupt, fmt::format("Flight read payload: the server announces {} bytes, above "
                                                      "the limit of {}", len, cap));
  // Reserved, not touched: pages are committed only as bytes arrive, so a
  // server that announces more than it sends costs address space, not memory.
  ByteBuffer payload;
  payload.reserve(static_cast<std::size_t>(len));
  payload.resize(static_cast<std::size_t>(len));
  std::size_t got = 0;
  while (got < len) {
    auto k = read(payload.data() + got, static_cast<std::size_t>(len) - got);
    if (!k) return with_prefix("Flight read payload: ", k.error_value());
    if (*k == 0)
      return make_error(ErrorKind::Io, fmt::format("Flight read payload: connection closed after {} of {} bytes",
                                                   got, len));
    got += *k;
  }
  auto frame = ipc_bytes_to_frame(payload.span(), cap);
  if (!frame) {
    Error e = frame.take_error();
    constexpr std::string_view kReader = "IPC reader: ";
    if (e.message.starts_with(kReader)) e.message = "IPC reader init: " + e.message.substr(kReader.size());
    return e;
  }
  return frame;
}

Result<Frame> fetch_frame(const std::string& host, uint16_t port, const std::string& name, FetchOptions options) {
  auto sock = net::connect_tcp(host, port, options.connect_timeout_ms, options.io_timeout_ms);
  if (!sock) {
    // "connect to HOST:PORT: why" / "resolve HOST: why" -> why
    const std::string& m = sock.error();
    const auto at = m.find(": ");
    return make_error(ErrorKind::Io, fmt::format("Flight connect failed to {}:{}: {}", host, port,
                                                 at == std::string::npos ? m : m.substr(at + 2)));
  }
  const int fd = sock->fd();
  const auto n = static_cast<uint32_t>(name.size());
  if (Status st = net::send_all(fd, &n, 4); !st) return with_prefix("Flight send name_len: ", st.error_value());
  if (Status st = net::send_all(fd, name.data(), name.size()); !st)
    return with_prefix("Flight send name: ", st.error_value());
  return read_reply([fd](void* buf, std::size_t k) { return net::recv_some(fd, buf, k); }, name, options.max_bytes);
}

}  // namespace sorvan::exchange
