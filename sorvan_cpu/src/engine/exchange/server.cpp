#include "engine/exchange/server.h"

#include <string_view>

#include <fmt/format.h>

#include "engine/base/utf8.h"
#include "engine/formats/arrow/ipc_stream.h"
#include "engine/runtime/report.h"

namespace sorvan::exchange {

namespace {

// The exchange words the codec's encoding failures its own way.
Error exchange_encode_error(Error e) {
  static constexpr std::pair<std::string_view, std::string_view> kPrefixes[] = {
      {"RecordBatch build: ", "RecordBatch build failed: "},
      {"IPC write: ", "IPC write batch: "},
      {"IPC finish: ", "IPC writer finish: "},
  };
  for (const auto& [from, to] : kPrefixes)
    if (e.message.starts_with(from)) {
      e.message = std::string(to) + e.message.substr(from.size());
      break;
    }
  return e;
}

// "bind 127.0.0.1:80: Permission denied (os error 13)" -> the system's text.
std::string system_text(const std::string& message) {
  const auto at = message.find(": ");
  return at == std::string::npos ? message : message.substr(at + 2);
}

}  // namespace

ExchangeServer& ExchangeServer::global() {
  static ExchangeServer* server = new ExchangeServer();  // lives until the process ends
  return *server;
}

Status ExchangeServer::register_frame(const std::string& name, const Frame& frame) {
  std::lock_guard<std::mutex> lock(mu_);
  auto bytes = frame_to_ipc_bytes(frame);
  if (!bytes) return exchange_encode_error(bytes.take_error());
  registry_->put(name, std::make_shared<const std::vector<uint8_t>>(std::move(bytes).value()));
  return ok_status();
}

Status ExchangeServer::start(uint16_t port, ServerOptions options) {
  std::lock_guard<std::mutex> lock(mu_);
  if (server_.running()) return make_error(ErrorKind::InvalidInput, "Arrow Flight server is already running");
  net::TcpServer::Options o;
  o.address = "127.0.0.1";
  o.port = port;
  o.max_connections = options.max_connections;
  o.io_timeout_ms = options.io_timeout_ms;
  o.on_fatal = [](const std::string& why) {
    report(ReportChannel::Error, "[SorvaN Flight] server stopped: {}", why);
  };
  std::shared_ptr<Registry> registry = registry_;
  Status st = server_.start(std::move(o), [registry](net::Socket& client) { serve_connection(client, *registry); });
  if (!st) return make_error(ErrorKind::Io, fmt::format("Flight bind failed on port {}: {}", port, system_text(st.error())));
  return ok_status();
}

void ExchangeServer::stop() {
  std::lock_guard<std::mutex> lock(mu_);
  server_.stop();
}

bool ExchangeServer::running() const { return server_.running(); }

uint16_t ExchangeServer::port() const { return server_.port(); }

void serve_connection(net::Socket& client, const Registry& registry) {
  const int fd = client.fd();
  uint32_t n = 0;
  if (!net::recv_exact(fd, &n, 4).ok()) return;
  if (n == 0 || n > kMaxNameBytes) {
    const uint64_t none = 0;
    (void)net::send_all(fd, &none, 8);
    return;
  }
  std::string name(n, '\0');
  if (!net::recv_exact(fd, name.data(), n).ok()) return;
  if (!utf8_valid(reinterpret_cast<const uint8_t*>(name.data()), name.size())) return;
  StreamBytes bytes = registry.find(name);
  const uint64_t len = bytes ? bytes->size() : 0;
  if (!net::send_all(fd, &len, 8).ok() || !bytes) return;
  (void)net::send_all(fd, bytes->data(), bytes->size());
}

}  // namespace sorvan::exchange
