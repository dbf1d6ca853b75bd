// What a hostile peer can make the frame-exchange client and a cluster worker
// hold, on loopback (worker processes started from the worker binary given,
// tests/c_host/cluster_worker.c):
//
//  1. sorvan_flight_read of an Arrow IPC stream of a few hundred bytes that
//     announces 6 batches of 100 M rows of a Null column: the call's outcome
//     and this process's peak resident memory (measured first, before this
//     program holds anything large).
//  1b. sorvan_flight_read, under a memory budget of 1 GiB, of a stream of one
//     Int8 column with a 10 MB name and 200 one-row batches (about 10 MB on
//     the wire, each decoded block keeping its own copy of the name), then of
//     one with a 50 MB name and 100 batches: each outcome and this process's
//     peak resident memory during the call (target: under 1 GiB + 256 MB).
//  2. Three Stores of that stream at once to one worker: each status, a Ping
//     afterwards, the worker's peak resident memory.
//  3. CLIENTS clients that each ask a query over a ROWS-row partition and never
//     read the reply, held for SECONDS seconds while a Ping goes out every
//     half second: Pings answered and the slowest, the worker's resident memory
//     before the clients and its peak. Run twice on fresh workers: with
//     SELECT * (the reply shares the partition) and with a WHERE that keeps
//     every row (each reply holds a result of its own, counted against the
//     worker's budget).
//
// Usage: bench_hostile_memory WORKER_BIN [--clients 40] [--seconds 30] [--rows 2000000]
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <mimalloc.h>

#include "bench_util.h"
#include "cluster_worker_spawn.h"
#include "engine/base/alloc.h"
#include "engine/cluster/protocol.h"
#include "engine/formats/arrow/ipc_stream.h"
#include "engine/formats/arrow/flatbuf.h"
#include "engine/frame/frame.h"
#include "formats/arrow/ipc_fixture.h"
#include "engine/io/socket.h"
#include "engine/runtime/profile.h"
#include "sorvan.h"

using namespace sorvan;

