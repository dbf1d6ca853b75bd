// A small PostgreSQL server for the connector's tests of lying, stalling and
// endless servers: it speaks just enough of protocol 3 to reach one case.
// It answers an SSL or GSS request with 'N', takes any start-up message
// with AuthenticationOk, answers simple queries (the session set-up) with
// "SET", and answers the extended protocol as a server would for one
// described query: Parse, Describe (statement: no parameters and the
// script's columns), Bind and Execute, whose reply is the script's (or the
// end of the connection at the script's execution). It
// listens on 127.0.0.1 only and counts what it did.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/io/socket.h"
#include "engine/io/tcp_server.h"

namespace sorvan::test::pgpeer {

// Big-endian integers and protocol messages.
inline std::string be(uint64_t v, int bytes) {
  std::string s;
  for (int i = bytes - 1; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}
inline std::string message(char type, const std::string& body) {
  return std::string(1, type) + be(body.size() + 4, 4) + body;
}
// An ErrorResponse or NoticeResponse ("ERROR", "WARNING", "NOTICE").
inline std::string report(char type, const std::string& severity, const std::string& code, const std::string& text) {
  std::string body = "S" + severity + std::string(1, '\0') + "V" + severity + std::string(1, '\0') + "C" + code +
                     std::string(1, '\0') + "M" + text + std::string(1, '\0') + std::string(1, '\0');
  return message(type, body);
}
// A COPY binary field, a NULL field, the stream's header and trailer.
inline std::string field(const std::string& bytes) { return be(bytes.size(), 4) + bytes; }
inline std::string copy_header() { return std::string("PGCOPY\n\377\r\n\0", 11) + be(0, 4) + be(0, 4); }
inline std::string copy_trailer() { return be(0xFFFF, 2); }
// CopyOutResponse of `columns` columns, binary or text.
inline std::string copy_out(int columns, bool binary) {
  std::string body(1, binary ? 1 : 0);
  body += be(static_cast<uint64_t>(columns), 2);
  for (int i = 0; i < columns; ++i) body += be(binary ? 1 : 0, 2);
  return message('H', body);
}
inline std::string copy_data(const std::string& bytes) { return message('d', bytes); }
inline std::string copy_done() { return message('c', ""); }
inline std::string complete(const std::string& tag) { return message('C', tag + std::string(1, '\0')); }

// Sends bytes to the client; false once the client is gone.
using Send = std::function<bool(const std::string&)>;

// What a case's server does. `columns` are the query's result columns
// (name, type oid); `copy` answers the execution of the COPY statement
// after BindComplete and NoData (it returns false to end the connection);
// the other fields change the start-up.
struct Script {
  std::vector<std::pair<std::string, uint32_t>> columns;
  std::function<bool(const Send&)> copy;
  bool stall_before_auth = false;
  std::string at_startup;  // sent after AuthenticationOk (a notice)
  int close_at_run = 0;    // closes the connection at this execution of the query (0: never)
};

class FakePgServer {
 public:
  explicit FakePgServer(Script script) : script_(std::move(script)) {
    net::TcpServer::Options o;
    o.io_timeout_ms = 10000;
    auto st = server_.start(o, [this](net::Socket& s) { serve(s.fd()); });
    EXPECT_TRUE(st.ok()) << st.error();
  }
  ~FakePgServer() { server_.stop(); }

  // A connection string to this server; `extra` adds or overrides options.
  std::string conninfo(const std::string& extra = "") const {
    return "host=127.0.0.1 port=" + std::to_string(server_.port()) +
           " user=u dbname=d sslmode=disable gssencmode=disable connect_timeout=5 " + extra;
  }
  // Executions of the query itself (not its COPY) and of the COPY.
  int query_runs() const { return query_runs_.load(); }
  int copy_runs() const { return copy_runs_.load(); }
  // Bytes the server sent.
  uint64_t sent() const { return sent_.load(); }
  void stop() { server_.stop(); }

  // Sends everything, counting it; false once the client is gone.
  bool send(int fd, const std::string& bytes) {
    if (!net::send_all(fd, bytes.data(), bytes.size()).ok()) return false;
    sent_ += bytes.size();
    return true;
  }

 private:
  struct Msg {
    char type;
    std::string body;
  };

  static bool recv_all(int fd, std::string& out, std::size_t n) {
    out.resize(n);
    return n == 0 || net::recv_exact(fd, out.data(), n).ok();
  }
  static uint32_t be32(const std::string& s, std::size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
    return v;
  }

  std::string row_description() const {
    std::string body = be(script_.columns.size(), 2);
    for (const auto& [name, oid] : script_.columns)
      body += name + std::string(1, '\0') + be(0, 4) + be(0, 2) + be(oid, 4) + be(0xFFFF, 2) + be(0xFFFFFFFF, 4) +
              be(0, 2);
    return message('T', body);
  }

  void serve(int fd) {
    std::string head, body;
    // SSL / GSS requests, then the start-up message.
    for (;;) {
      if (!recv_all(fd, head, 4)) return;
      const uint32_t len = be32(head, 0);
      if (len < 8 || len > 10000 || !recv_all(fd, body, len - 4)) return;
      const uint32_t code = be32(body, 0);
      if (code == 80877103 || code == 80877104) {
        if (!send(fd, "N")) return;
        continue;
      }
      break;
    }
    if (script_.stall_before_auth) {
      // Silent until the client gives up (it closes) or the server stops.
      char c;
      (void)net::recv_some(fd, &c, 1);
      return;
    }
    std::string hello = message('R', be(0, 4)) + script_.at_startup;
    for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"server_version", "15.0"}, {"client_encoding", "UTF8"}, {"standard_conforming_strings", "on"},
             {"integer_datetimes", "on"}, {"DateStyle", "ISO, YMD"}})
      hello += message('S', k + std::string(1, '\0') + v + std::string(1, '\0'));
    hello += message('K', be(1, 4) + be(2, 4)) + message('Z', "I");
    if (!send(fd, hello)) return;
    std::vector<Msg> batch;
    for (;;) {
      if (!recv_all(fd, head, 5)) return;
      const uint32_t len = be32(head, 1);
      if (len < 4 || len > (1u << 24) || !recv_all(fd, body, len - 4)) return;
      const char type = head[0];
      if (type == 'X') return;
      if (type == 'Q') {
        if (!send(fd, complete("SET") + message('Z', "I"))) return;
        continue;
      }
      batch.push_back({type, body});
      if (type != 'S') continue;
      if (!answer(fd, batch)) return;
      batch.clear();
    }
  }

  // Answers one batch of extended-protocol messages ended by Sync.
  bool answer(int fd, const std::vector<Msg>& batch) {
    std::string out;
    std::string bound;  // the statement of the last Bind
    for (const Msg& m : batch) {
      const std::string first = m.body.substr(0, m.body.find('\0'));
      switch (m.type) {
        case 'P': out += message('1', ""); break;
        case 'D':
          if (!m.body.empty() && m.body[0] == 'S') out += message('t', be(0, 2)) + row_description();
          else out += bound == "sorvan_copy" ? message('n', "") : row_description();
          break;
        case 'B': {
          const std::size_t after_portal = m.body.find('\0') + 1;
          bound = m.body.substr(after_portal, m.body.find('\0', after_portal) - after_portal);
          out += message('2', "");
          break;
        }
        case 'E':
          if (bound == "sorvan_copy") {
            ++copy_runs_;
            if (!send(fd, out)) return false;
            out.clear();
            if (!script_.copy || !script_.copy([this, fd](const std::string& b) { return send(fd, b); })) return false;
          } else {
            if (++query_runs_ == script_.close_at_run) return false;
            out += complete("SELECT 0");
          }
          break;
        default: break;
      }
    }
    return send(fd, out + message('Z', "I"));
  }

  Script script_;
  std::atomic<int> query_runs_{0}, copy_runs_{0};
  std::atomic<uint64_t> sent_{0};
  net::TcpServer server_;
};

}  // namespace sorvan::test::pgpeer
