// The process-wide pool that compresses SRVN columns. Its threads are named
// "CompPool-{i}" and live until the process ends; the pool is sized from the
// memory profile's thread count, leaving some cores to the callers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace sorvan {

// Number of pool threads for a profile thread count T: max(1, T - r), with r
// growing in steps as T grows (T / 3 from 71 threads up).
std::size_t compression_pool_size(uint64_t threads);

class CompressionPool {
 public:
  virtual ~CompressionPool() = default;
  virtual std::size_t size() const = 0;
  // Runs task(i) for every i in [0, n) on the pool's threads and returns once
  // all have finished. Tasks must not throw.
  virtual void run_all(std::size_t n, const std::function<void(std::size_t)>& task) = 0;
};

// The process-wide pool, built on first use under the profile lock.
CompressionPool& compression_pool();

}  // namespace sorvan
