// What a cluster worker holds against its memory budget, the worker in its own
// process (tests/c_host/cluster_worker.c) under an address-space limit of
// LIMIT GiB (4 by default, which gives it the memory profile's 1 GiB budget),
// on loopback:
//
//  1. CLIENTS concurrent `SELECT a, b, c, t FROM p WHERE a >= 0` over a
//     partition of ROWS rows (about 192 MB at 5,200,000), replies read at full
//     speed: every status and the worker's peak resident memory over the
//     queries, next to budget + partition + 256 MiB.
//  2. SLOW clients that ask the same query of a partition of ROWS / 3.5 rows
//     (about 55 MB) and read their replies 16 KiB every 100 ms for SECONDS
//     seconds: statuses and the worker's peak.
//  3. A Store of one frame of about REPLACE MB, then a second under the same
//     name (the worker holds only that partition), for each size given.
//  4. A Store of a stream whose one Int64 column has a NAME MB name, in
//     BATCHES one-row batches: the status and the worker's resident memory
//     afterwards.
//
// The worker's own lines (a query or Store it refused) go to this program's
// standard error.
//
// Usage: bench_cluster_memory WORKER_BIN [--rows 5200000] [--clients 12] [--slow 20] [--seconds 5]
//                             [--replace 534,400] [--name-mb 50] [--batches 100] [--limit-gib 4]
#include <sys/resource.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/cluster_worker_spawn.h"
#include "bench_util.h"
#include "engine/frame/frame_size.h"
#include "engine/cluster/protocol.h"
#include "engine/cluster/worker.h"
#include "engine/formats/arrow/ipc_stream.h"
#include "engine/frame/frame.h"
#include "engine/io/socket.h"

using namespace sorvan;

namespace {

using Clock = std::chrono::steady_clock;
using Worker = sorvan::test::ClusterWorker;

constexpr uint64_t kMiB = uint64_t{1} << 20;
using bench::mib;

uint64_t rss(pid_t pid) { return bench::proc_kib("status", "VmRSS", pid) * 1024; }
uint64_t peak(pid_t pid) { return bench::proc_kib("status", "VmHWM", pid) * 1024; }
void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// A worker under the address-space limit (set on this process around the
// start, which the child inherits, then lifted again).
Worker start_worker(const std::string& bin, uint64_t limit) {
  rlimit old{};
  ::getrlimit(RLIMIT_AS, &old);
  rlimit lim = old;
  lim.rlim_cur = std::min<rlim_t>(limit, old.rlim_max);
  ::setrlimit(RLIMIT_AS, &lim);
  auto w = sorvan::test::start_cluster_worker(bin, 0);
  ::setrlimit(RLIMIT_AS, &old);
  if (w) return *w;
  std::fprintf(stderr, "worker did not start\n");
  std::exit(1);
}

// a: 0..rows-1, b: a / 2, c: rows - a, t: "t-" and a.
Frame partition(uint64_t rows) {
  Frame f = empty_frame();
  const uint64_t block = 1 << 20;
  for (uint64_t from = 0; from < rows; from += block) {
    const uint64_t n = std::min(block, rows - from);
    std::vector<int64_t> a(n), c(n);
    std::vector<double> b(n);
    std::vector<std::string> t(n);
    for (uint64_t i = 0; i < n; ++i) {
      a[i] = static_cast<int64_t>(from + i);
      b[i] = static_cast<double>(from + i) / 2;
      c[i] = static_cast<int64_t>(rows - from - i);
      t[i] = "t-" + std::to_string(from + i);
    }
    if (!add_block(f, make_block({"a", "b", "c", "t"},
                                 {make_i64_column(a), make_f64_column(b), make_i64_column(c), make_text_column(t)}))
             .ok())
      std::exit(1);
  }
  return f;
}

std::vector<uint8_t> query_request(const std::string& name, const std::string& sql) {
  std::vector<uint8_t> r{2};
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) r.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  u32(static_cast<uint32_t>(name.size()));
  r.insert(r.end(), name.begin(), name.end());
  u32(static_cast<uint32_t>(sql.size()));
  r.insert(r.end(), sql.begin(), sql.end());
  return r;
}

