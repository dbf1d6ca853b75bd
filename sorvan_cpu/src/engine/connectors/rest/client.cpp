#include "engine/connectors/rest/client.h"

#include <memory>
#include <new>

#include <fmt/format.h>

#include "engine/base/guard_alloc.h"
#include "engine/connectors/rest/request.h"
#include "engine/connectors/rest/response.h"
#include "engine/io/socket.h"

namespace sorvan::rest {

namespace {

constexpr std::size_t kReadBuffer = std::size_t{1} << 16;

}  // namespace

Result<HttpResponse> http_get(const RestUrl& url, const RestOptions& options, uint64_t body_cap) {
  const int timeout = options.timeout_ms;
  auto sock = net::connect_tcp(url.host, url.port, timeout > 0 ? timeout : kDefaultTimeoutMs, timeout);
  if (!sock) {
    // The socket layer's text starts with "connect to {where}: " or names the
    // resolver; keep only the cause.
    std::string cause = sock.error();
    if (cause.starts_with("connect to ")) {
      const std::size_t sep = cause.find(": ");
      if (sep != std::string::npos) cause = cause.substr(sep + 2);
    }
    const std::string where = url.host.find(':') != std::string::npos ? fmt::format("[{}]:{}", url.host, url.port)
                                                                      : fmt::format("{}:{}", url.host, url.port);
    return make_error(ErrorKind::Io, fmt::format("TCP connect to {} failed: {}", where, cause));
  }
  if (timeout == 0) return make_error(ErrorKind::InvalidInput, "set_read_timeout: a time-out of 0 ms cannot be set");
  if (url.https)
    return make_error(ErrorKind::Unsupported,
                      "HTTPS requires TLS support. Use an HTTP endpoint or add a TLS dependency.");
  const int fd = sock->fd();
  // The time-out bounds waiting, not the whole read: over each window of its
  // length the exchange must move 1 KiB, so a large body arriving steadily
  // takes as long as it needs while a peer that trickles or stalls fails
  // within a window.
  net::TransferPace pace(timeout);
  const std::string request = build_request(url, options);
  if (auto st = net::send_all(fd, request.data(), request.size(), &pace); !st)
    return make_error(ErrorKind::Io, "HTTP write: " + st.error());

  ResponseParser parser(body_cap);
  auto out_of_memory = [&] {
    return fmt::format("{}: out of memory after {} body bytes", parser.stage_label(), parser.body().size());
  };
  SV_TRY(guard_alloc(out_of_memory, [&]() -> Status {
    std::unique_ptr<char[]> buf(new char[kReadBuffer]);
    bool body_paced = false;
    while (!parser.done()) {
      if (const auto left = parser.length_remaining()) {
        // A body of known length gets windows of its own, each owing no more
        // than what remains of it.
        if (!body_paced) pace = net::TransferPace(timeout);
        body_paced = true;
        pace.expect(*left);
      }
      std::span<uint8_t> direct = parser.direct_space();
      void* into = direct.empty() ? static_cast<void*>(buf.get()) : static_cast<void*>(direct.data());
      const std::size_t cap = direct.empty() ? kReadBuffer : direct.size();
      auto got = net::recv_some(fd, into, cap, &pace);
      if (!got) return make_error(ErrorKind::Io, fmt::format("{}: {}", parser.stage_label(), got.error()));
      if (*got == 0) {
        SV_TRY(parser.finish());
        break;
      }
      if (!direct.empty()) SV_TRY(parser.commit(*got));
      else SV_TRY(parser.feed(std::string_view(buf.get(), *got)));
    }
    return ok_status();
  }));
  HttpResponse out;
  out.status_line = parser.status_line();
  out.content_type = parser.content_type();
  out.body = std::move(parser.body());
  return out;
}

}  // namespace sorvan::rest
