// Worker processes and raw protocol helpers for the cluster tests.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/formats/arrow/ipc_stream.h"
#include "engine/cluster/protocol.h"
#include "engine/cluster/worker.h"
#include "engine/io/socket.h"
#include "cluster_worker_spawn.h"

namespace sorvan::test {

// A port nothing listens on right now (bound once, then released).
inline uint16_t free_port() {
  auto s = net::listen_tcp("127.0.0.1", 0);
  if (!s) return 0;
  auto p = net::local_port(s->fd());
  return p ? *p : 0;
}

inline std::string local_address(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// An address that refuses connections.
inline std::string dead_address() { return local_address(free_port()); }

// A worker in its own process (tests/c_host/cluster_worker.c) on 127.0.0.1;
// with threads > 0 its requests run on that many threads.
class WorkerProcess {
 public:
  explicit WorkerProcess(unsigned threads = 0) : threads_(threads) {
    ::setenv("SORVAN_CLUSTER_BIND", "127.0.0.1", 1);
    for (int attempt = 0; attempt < 8 && pid_ <= 0; ++attempt) launch(free_port());
  }
  ~WorkerProcess() { kill(); }
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  bool ok() const { return pid_ > 0; }
  std::string address() const { return local_address(port_); }
  void kill() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }

 private:
  void launch(uint16_t port) {
    const auto w = spawn_cluster_worker(SORVAN_CLUSTER_WORKER_BIN, port, threads_);
    if (!w) return;
    pid_ = w->pid;
    in_ = w->in;
    port_ = port;
  }

  unsigned threads_ = 0;
  pid_t pid_ = -1;
  int in_ = -1;
  uint16_t port_ = 0;
};

// n worker processes (threads as for WorkerProcess).
inline std::vector<std::unique_ptr<WorkerProcess>> start_workers(std::size_t n, unsigned threads = 0) {
  std::vector<std::unique_ptr<WorkerProcess>> w;
  for (std::size_t i = 0; i < n; ++i) w.push_back(std::make_unique<WorkerProcess>(threads));
  return w;
}

// Sends raw bytes on a new connection and returns everything received until
// the peer closes (or an error).
inline std::vector<uint8_t> raw_exchange(const std::string& address, const std::vector<uint8_t>& request) {
  auto where = cluster::parse_address(address);
  if (!where) return {};
  auto sock = net::connect_tcp(where->host, where->port, 5000, 10000);
  if (!sock) return {};
  if (!request.empty() && !net::send_all(sock->fd(), request.data(), request.size())) return {};
  ::shutdown(sock->fd(), SHUT_WR);
  std::vector<uint8_t> out;
  uint8_t buf[65536];
  for (;;) {
    auto n = net::recv_some(sock->fd(), buf, sizeof buf);
    if (!n || *n == 0) break;
    out.insert(out.end(), buf, buf + *n);
  }
  return out;
}

// Little-endian request building.
struct Request {
  std::vector<uint8_t> bytes;
  Request& u8(uint8_t v) {
    bytes.push_back(v);
    return *this;
  }
  Request& u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Request& u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Request& text(const std::string& s) {
    bytes.insert(bytes.end(), s.begin(), s.end());
    return *this;
  }
  Request& raw(const std::vector<uint8_t>& b) {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return *this;
  }
};

inline const std::vector<uint8_t> kStatusOne = {1, 0, 0, 0};
inline const std::vector<uint8_t> kStatusMinusOne = {0xff, 0xff, 0xff, 0xff};
inline const std::vector<uint8_t> kStatusOverBudget = {0xfe, 0xff, 0xff, 0xff};
inline const std::vector<uint8_t> kStatusNotAFrame = {0xfd, 0xff, 0xff, 0xff};
inline const std::vector<uint8_t> kStatusRefusedReplaced = {0xfc, 0xff, 0xff, 0xff};

// The in-process worker on a free port, stopped at the end. It starts and
// stops through the engine's calls; the exports' tests start and stop it
// through the exports instead.
class InProcessWorker : public ::testing::Test {
 protected:
  virtual bool start_worker_at(uint16_t port) { return cluster::start_worker(port).ok(); }
  virtual void stop_worker_now() { cluster::stop_worker(); }

  void SetUp() override {
    ::setenv("SORVAN_CLUSTER_BIND", "127.0.0.1", 1);
    for (int i = 0; i < 8 && port_ == 0; ++i) {
      uint16_t p = free_port();
      testing::internal::CaptureStderr();
      if (start_worker_at(p)) port_ = p;
      testing::internal::GetCapturedStderr();
    }
    ASSERT_NE(port_, 0);
  }
  void TearDown() override { stop_worker_now(); }
  std::string address() const { return local_address(port_); }
  std::vector<uint8_t> send(const Request& r) { return raw_exchange(address(), r.bytes); }

  uint16_t port_ = 0;
};

// id (the given values) and name ("n{id}").
inline Frame small_frame(std::vector<int64_t> ids) {
  std::vector<std::string> names;
  for (auto id : ids) names.push_back("n" + std::to_string(id));
  auto r = frame_from_block(make_block({"id", "name"}, {make_i64_column(ids), make_text_column(names)}));
  return std::move(r).value();
}

// The frame a worker answers for SQL over a partition, decoded.
inline Result<Frame> query_frame(const std::string& address, const std::string& name, const std::string& sql) {
  SV_ASSIGN(auto bytes, cluster::query_worker_bytes(address, name, sql));
  return ipc_bytes_to_frame(bytes.span(), cluster::max_message_bytes());
}

// Rows a worker holds under a name (0 for an empty partition).
inline int64_t rows_on(const std::string& address, const std::string& name) {
  auto f = query_frame(address, name, "SELECT COUNT(*) AS n FROM t");
  if (!f) return -1;
  if (f->total_rows == 0) return 0;
  auto c = merged_column(*f, "n");
  if (!c) return -1;
  return c->value_at<int64_t>(0);
}

inline Status store_frame(const std::string& address, const std::string& name, const Frame& f) {
  SV_ASSIGN(auto bytes, frame_to_ipc_bytes(f));
  return cluster::store_partition(address, name, bytes);
}

// The nodes JSON of a cluster connection: ["host:port", ...].
inline std::string nodes_json(const std::vector<std::string>& addresses) {
  std::string out = "[";
  for (std::size_t i = 0; i < addresses.size(); ++i) out += (i ? ",\"" : "\"") + addresses[i] + "\"";
  return out + "]";
}

}  // namespace sorvan::test