// A connection to the worker; with rcvbuf, its receive buffer kept that small.
net::Socket connect_to(const Worker& w, int rcvbuf = 0) {
  auto where = cluster::parse_address(w.address);
  if (!where) return net::Socket();
  net::Socket s(::socket(AF_INET, SOCK_STREAM, 0));
  if (rcvbuf > 0) (void)::setsockopt(s.fd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(where->port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return net::Socket();
  return s;
}

// Sends a query and reads its reply (bytes dropped as they come, `pause`
// between reads of `chunk` bytes, for at most `for_s` seconds): the status,
// or 0 when none came.
int32_t ask(const Worker& w, const std::vector<uint8_t>& req, std::size_t chunk, int pause_ms, double for_s) {
  net::Socket s = connect_to(w, pause_ms > 0 ? 4096 : 0);
  if (!s.valid() || !net::send_all(s.fd(), req.data(), req.size())) return 0;
  int32_t status = 0;
  if (!net::recv_exact(s.fd(), &status, 4)) return 0;
  if (status != 1) return status;
  const auto end = Clock::now() + std::chrono::duration<double>(for_s);
  std::vector<uint8_t> buf(chunk);
  while (Clock::now() < end) {
    auto n = net::recv_some(s.fd(), buf.data(), buf.size());
    if (!n || *n == 0) break;
    if (pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
  }
  return status;
}

std::string statuses(const std::vector<int32_t>& st) {
  std::ostringstream out;
  for (int32_t s : {1, -1, -2, -3, 0}) {
    const auto n = std::count(st.begin(), st.end(), s);
    if (n > 0) out << " " << n << " x " << s;
  }
  return out.str();
}

Status store(const Worker& w, const std::string& name, const Frame& f) {
  auto bytes = frame_to_ipc_bytes(f);
  if (!bytes) return bytes.error_value();
  return cluster::store_partition(w.address, name, *bytes);
}

void concurrent_queries(const std::string& bin, uint64_t limit, uint64_t rows, int clients, int pause_ms, double for_s,
                        const char* what) {
  Worker w = start_worker(bin, limit);
  uint64_t part_bytes = 0;
  {
    Frame f = partition(rows);
    part_bytes = frame_bytes(f);
    if (Status st = store(w, "p", f); !st) {
      std::printf("%s: the Store failed: %s\n", what, st.error().c_str());
      sorvan::test::stop_cluster_worker(w);
      return;
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // freed blocks go back
  const uint64_t before = rss(w.pid);
  reset_peak(w.pid);
  const auto req = query_request("p", "SELECT a, b, c, t FROM p WHERE a >= 0");
  const auto t0 = Clock::now();
  std::vector<std::future<int32_t>> replies;
  for (int i = 0; i < clients; ++i)
    replies.push_back(std::async(std::launch::async, [&] {
      return ask(w, req, pause_ms > 0 ? 16384 : 1 << 20, pause_ms, for_s);
    }));
  std::vector<int32_t> st;
  for (auto& r : replies) st.push_back(r.get());
  const double secs = bench::seconds_since(t0);
  const uint64_t top = peak(w.pid);
  const bool alive = cluster::ping_worker(w.address);
  const uint64_t budget = uint64_t{1} << 30;  // the profile's budget under 4 GiB
  std::printf("%s: partition %.0f MiB (%llu rows), %d clients in %.1f s: statuses%s; worker RSS %.0f MiB before, "
              "peak %.0f MiB (budget + partition + 256 MiB = %.0f MiB); ping %s\n",
              what, mib(part_bytes), static_cast<unsigned long long>(rows), clients, secs, statuses(st).c_str(),
              mib(before), mib(top), mib(budget + part_bytes + 256 * kMiB), alive ? "answered" : "FAILED");
  sorvan::test::stop_cluster_worker(w);
}

void replace_store(const std::string& bin, uint64_t limit, uint64_t mb) {
  Worker w = start_worker(bin, limit);
  const uint64_t rows = mb * 1000000 / 38;  // about 38 bytes a row decoded
  Frame f = partition(rows);
  const uint64_t bytes = frame_bytes(f);
  std::string out;
  for (int k = 0; k < 2; ++k) {
    Status st = store(w, "p", f);
    out += k ? "; second: " : "first: ";
    out += st ? "stored" : st.error();
  }
  std::printf("Store of a %.0f MiB frame twice under one name: %s; worker peak RSS %.0f MiB\n", mib(bytes),
              out.c_str(), mib(peak(w.pid)));
  sorvan::test::stop_cluster_worker(w);
}

// A stream of one Int64 column with a long name, in one-row batches: the
// stream of a one-row frame with its batch repeated.
std::vector<uint8_t> long_name_stream(uint64_t name_bytes, int batches) {
  Frame f = frame_from_block(make_block({std::string(name_bytes, 'n')}, {make_i64_column(std::vector<int64_t>{7})}))
                .value();
  std::vector<uint8_t> one = frame_to_ipc_bytes(f).value();
  // Messages: 0xFFFFFFFF, metadata length, metadata, body. The schema comes
  // first, then the batch, then the end marker (8 bytes).
  auto message_end = [&](std::size_t at) {
    uint32_t meta = 0;
    std::memcpy(&meta, one.data() + at + 4, 4);
    // The body length sits in the batch metadata; the batch runs to the end marker.
    return at + 8 + meta;
  };
  const std::size_t schema_end = message_end(0);
  const std::size_t batch_end = one.size() - 8;
  std::vector<uint8_t> out(one.begin(), one.begin() + static_cast<std::ptrdiff_t>(schema_end));
  for (int i = 0; i < batches; ++i)
    out.insert(out.end(), one.begin() + static_cast<std::ptrdiff_t>(schema_end),
               one.begin() + static_cast<std::ptrdiff_t>(batch_end));
  out.insert(out.end(), one.end() - 8, one.end());
  return out;
}

void long_name_store(const std::string& bin, uint64_t limit, uint64_t name_mb, int batches) {
  Worker w = start_worker(bin, limit);
  const std::vector<uint8_t> stream = long_name_stream(name_mb * kMiB, batches);
  Status st = cluster::store_partition(w.address, "names", stream);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  std::printf("Store of a %.0f MiB stream, a %llu MiB column name in %d one-row batches: %s; worker RSS %.0f MiB "
              "afterwards, peak %.0f MiB\n",
              mib(stream.size()), static_cast<unsigned long long>(name_mb), batches, st ? "stored" : st.error().c_str(),
              mib(rss(w.pid)), mib(peak(w.pid)));
  sorvan::test::stop_cluster_worker(w);
}

std::vector<uint64_t> numbers(const std::string& text) {
  std::vector<uint64_t> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ','))
    if (!item.empty()) out.push_back(std::strtoull(item.c_str(), nullptr, 10));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: %s WORKER_BIN [--rows 5200000] [--clients 12] [--slow 20] [--seconds 5] [--replace 534,400] "
                 "[--name-mb 50] [--batches 100] [--limit-gib 4]\n",
                 argv[0]);
    return 2;
  }
  const std::string bin = argv[1];
  uint64_t rows = 5200000, limit_gib = 4, name_mb = 50;
  int clients = 12, slow = 20, batches = 100;
  double seconds = 5;
  std::vector<uint64_t> replace = {534, 400};
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const char* v = argv[i + 1];
    if (k == "--rows") rows = std::strtoull(v, nullptr, 10);
    else if (k == "--clients") clients = std::atoi(v);
    else if (k == "--slow") slow = std::atoi(v);
    else if (k == "--seconds") seconds = std::atof(v);
    else if (k == "--replace") replace = numbers(v);
    else if (k == "--name-mb") name_mb = std::strtoull(v, nullptr, 10);
    else if (k == "--batches") batches = std::atoi(v);
    else if (k == "--limit-gib") limit_gib = std::strtoull(v, nullptr, 10);
  }
  const uint64_t limit = limit_gib << 30;
  concurrent_queries(bin, limit, rows, clients, 0, 600, "concurrent filtered queries");
  if (slow > 0)
    concurrent_queries(bin, limit, static_cast<uint64_t>(static_cast<double>(rows) / 3.5), slow, 100, seconds,
                       "slow readers of a filtered query");
  for (uint64_t mb : replace) replace_store(bin, limit, mb);
  if (name_mb > 0) long_name_store(bin, limit, name_mb, batches);
  return 0;
}
