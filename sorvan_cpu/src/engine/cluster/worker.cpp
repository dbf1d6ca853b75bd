#include "engine/cluster/worker.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <thread>

#include <tbb/task_arena.h>

#include <fmt/format.h>

#include "engine/base/utf8.h"
#include "engine/formats/arrow/ipc_stream.h"
#include "engine/io/tcp_server.h"
#include "engine/runtime/report.h"
#include "engine/sql/execute.h"

namespace sorvan::cluster {

void PartitionStore::put(const std::string& name, std::vector<uint8_t> bytes) {
  auto e = std::make_shared<Entry>();
  e->bytes = std::move(bytes);
  std::shared_ptr<Entry> old;
  {
    std::unique_lock lock(mu_);
    auto& slot = entries_[name];
    old = std::move(slot);
    slot = std::move(e);
  }
  // `old` is released here, outside the lock.
}

bool PartitionStore::contains(const std::string& name) const {
  std::shared_lock lock(mu_);
  return entries_.count(name) > 0;
}

Result<std::shared_ptr<const Frame>> PartitionStore::frame(const std::string& name) {
  std::shared_ptr<Entry> e;
  {
    std::shared_lock lock(mu_);
    auto it = entries_.find(name);
    if (it == entries_.end()) return make_error(ErrorKind::NotFound, fmt::format("No partition '{}'", name));
    e = it->second;
  }
  std::lock_guard lock(e->mu);
  if (e->frame) return e->frame;
  if (e->error) return *e->error;
  auto decoded = ipc_bytes_to_frame(e->bytes, max_message_bytes());
  std::vector<uint8_t>().swap(e->bytes);
  if (!decoded) {
    e->error = decoded.error_value();
    return decoded.take_error();
  }
  e->frame = std::make_shared<const Frame>(std::move(decoded).value());
  return e->frame;
}

PartitionStore& worker_store() {
  static PartitionStore* store = new PartitionStore();
  return *store;
}

namespace {

Result<std::string> read_text(Channel& ch, uint32_t max) {
  SV_ASSIGN(uint32_t n, read_u32(ch));
  if (n == 0 || n > max) return make_error(ErrorKind::InvalidInput, "length out of range");
  std::string s(n, '\0');
  SV_TRY(ch.read(s.data(), n));
  if (!utf8_valid(reinterpret_cast<const uint8_t*>(s.data()), s.size())) return make_error(ErrorKind::InvalidInput, "not UTF-8");
  return s;
}

void refuse(Channel& ch) { (void)write_i32(ch, kStatusRefused); }

void serve_store(Channel& ch, PartitionStore& store) {
  auto name = read_text(ch, kMaxNameBytes);
  if (!name) return refuse(ch);
  auto len = read_u64(ch);
  if (!len || *len > max_message_bytes()) return refuse(ch);
  auto bytes = read_bytes(ch, *len);
  if (!bytes) return refuse(ch);
  store.put(*name, std::move(bytes).value());
  (void)write_i32(ch, kStatusOk);
}

// The reply bytes of a query (the partition decoded on first use), or nullopt
// for a refusal.
std::optional<std::vector<uint8_t>> answer_query(PartitionStore& store, const std::string& name, const std::string& sql) {
  auto part = store.frame(name);
  if (!part) return std::nullopt;
  const Frame& f = **part;
  if (f.schema->schemaless() && f.total_rows == 0) {
    // An empty share: nothing to run the query over.
    auto enc = frame_to_ipc_bytes(f);
    if (!enc) return std::nullopt;
    return std::move(enc).value();
  }
  auto result = execute_sql(f, sql);
  if (!result) return std::nullopt;
  auto enc = frame_to_ipc_bytes(*result);
  if (!enc) return std::nullopt;
  return std::move(enc).value();
}

void serve_query(Channel& ch, PartitionStore& store, const Runner& run) {
  auto name = read_text(ch, kMaxNameBytes);
  if (!name) return refuse(ch);
  auto sql = read_text(ch, kMaxSqlBytes);
  if (!sql) return refuse(ch);
  std::optional<std::vector<uint8_t>> answer;
  auto work = [&] { answer = answer_query(store, *name, *sql); };
  if (run) run(work);
  else work();
  if (!answer) return refuse(ch);
  const std::vector<uint8_t>& out = *answer;
  uint8_t head[12];
  const uint64_t n = out.size();
  head[0] = 1, head[1] = head[2] = head[3] = 0;
  for (int i = 0; i < 8; ++i) head[4 + i] = static_cast<uint8_t>(n >> (8 * i));
  if (!ch.write(head, sizeof head)) return;
  (void)ch.write(out.data(), out.size());
}

}  // namespace

bool serve_request(Channel& ch, PartitionStore& store, const Runner& run) {
  uint8_t cmd = 0;
  if (!ch.read(&cmd, 1)) return false;
  switch (cmd) {
    case static_cast<uint8_t>(Command::Ping): (void)write_i32(ch, kStatusOk); break;
    case static_cast<uint8_t>(Command::Store): serve_store(ch, store); break;
    case static_cast<uint8_t>(Command::Query): serve_query(ch, store, run); break;
    default: refuse(ch); break;
  }
  return true;
}

namespace {

struct WorkerState {
  std::mutex mu;
  std::unique_ptr<net::TcpServer> server;
};

WorkerState& state() {
  static WorkerState* s = new WorkerState();
  return *s;
}

std::string bind_address() {
  const char* env = std::getenv("SORVAN_CLUSTER_BIND");
  if (env && *env) return env;
  return "0.0.0.0";
}

// The reason of a bind failure without the "bind host:port: " prefix.
std::string bind_reason(const std::string& message) {
  if (message.rfind("bind ", 0) == 0) {
    auto p = message.find(": ");
    if (p != std::string::npos) return message.substr(p + 2);
  }
  return message;
}

}  // namespace

unsigned worker_threads() {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const char* env = std::getenv("SORVAN_CLUSTER_WORKER_THREADS");
  if (!env || !*env) return cores;
  const std::string_view text(env);
  unsigned n = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), n);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || n == 0) return cores;
  return std::min(n, cores);
}

