// Starting a cluster worker program (tests/c_host/cluster_worker.c) as a child
// process on 127.0.0.1, for the cluster tests and the cluster bench alike.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/io/socket.h"

extern char** environ;

namespace sorvan::test {

// A started worker: it serves until `in` (its standard input) is closed.
struct SpawnedWorker {
  pid_t pid = -1;
  int in = -1;
};

// Starts `bin <port>` bound to 127.0.0.1, with `threads` query threads when
// above 0 (otherwise the worker's default), and waits for its "ready" line.
// Nothing when it does not start or says anything else (the child is then
// reaped; the port may have been taken meanwhile, so callers retry).
inline std::optional<SpawnedWorker> spawn_cluster_worker(const std::string& bin, uint16_t port, unsigned threads) {
  int to_child[2], from_child[2];
  if (::pipe(to_child) != 0) return std::nullopt;
  if (::pipe(from_child) != 0) {
    ::close(to_child[0]);
    ::close(to_child[1]);
    return std::nullopt;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
  posix_spawn_file_actions_addclose(&fa, to_child[1]);
  posix_spawn_file_actions_addclose(&fa, from_child[0]);
  constexpr std::string_view kBind = "SORVAN_CLUSTER_BIND=", kThreads = "SORVAN_CLUSTER_WORKER_THREADS=";
  std::vector<std::string> own = {std::string(kBind) + "127.0.0.1"};
  if (threads > 0) own.push_back(std::string(kThreads) + std::to_string(threads));
  std::vector<char*> env;
  for (auto& e : own) env.push_back(e.data());
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    if (entry.rfind(kBind, 0) != 0 && entry.rfind(kThreads, 0) != 0) env.push_back(*e);
  }
  env.push_back(nullptr);
  std::string bin_copy = bin, port_text = std::to_string(port);
  char* argv[] = {bin_copy.data(), port_text.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(to_child[0]);
  ::close(from_child[1]);
  std::string line;
  char ch;
  while (rc == 0 && line.size() < 16 && ::read(from_child[0], &ch, 1) == 1 && ch != '\n') line += ch;
  ::close(from_child[0]);
  if (rc != 0 || line != "ready") {
    ::close(to_child[1]);
    if (rc == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    return std::nullopt;
  }
  return SpawnedWorker{pid, to_child[1]};
}

// A started worker and the address it serves on.
struct ClusterWorker {
  pid_t pid = -1;
  int in = -1;  // its standard input: closing it stops the worker
  std::string address;
};

// spawn_cluster_worker on a free loopback port, up to 5 attempts (a port
// found free may be taken before the worker binds it). Nothing when every
// attempt failed: the caller decides what that ends.
inline std::optional<ClusterWorker> start_cluster_worker(const std::string& bin, unsigned threads) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto listener = net::listen_tcp("127.0.0.1", 0);
    if (!listener) continue;
    auto port = net::local_port(listener->fd());
    if (!port) continue;
    listener = net::Socket();
    const auto spawned = spawn_cluster_worker(bin, *port, threads);
    if (!spawned) continue;
    return ClusterWorker{spawned->pid, spawned->in, "127.0.0.1:" + std::to_string(*port)};
  }
  return std::nullopt;
}

// Stops a started worker: closes its input, ends it and waits for it.
inline void stop_cluster_worker(ClusterWorker& w) {
  ::close(w.in);
  ::kill(w.pid, SIGTERM);
  ::waitpid(w.pid, nullptr, 0);
}

}  // namespace sorvan::test
