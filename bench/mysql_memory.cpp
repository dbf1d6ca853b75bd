// What the MySQL reader holds against its budget, measured against a peer in
// a child process on 127.0.0.1 (so that the peak resident memory measured is
// the reader's own):
//
//  endless  the peer sends rows without end: the call's line, the rows it
//           read, the values those rows take (8 bytes a number, the text and
//           its 4-byte offset a text) and this process's peak resident
//           memory during the call, against the budget + 256 MiB.
//  finite   the peer sends a result of 97% of the rows the endless read
//           reached, then ends it: whether it reads whole, its blocks, its
//           values as a share of the budget, the peak, what the frame's
//           buffers allocated and the resident memory once the call
//           returned (the frame and the memory the allocator kept).
//
// Cases: every budget x column count x kind given. Kinds: "numbers" (BIGINT
// cells of seven digits), "text" (VARCHAR cells of 18 bytes), "null" (VARCHAR
// cells that are all NULL) and "textN" (VARCHAR cells of N bytes: text1000,
// text4000, text16000, text64000 by default, the row sizes between which a
// text buffer's doubling and the allocator's size classes fall differently).
// Usage: bench_mysql_memory [--budgets 256,1024,2048] [--columns 1,8,50]
//                           [--kinds numbers,text,null,text1000,...] [--no-finite]
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <mimalloc.h>

#include "bench_util.h"
#include "peer_read.h"
#include "engine/base/alloc.h"
#include "engine/connectors/mysql/scan.h"
#include "engine/frame/frame.h"
#include "engine/io/socket.h"
#include "connectors/mysql/mysql_wire.h"

using namespace sorvan;
using bench::mib;