namespace {

using Clock = std::chrono::steady_clock;

// VmRSS or VmHWM of a process (0: this one), in bytes.
uint64_t status_bytes(pid_t pid, const char* key) { return bench::proc_kib("status", key, pid) * 1024; }

using bench::mib;

using Worker = sorvan::test::ClusterWorker;

Worker start_worker(const std::string& bin) {
  if (auto w = sorvan::test::start_cluster_worker(bin, 0)) return *w;
  std::fprintf(stderr, "worker did not start\n");
  std::exit(1);
}

struct FlightRead {
  sorvan_frame* frame = nullptr;
  double ms = 0;
};

// sorvan_flight_read against a loopback server that answers with `stream`.
FlightRead flight_read_of(const std::vector<uint8_t>& stream) {
  auto listener = net::listen_tcp("127.0.0.1", 0);
  const uint16_t port = *net::local_port(listener->fd());
  std::thread server([&] {
    const int fd = ::accept(listener->fd(), nullptr, nullptr);
    if (fd < 0) return;
    uint32_t n = 0;
    std::string name;
    if (net::recv_exact(fd, &n, 4).ok()) {
      name.resize(n);
      (void)net::recv_exact(fd, name.data(), n);
      const uint64_t len = stream.size();
      (void)net::send_all(fd, &len, 8);
      (void)net::send_all(fd, stream.data(), stream.size());
    }
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {
    }
    ::close(fd);
  });
  FlightRead r;
  const auto t0 = Clock::now();
  r.frame = sorvan_flight_read("127.0.0.1", port, "x");
  r.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  server.join();
  return r;
}

// 1: the exchange client against a server that sends the stream.
void flight_read_of_null_rows() {
  const std::vector<uint8_t> stream = test::null_rows_stream(6, 100000000);
  FlightRead r = flight_read_of(stream);
  std::printf("flight_read of a %zu-byte stream announcing 6 x 100 M Null rows: %s in %.0f ms; caller peak RSS %.0f MiB\n",
              stream.size(), r.frame ? "a frame (wrong)" : "failed", r.ms, mib(status_bytes(0, "VmHWM")));
  if (r.frame) sorvan_free_manager(r.frame);
}

// A stream of one Int8 column named by `name_bytes` bytes and `batches`
// batches of one row.
std::vector<uint8_t> long_name_stream(std::size_t name_bytes, int batches) {
  const std::string name(name_bytes, 'n');
  std::vector<uint8_t> s;
  test::append_message(s, test::schema_of([&](fb::Builder& b) {
    fb::Ref f = b.table();
    b.add_ref(f, 0, b.string(name));
    b.add_u8(f, 1, 1);
    b.add_u8(f, 2, 2 /* Int */);
    fb::Ref t = b.table();
    b.add_i32(t, 0, 8);
    b.add_u8(t, 1, 1);
    b.add_ref(f, 3, t);
    b.add_ref(f, 5, b.ref_vector({}));
    return std::vector<fb::Ref>{f};
  }));
  for (int k = 0; k < batches; ++k) {
    test::append_message(s, test::batch(1, {1, 0}, {0, 0, 0, 1}, 8));
    s.resize(s.size() + 8, 0x07);
  }
  test::append_end(s);
  return s;
}

// 1b: long column names under a budget of 1 GiB (the profile's budget, which
// the client holds a reply's decoding to).
void flight_read_of_long_names() {
  MemoryProfile p = read_global_profile();
  const MemoryProfile saved = p;
  p.budget_bytes = uint64_t{1} << 30;
  replace_global_profile(p);
  for (const auto& [name_mb, batches] : {std::pair<std::size_t, int>{10, 200}, {50, 100}}) {
    std::vector<uint8_t> stream = long_name_stream(name_mb * 1000000, batches);
    const std::size_t wire = stream.size();
    // What the case before freed goes back to the system first, so each
    // peak is this call's own.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    sv_allocator_trim();
    mi_collect(true);
    bench::reset_peak_rss();
    const uint64_t before = status_bytes(0, "VmRSS");
    FlightRead r = flight_read_of(stream);
    const uint64_t peak = status_bytes(0, "VmHWM");
    int64_t rows = -1;
    if (r.frame) rows = sorvan_get_row_count(r.frame);
    const std::string outcome = r.frame ? std::to_string(rows) + " rows" : "failed";
    std::printf("flight_read of a %zu-byte stream, one column named by %zu MB, %d one-row batches, budget 1 GiB: "
                "%s in %.0f ms; caller RSS %.0f MiB before, peak %.0f MiB (target under %.0f MiB)\n",
                wire, name_mb, batches, outcome.c_str(), r.ms, mib(before), mib(peak),
                mib((uint64_t{1} << 30) + (uint64_t{256} << 20)));
    if (r.frame) sorvan_free_manager(r.frame);
  }
  replace_global_profile(saved);
}

// 2: three such Stores at once.
void three_null_stores(const std::string& bin) {
  Worker w = start_worker(bin);
  const uint64_t before = status_bytes(w.pid, "VmRSS");
  const std::vector<uint8_t> stream = test::null_rows_stream(6, 100000000);
  std::vector<std::future<Status>> stores;
  for (int i = 0; i < 3; ++i)
    stores.push_back(std::async(std::launch::async, [&, i] {
      return cluster::store_partition(w.address, "null" + std::to_string(i), stream);
    }));
  for (auto& s : stores) {
    Status st = s.get();
    std::printf("  store: %s\n", st ? "stored (wrong)" : st.error().c_str());
  }
  const bool ping = cluster::ping_worker(w.address);
  std::printf("three Stores at once: ping %s; worker RSS before %.0f MiB, peak %.0f MiB\n", ping ? "answered" : "FAILED",
              mib(before), mib(status_bytes(w.pid, "VmHWM")));
  sorvan::test::stop_cluster_worker(w);
}

Frame partition(int64_t rows) {
  std::vector<int64_t> ids(static_cast<std::size_t>(rows));
  std::vector<double> xs(static_cast<std::size_t>(rows));
  std::vector<std::string> names(static_cast<std::size_t>(rows));
  for (int64_t i = 0; i < rows; ++i) {
    ids[i] = i;
    xs[i] = static_cast<double>(i) * 0.5;
    names[i] = "name-" + std::to_string(i);
  }
  return frame_from_block(make_block({"id", "x", "name"}, {make_i64_column(ids), make_f64_column(xs), make_text_column(names)}))
      .value();
}

// 3: unread queries.
void unread_queries(const std::string& bin, const Frame& part, const char* sql, int clients, int seconds) {
  Worker w = start_worker(bin);
  auto bytes = frame_to_ipc_bytes(part);
  if (Status st = cluster::store_partition(w.address, "t", *bytes); !st) {
    std::printf("store failed: %s\n", st.error().c_str());
    sorvan::test::stop_cluster_worker(w);
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const uint64_t before = status_bytes(w.pid, "VmRSS");
  const uint64_t peak_before = status_bytes(w.pid, "VmHWM");
  auto where = cluster::parse_address(w.address);
  std::vector<net::Socket> socks;
  std::vector<uint8_t> req{2};
  auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) req.push_back(static_cast<uint8_t>(v >> (8 * i))); };
  u32(1);
  req.push_back('t');
  u32(static_cast<uint32_t>(std::strlen(sql)));
  req.insert(req.end(), sql, sql + std::strlen(sql));
  for (int i = 0; i < clients; ++i) {
    auto s = net::connect_tcp(where->host, where->port, 5000, 0);
    if (!s || !net::send_all(s->fd(), req.data(), req.size())) continue;
    socks.push_back(std::move(s).value());
  }
  int pings = 0, answered = 0;
  double slowest = 0;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    const auto t0 = Clock::now();
    answered += cluster::ping_worker(w.address) ? 1 : 0;
    ++pings;
    slowest = std::max(slowest, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  const uint64_t peak = status_bytes(w.pid, "VmHWM");
  const uint64_t end_rss = status_bytes(w.pid, "VmRSS");
  // Replies begin with their status: what did the first client get?
  int32_t status = 0;
  if (!socks.empty()) (void)net::recv_exact(socks[0].fd(), &status, 4);
  std::printf("%d unread '%s' over %lld rows for %d s: first status %d, pings %d/%d (slowest %.0f ms); worker RSS "
              "%.0f MiB before the clients (peak %.0f while storing), %.0f MiB at the end, peak %.0f MiB: grown at "
              "most %.0f MiB\n",
              static_cast<int>(socks.size()), sql, static_cast<long long>(part.total_rows), seconds, status, answered,
              pings, slowest, mib(before), mib(peak_before), mib(end_rss), mib(peak),
              mib(peak > before ? peak - before : 0));
  socks.clear();
  sorvan::test::stop_cluster_worker(w);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s WORKER_BIN [--clients 40] [--seconds 30] [--rows 2000000]\n", argv[0]);
    return 2;
  }
  const std::string bin = argv[1];
  int clients = 40, seconds = 30;
  int64_t rows = 2000000;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--clients") clients = std::atoi(argv[i + 1]);
    else if (k == "--seconds") seconds = std::atoi(argv[i + 1]);
    else if (k == "--rows") rows = std::atoll(argv[i + 1]);
  }
  ::signal(SIGPIPE, SIG_IGN);
  flight_read_of_null_rows();
  flight_read_of_long_names();
  three_null_stores(bin);
  const Frame part = partition(rows);
  unread_queries(bin, part, "SELECT * FROM t", clients, seconds);
  unread_queries(bin, part, "SELECT * FROM t WHERE id >= 0", clients, seconds);
  return 0;
}