Status start_worker(uint16_t port) {
  WorkerState& s = state();
  std::lock_guard lock(s.mu);
  if (s.server && s.server->running()) return make_error(ErrorKind::InvalidInput, "Cluster worker already running");
  if (s.server) s.server->stop();  // a listener that ended on an accept failure
  auto server = std::make_unique<net::TcpServer>();
  net::TcpServer::Options opt;
  opt.address = bind_address();
  opt.port = port;
  opt.max_connections = 256;
  opt.io_timeout_ms = kIoTimeoutMs;
  opt.on_fatal = [](const std::string& reason) {
    report(ReportChannel::Error, "[SorvaN Cluster] worker stopped: {}", reason);
  };
  PartitionStore* store = &worker_store();
  // With fewer threads than cores, a query's work runs in an arena of that
  // size. Its socket reads and writes stay outside: a connection waiting for
  // a slow peer holds none of the arena's slots.
  Runner run;
  if (const unsigned threads = worker_threads(); threads < std::max(1u, std::thread::hardware_concurrency())) {
    auto arena = std::make_shared<tbb::task_arena>(static_cast<int>(threads), 0);
    run = [arena](const std::function<void()>& work) { arena->execute(work); };
  }
  Status st = server->start(std::move(opt), [store, run](net::Socket& sock) {
    set_no_delay(sock.fd());
    SocketChannel ch(sock.fd());
    serve_request(ch, *store, run);
  });
  if (!st)
    return make_error(ErrorKind::Io, fmt::format("Cluster worker bind failed on port {}: {}", port, bind_reason(st.error())));
  s.server = std::move(server);
  return {};
}

void stop_worker() {
  WorkerState& s = state();
  std::unique_ptr<net::TcpServer> server;
  {
    std::lock_guard lock(s.mu);
    server = std::move(s.server);
  }
  if (server) server->stop();
}

bool worker_running() {
  WorkerState& s = state();
  std::lock_guard lock(s.mu);
  return s.server && s.server->running();
}

uint16_t worker_port() {
  WorkerState& s = state();
  std::lock_guard lock(s.mu);
  return s.server && s.server->running() ? s.server->port() : 0;
}

Status register_partition(const std::string& name, const Frame& frame) {
  SV_ASSIGN(std::vector<uint8_t> bytes, frame_to_ipc_bytes(frame));
  std::lock_guard lock(state().mu);
  worker_store().put(name, std::move(bytes));
  return {};
}

}  // namespace sorvan::cluster