namespace {

using namespace sorvan::test::mysqlpeer;

struct Shape {
  std::string kind;  // "numbers", "text", "null" or "textN"
  int columns = 1;
  bool numbers() const { return kind == "numbers"; }
  bool null() const { return kind == "null"; }
  uint8_t type() const { return numbers() ? 8 : 253; }
  // A cell's text (empty for "null").
  std::string cell() const {
    if (numbers()) return "1234567";
    if (null()) return {};
    if (kind == "text") return "value-0123456789ab";
    const std::size_t n = std::strtoull(kind.c_str() + 4, nullptr, 10);
    std::string s(n, 'x');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
  }
  // What one row's values take in the frame (a NULL text: its offset).
  uint64_t row_bytes() const {
    return static_cast<uint64_t>(columns) * (numbers() ? 8 : cell().size() + 4);
  }
};

bool send_all(int fd, const std::string& b) { return net::send_all(fd, b.data(), b.size()).ok(); }

// The reply to the query: the result's head, `rows` rows (0: without end),
// its end.
bool send_result(int fd, const Shape& shape, uint64_t rows) {
  std::vector<FieldDef> cols;
  for (int c = 0; c < shape.columns; ++c) cols.push_back({"c" + std::to_string(c), shape.type(), 0});
  uint8_t seq = 0;
  std::string out = result_head(cols, seq);
  if (!send_all(fd, out)) return false;
  std::string row;
  const std::string cell = shape.null() ? std::string("\xFB") : lstr(shape.cell());
  for (int c = 0; c < shape.columns; ++c) row += cell;
  // 256 packets bring the sequence number back to where it started, so one
  // batch is sent again and again.
  std::string batch;
  uint64_t batch_rows = 0;
  while (batch.size() < (1u << 20)) {
    for (int i = 0; i < 256; ++i) batch += packet(static_cast<uint8_t>(seq + i), row);
    batch_rows += 256;
  }
  uint64_t sent = 0;
  while (rows == 0 || rows - sent >= batch_rows) {
    if (!send_all(fd, batch)) return false;
    sent += batch_rows;
  }
  out.clear();
  for (; sent < rows; ++sent) out += packet(seq++, row);
  return send_all(fd, out + packet(seq, eof_payload()));
}

// One connection: greeting, any login, OK to the session's SET statements,
// the result to the query.
void serve(int listener, const Shape& shape, uint64_t rows) {
  const int fd = ::accept(listener, nullptr, nullptr);
  if (fd < 0) return;
  const std::string hello = greeting("10.11.0-bench");
  std::string payload;
  if (!send_all(fd, packet(0, hello)) || !read_packet(fd, payload) || !send_all(fd, packet(2, ok_payload()))) return;
  for (;;) {
    if (!read_packet(fd, payload) || payload.empty() || payload[0] == 0x01) break;
    if (payload[0] != 0x03 || payload.compare(1, 4, "SET ") == 0) {
      if (!send_all(fd, packet(1, ok_payload()))) break;
      continue;
    }
    if (!send_result(fd, shape, rows)) break;
  }
  ::close(fd);
}

using Outcome = bench::ReadOutcome;

Outcome read_from_peer(const Shape& shape, uint64_t rows, uint64_t budget) {
  const bench::ForkedPeer peer([&](const bench::ForkedPeer::Ready& ready) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::perror("listen");
      ::_exit(1);
    }
    ready(ntohs(a.sin_port));
    serve(listener, shape, rows);
  });
  const std::string url = "mysql://u:p@127.0.0.1:" + std::to_string(peer.port()) + "/d?connect_timeout=5";
  return bench::measure_read([&] { return mysql::mysql_query_to_frame(url, "SELECT * FROM t", ResultBudget(budget)); });
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> budgets = {"256", "1024", "2048"}, columns = {"1", "8", "50"},
                           kinds = {"numbers", "text", "null", "text1000", "text4000", "text16000", "text64000"};
  bool finite = true;
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    if (k == "--no-finite") finite = false;
    else if (i + 1 < argc && k == "--budgets") budgets = bench::split_commas(argv[++i]);
    else if (i + 1 < argc && k == "--columns") columns = bench::split_commas(argv[++i]);
    else if (i + 1 < argc && k == "--kinds") kinds = bench::split_commas(argv[++i]);
  }
  ::signal(SIGPIPE, SIG_IGN);
  std::printf("| budget MiB | columns | kind | read | rows | blocks | values MiB | values / budget | seconds | RSS before "
              "MiB | peak RSS MiB | peak - budget MiB | frame allocated MiB | RSS after MiB |\n"
              "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const std::string& b : budgets) {
    const uint64_t budget = std::strtoull(b.c_str(), nullptr, 10) << 20;
    for (const std::string& c : columns) {
      for (const std::string& kind : kinds) {
        const Shape shape{kind, std::atoi(c.c_str())};
        auto row = [&](const char* what, const Outcome& o) {
          const uint64_t values = o.rows * shape.row_bytes();
          std::printf("| %s | %s | %s | %s | %llu | %zu | %.0f | %.1f%% | %.1f | %.0f | %.0f | %+.0f | %.0f | %.0f |\n",
                      b.c_str(), c.c_str(), kind.c_str(), what, static_cast<unsigned long long>(o.rows), o.blocks,
                      mib(values), 100.0 * static_cast<double>(values) / static_cast<double>(budget), o.seconds,
                      mib(o.before), mib(o.peak), mib(o.peak) - mib(budget), mib(o.allocated), mib(o.after));
          if (!o.line.empty()) std::printf("|   | | | line: %s |\n", o.line.c_str());
          std::fflush(stdout);
        };
        const Outcome endless = read_from_peer(shape, 0, budget);
        row(endless.ok ? "endless: READ (wrong)" : "endless: refused", endless);
        if (!finite || endless.ok || endless.rows == 0) continue;
        const uint64_t rows = endless.rows * 97 / 100;
        const Outcome whole = read_from_peer(shape, rows, budget);
        row(whole.ok ? (whole.rows == rows ? "finite 97%: whole" : "finite 97%: WRONG ROWS") : "finite 97%: refused",
            whole);
      }
    }
  }
  return 0;
}
