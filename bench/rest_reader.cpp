// Throughput of the REST reader: JSON array and CSV bodies of the same
// records, parsed from memory (frame_from_body) and read end to end from a
// local server (read_rest_source over 127.0.0.1, Content-Length framing).
// Usage: bench_rest_reader [megabytes] [name part]   (default 100 MB; best of
// 5 runs; with a name part, only the measurements whose name holds it)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/connectors/rest/reader.h"
#include "engine/io/socket.h"
#include "engine/io/tcp_server.h"

#include "bench_util.h"

using namespace sorvan;

namespace {

// Null means every measurement runs; argv[2] sets it to a text that a measurement's name must
// contain.
const char* g_only = nullptr;

template <class Fn>
void measure(const char* what, uint64_t bytes, Fn&& fn) {
  // Runs fn five times and keeps the best; the result carries the best wall seconds, the CPU time
  // per run and the row count that fn reported.
  const auto b = bench::measure_best(what, g_only, 5, fn);
  // No result means no line is printed, as when a name filter is given and this name does not hold
  // it.
  if (!b) return;
  const double best = b->seconds, cpu = b->cpu;
  const uint64_t rows = b->rows;
  // Throughput uses the best wall time, in decimal megabytes: 100,000,000 bytes in 0.5 s prints
  // 100.0 MB and 200 MB/s.
  std::printf("%-22s %9.1f MB %10llu rows %8.1f ms %7.0f MB/s  (cpu %.0f ms/run)\n", what, bytes / 1e6,
              static_cast<unsigned long long>(rows), best * 1e3, bytes / 1e6 / best, cpu * 1e3);
}

// id, price (two decimals), name, qty, ratio: about `target` bytes.
std::string make_body(bool json, uint64_t target) {
  // The JSON body is one array of objects; the CSV body starts with a header row.
  std::string out = json ? "[" : "id,price,name,qty,ratio\n";
  // The loop stops at the first record that reaches target, so the body overshoots by less than
  // one record (under 256 bytes, plus "]"), and this reserve avoids regrowing the string.
  out.reserve(target + 256);
  char rec[256];
  for (uint64_t n = 0; out.size() < target; ++n) {
    // Price has two decimals in 0.00..999.99: n = 1 gives 7919 / 100 = 79.19.
    const double price = static_cast<double>((n * 7919) % 100000) / 100;
    // Ratio is (n % 1000 + 0.5) / 1024: n = 0 gives 0.5 / 1024 = 0.00048828125. %.17g prints
    // enough digits to round-trip any double.
    const double ratio = (static_cast<double>(n % 1000) + 0.5) / 1024;
    // In JSON, every record except the first (n = 0) is preceded by a comma.
    int len = json ? std::snprintf(rec, sizeof rec, "%s{\"id\":%llu,\"price\":%.2f,\"name\":\"item_%llu\",\"qty\":%llu,\"ratio\":%.17g}",
                                   n ? "," : "", static_cast<unsigned long long>(n), price,
                                   static_cast<unsigned long long>((n * 31) % 9973), static_cast<unsigned long long>(n % 97), ratio)
                   : std::snprintf(rec, sizeof rec, "%llu,%.2f,item_%llu,%llu,%.17g\n", static_cast<unsigned long long>(n),
                                   price, static_cast<unsigned long long>((n * 31) % 9973),
                                   static_cast<unsigned long long>(n % 97), ratio);
    out.append(rec, static_cast<std::size_t>(len));
  }
  if (json) out += "]";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // The size is in millions of bytes. A non-numeric argument parses as 0, which leaves "[]" and a
  // header-only CSV body.
  const uint64_t mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100;
  if (argc > 2) g_only = argv[2];
  // Both bodies are built before any timing. The server handler reads them by reference, so they
  // must outlive the server.
  const std::string json = make_body(true, mb * 1000000);
  const std::string csv = make_body(false, mb * 1000000);

  // This parses the body from memory only, with no socket involved.
  measure("json body (memory)", json.size(), [&] { return rest::frame_from_body(json, rest::RestFormat::Json); });
  measure("csv body (memory)", csv.size(), [&] { return rest::frame_from_body(csv, rest::RestFormat::Csv); });

  net::TcpServer server;
  auto st = server.start({}, [&](net::Socket& s) {
    char buf[8192];
    std::string head;
    // The handler reads until the blank line that ends the request headers and ignores any request
    // body.
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto r = net::recv_some(s.fd(), buf, sizeof buf);
      // If the peer closes the connection or the receive fails before the headers end, the handler
      // returns without replying.
      if (!r.ok() || *r == 0) return;
      head.append(buf, *r);
    }
    // Only a request line that begins exactly with "GET /data.csv" gets CSV; every other request
    // gets JSON.
    const bool want_csv = head.find("GET /data.csv") == 0;
    const std::string& body = want_csv ? csv : json;
    const std::string h = "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(want_csv ? "text/csv" : "application/json") +
                          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    // The body is sent only if the whole header was sent. Content-Length is the only framing the
    // reader gets.
    if (net::send_all(s.fd(), h.data(), h.size()).ok()) (void)net::send_all(s.fd(), body.data(), body.size());
  });
  if (!st.ok()) {
    std::printf("server: %s\n", st.error().c_str());
    return 1;
  }
  // The URL uses whatever port the server reports after start.
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  // The bytes reported are the body size alone, so the HTTP headers are not counted in the MB/s.
  measure("json end to end", json.size(), [&] { return rest::read_rest_source(base + "/data.json", "{}"); });
  measure("csv end to end", csv.size(), [&] { return rest::read_rest_source(base + "/data.csv", "{}"); });
  // The server is stopped before exit.
  server.stop();
  return 0;
}
