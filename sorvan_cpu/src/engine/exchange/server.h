// The frame-exchange server: frames registered under dataset names, encoded
// once as Arrow IPC streams, served over TCP on 127.0.0.1 to any client that
// asks for a name (wire format in protocol.h).
//
// One process-wide server state (ExchangeServer::global()); its mutex
// serialises registration, start and stop, and a registration holds it while
// it encodes. The server runs on a net::RequestServer: its loop reads each
// request and sends each reply, so a client that trickles its request or
// never reads its reply holds no handler; the handlers only look names up.
// The registry lives until the process ends: stopping keeps every dataset.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "engine/base/result.h"
#include "engine/exchange/protocol.h"
#include "engine/exchange/registry.h"
#include "engine/frame/frame.h"
#include "engine/io/request_server.h"

namespace sorvan::exchange {

struct ServerOptions {
  int io_timeout_ms = exchange::io_timeout_ms();     // the window of every connection's minimum rate
  std::size_t max_connections = kMaxConnections;      // requests answered at once
  std::size_t max_open = kMaxOpenConnections;         // connections open at once
};

class ExchangeServer {
 public:
  static ExchangeServer& global();

  // Encodes the frame and stores it under the name. Errors: "IPC writer init: {}",
  // "RecordBatch build failed: {}", "IPC write batch: {}", "IPC writer finish: {}".
  Status register_frame(const std::string& name, const Frame& frame);

  // Starts listening on 127.0.0.1:port (0 picks a free port). Errors:
  // "Arrow Flight server is already running", "Flight bind failed on port {}: {}".
  // A fatal accept failure later prints "[SorvaN Flight] server stopped: {}"
  // and leaves the server stopped, so the next start works.
  Status start(uint16_t port, ServerOptions options = {});

  // Stops listening, ends open connections and waits for their threads. Safe
  // when not running.
  void stop();

  bool running() const;
  // The port listened on, 0 when stopped.
  uint16_t port() const;

  const std::shared_ptr<Registry>& registry() const { return registry_; }

 private:
  ExchangeServer() = default;

  mutable std::mutex mu_;
  std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();
  net::RequestServer server_;
};

// One request as the server reads it (exposed for tests): u32 name length,
// name. A length outside 1..4096 is answered at once with a zero length; a
// name that is not UTF-8 closes the connection; a name is answered with the
// registered stream's length and bytes (a zero length when unknown).
std::unique_ptr<net::Request> make_request(std::shared_ptr<const Registry> registry);

}  // namespace sorvan::exchange
