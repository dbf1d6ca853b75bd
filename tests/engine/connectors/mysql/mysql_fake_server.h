// A small MySQL server for the connector's tests of lying, stalling and
// endless servers: it speaks just enough of the client/server protocol to
// reach one case. It greets with a protocol-10 handshake (without TLS),
// takes any login with OK, answers the session's SET statements with OK,
// and answers any other query with the script's reply. It listens on
// 127.0.0.1 only and counts what it did.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/io/socket.h"
#include "engine/io/tcp_server.h"
#include "connectors/mysql/mysql_wire.h"

namespace sorvan::test::mysqlpeer {

// Sends bytes to the client; false once the client is gone.
using Send = std::function<bool(const std::string&)>;

// TCP options of a socket; -1 where one cannot be read.
struct SocketOptions {
  int keepalive = -1, idle = -1, interval = -1, count = -1, user_timeout = -1;
};
inline int socket_option(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  return ::getsockopt(fd, level, name, &v, &len) == 0 ? v : -1;
}
inline SocketOptions options_of(int fd) {
  return {socket_option(fd, SOL_SOCKET, SO_KEEPALIVE), socket_option(fd, IPPROTO_TCP, TCP_KEEPIDLE),
          socket_option(fd, IPPROTO_TCP, TCP_KEEPINTVL), socket_option(fd, IPPROTO_TCP, TCP_KEEPCNT),
          socket_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT)};
}
// The other end of a loopback connection accepted in this process (the
// client's own socket, as the client library holds it): the descriptor
// whose local port is the accepted socket's peer port.
inline int client_end(int server_fd) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(server_fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return -1;
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_in local{};
    socklen_t n = sizeof local;
    if (fd == server_fd || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &n) != 0) continue;
    if (local.sin_family == AF_INET && local.sin_port == peer.sin_port) return fd;
  }
  return -1;
}

// What a case's server does with the query (any COM_QUERY that is not one
// of the session's SET statements). It returns false to end the connection.
struct Script {
  std::function<bool(const Send&)> reply;
};

class FakeMysqlServer {
 public:
  explicit FakeMysqlServer(Script script) : script_(std::move(script)) {
    net::TcpServer::Options o;
    o.io_timeout_ms = 10000;
    auto st = server_.start(o, [this](net::Socket& s) { serve(s.fd()); });
    EXPECT_TRUE(st.ok()) << st.error();
  }
  ~FakeMysqlServer() { server_.stop(); }

  // A URL to this server; `options` adds query options ("a=1&b=2").
  std::string url(const std::string& options = "") const {
    return "mysql://u:p@127.0.0.1:" + std::to_string(server_.port()) + "/d?connect_timeout=5" +
           (options.empty() ? "" : "&" + options);
  }
  // Every query the server received, the session's SET statements
  // included.
  std::vector<std::string> queries() {
    std::lock_guard lock(mu_);
    return queries_;
  }
  uint64_t sent() const { return sent_.load(); }
  // The TCP options of the client's socket when its last query arrived.
  SocketOptions client_options() {
    std::lock_guard lock(mu_);
    return client_options_;
  }

  bool send(int fd, const std::string& bytes) {
    if (!net::send_all(fd, bytes.data(), bytes.size()).ok()) return false;
    sent_ += bytes.size();
    return true;
  }

 private:
  void serve(int fd) {
    const std::string hello = greeting("10.11.0-fake");
    std::string payload;
    if (!send(fd, packet(0, hello)) || !read_packet(fd, payload) || !send(fd, packet(2, ok_payload()))) return;
    for (;;) {
      if (!read_packet(fd, payload) || payload.empty() || payload[0] == 0x01) return;  // gone, or COM_QUIT
      const std::string query = payload.substr(1);
      if (payload[0] == 0x03) {
        std::lock_guard lock(mu_);
        queries_.push_back(query);
        client_options_ = options_of(client_end(fd));
      }
      if (payload[0] != 0x03 || query.rfind("SET ", 0) == 0) {
        if (!send(fd, packet(1, ok_payload()))) return;
        continue;
      }
      if (!script_.reply || !script_.reply([this, fd](const std::string& b) { return send(fd, b); })) return;
    }
  }

  Script script_;
  std::mutex mu_;
  std::vector<std::string> queries_;
  SocketOptions client_options_;
  std::atomic<uint64_t> sent_{0};
  net::TcpServer server_;
};

}  // namespace sorvan::test::mysqlpeer
