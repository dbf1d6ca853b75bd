// A small threaded TCP server: one accept thread, one thread per connection,
// a cap on concurrent connections and an I/O time-out on each of them, for
// trusted local peers (the scripted servers of the tests and benchmarks).
//
// Transient accept failures (interrupted call, aborted connection, out of
// descriptors or buffers) are retried after a short pause; a fatal one is
// passed to on_fatal and ends the server, so running() turns false and a new
// start() works. stop() closes the listener, shuts down the open connections,
// and waits for every handler to return. Whatever a handler throws ends its
// connection; the server goes on.
//
// A thread per connection lets a slow peer hold a slot: the engine's servers,
// which face untrusted peers, use RequestServer (request_server.h) instead.
//
// Test support, not engine code: it is built into the tests' and benchmarks'
// support library (tests/support) and ships in neither shared library. Its
// path mirrors the engine's io/ folder, so it is included as an engine header.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "engine/io/socket.h"

namespace sorvan::net {

class TcpServer {
 public:
  struct Options {
    std::string address = "127.0.0.1";
    uint16_t port = 0;
    std::size_t max_connections = 64;  // further connections are closed at once
    int io_timeout_ms = 30000;         // receive/send time-out of each connection
    // Called from the accept thread with a one-line reason when accepting
    // fails for good (the server has stopped by then).
    std::function<void(const std::string&)> on_fatal;
  };
  // Serves one connection; the socket closes when the handler returns.
  using Handler = std::function<void(Socket&)>;

  TcpServer() = default;
  ~TcpServer() { stop(); }
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  // Binds and starts accepting. Fails when already running or when binding fails.
  Status start(Options options, Handler handler);
  // Stops accepting, ends open connections, waits for handlers. Safe to call
  // when not running, and from any thread except a handler's.
  void stop();
  bool running() const { return running_.load(); }
  // The bound port (useful with port 0), 0 when not running.
  uint16_t port() const { return port_.load(); }

 private:
  void accept_loop();
  void serve(Socket client);

  Options options_;
  Handler handler_;
  Socket listener_;
  int wake_fd_ = -1;
  std::thread accept_thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<uint16_t> port_{0};
  std::mutex mu_;  // guards open_ and active_, and serialises start/stop
  std::mutex lifecycle_;
  std::condition_variable idle_;
  std::set<int> open_;
  std::size_t active_ = 0;
};

}  // namespace sorvan::net
