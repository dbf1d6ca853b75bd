// What a REST peer that never ends its body makes the reader hold: for each
// framing, a local server (127.0.0.1) sends a 200 head and then body bytes
// without end; read_rest_source reads with the body cap given. Printed per
// case: the call's line, its seconds and this process's peak resident memory
// during the call (reset before each case), against the cap.
//  - close: no length, bytes until the cap passes
//  - chunked: 64 KiB chunks without end
//  - invalid-utf8: a body of exactly the cap (Content-Length) whose bytes are
//    invalid UTF-8 every 64 bytes, read as NDJSON: the repaired copy is held
//    against the cap too
// Usage: bench_rest_endless [cap MiB (default 1024)] [case name part]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_util.h"
#include "engine/connectors/rest/reader.h"
#include "engine/io/socket.h"
#include "engine/io/tcp_server.h"

using namespace sorvan;

namespace {

void read_head(net::Socket& s) {
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    auto r = net::recv_some(s.fd(), buf, sizeof buf);
    if (!r.ok() || *r == 0) return;
    got.append(buf, *r);
  }
}

bool send(net::Socket& s, const std::string& bytes) { return net::send_all(s.fd(), bytes.data(), bytes.size()).ok(); }

using bench::mib;

}  // namespace

int main(int argc, char** argv) {
  const uint64_t cap_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const char* only = argc > 2 ? argv[2] : nullptr;
  const uint64_t cap = cap_mib << 20;

  const std::string piece(64 << 10, 'x');
  std::string bad_piece = piece;
  for (std::size_t i = 0; i < bad_piece.size(); i += 64) bad_piece[i] = '\xff';
  struct Case {
    const char* name;
    std::string head;
    const std::string* body;
    uint64_t total;  // bytes to send; 0: without end
    const char* format;
  } cases[] = {
      {"close", "HTTP/1.1 200 OK\r\n\r\n", &piece, 0, "json"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", nullptr, 0, "json"},
      {"invalid-utf8", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(cap) + "\r\n\r\n", &bad_piece, cap,
       "ndjson"},
  };
  const std::string chunk = "10000\r\n" + piece + "\r\n";
  std::printf("body cap %.0f MiB\n", mib(cap));
  for (const Case& c : cases) {
    if (!bench::selected(c.name, only)) continue;
    net::TcpServer server;
    net::TcpServer::Options o;
    o.io_timeout_ms = 60000;
    const std::string& body = c.body ? *c.body : chunk;
    auto st = server.start(o, [&](net::Socket& s) {
      read_head(s);
      if (!send(s, c.head)) return;
      for (uint64_t sent = 0; c.total == 0 || sent < c.total; sent += body.size()) {
        const std::size_t n = c.total == 0 ? body.size() : static_cast<std::size_t>(std::min<uint64_t>(body.size(), c.total - sent));
        if (!net::send_all(s.fd(), body.data(), n).ok()) return;
      }
    });
    if (!st) {
      std::printf("%s: server: %s\n", c.name, st.error().c_str());
      return 1;
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/x";
    const std::string options = "{\"timeout_ms\": 30000, \"max_body_bytes\": " + std::to_string(cap) +
                                ", \"format\": \"" + c.format + "\"}";
    bench::reset_peak_rss();
    const auto t0 = bench::Clock::now();
    auto f = rest::read_rest_source(url, options);
    const double secs = bench::seconds_since(t0);
    const uint64_t peak = bench::proc_kib("status", "VmHWM") * 1024;
    server.stop();
    std::printf("%-13s %6.2f s  peak %7.1f MiB (cap + %.1f MiB)  %s\n", c.name, secs, mib(peak),
                mib(peak) - mib(cap), f.ok() ? "read" : f.error().c_str());
  }
  return 0;
}
