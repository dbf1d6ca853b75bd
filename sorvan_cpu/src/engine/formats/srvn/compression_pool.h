// The process-wide pool that compresses SRVN columns. Its threads are named
// "CompPool-{i}" and are stopped and joined at normal process exit; the pool
// has a thread per core of the memory profile (its thread count + 1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace sorvan {

// The cores a profile thread count T leaves to compression while files are
// parsed beside it: max(1, T - r), with r growing in steps as T grows (T / 3
// from 71 threads up).
std::size_t compression_pool_size(uint64_t threads);

// A set of tasks handed to the pool; wait() returns once all have run.
class PoolJob {
 public:
  virtual ~PoolJob() = default;
  virtual void wait() = 0;
};

class CompressionPool {
 public:
  virtual ~CompressionPool() = default;
  virtual std::size_t size() const = 0;
  // Queues task(i) for every i in [0, n) and returns at once. The task (and
  // what it refers to) must stay alive until wait() has returned. Tasks must
  // not throw.
  virtual std::shared_ptr<PoolJob> start(std::size_t n, std::function<void(std::size_t)> task) = 0;
  // start + wait.
  void run_all(std::size_t n, std::function<void(std::size_t)> task) { start(n, std::move(task))->wait(); }
};

// The process-wide pool, built on first use under the profile lock and torn
// down (threads joined) at exit.
CompressionPool& compression_pool();

}  // namespace sorvan
