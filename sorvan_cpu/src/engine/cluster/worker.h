// The cluster worker: a process-wide partition store and a listener that
// serves the cluster protocol (protocol.h) on it.
//
// Partitions are kept as received (an IPC stream) and decoded on the first
// query that needs them; the decoded frame is then kept in place of the bytes,
// so later queries run over it directly. Nothing ever removes a partition; the
// store outlives stop and restart of the listener.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "engine/base/result.h"
#include "engine/cluster/protocol.h"
#include "engine/frame/vastablock.h"

namespace sorvan::cluster {

class PartitionStore {
 public:
  // Stores (or replaces) the bytes under the name.
  void put(const std::string& name, std::vector<uint8_t> bytes);
  // The decoded partition; NotFound for an unknown name, the decoder's error
  // for bytes that are not a valid stream (the error is kept too).
  Result<std::shared_ptr<const Frame>> frame(const std::string& name);
  bool contains(const std::string& name) const;

 private:
  struct Entry {
    std::mutex mu;  // guards the fields below while decoding
    std::vector<uint8_t> bytes;
    std::shared_ptr<const Frame> frame;
    std::optional<Error> error;
  };
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>> entries_;
};

// Runs the work of a query (decoding the partition, the SQL, encoding the
// result; never a read or write of the connection), e.g. on a smaller pool.
using Runner = std::function<void(const std::function<void()>&)>;

// Serves one request read from `ch` (the reply is written to it). Returns
// false when the command byte could not be read (no reply is sent then).
// Without a runner the work runs on the calling thread and the whole pool.
bool serve_request(Channel& ch, PartitionStore& store, const Runner& run = {});

// The process's store (created on first use, never destroyed).
PartitionStore& worker_store();

// The threads one request may use: SORVAN_CLUSTER_WORKER_THREADS when it
// holds a whole number from 1 up (capped at the cores), else every core.
// Several workers on one machine each take their share of the cores this way
// instead of each running a full-size pool on the same cores.
unsigned worker_threads();

// Starts the listener on SORVAN_CLUSTER_BIND (else 0.0.0.0) at the port; its
// requests run on worker_threads() threads (read at start).
// Errors: "Cluster worker already running", "Cluster worker bind failed on port {}: {}".
Status start_worker(uint16_t port);
// Stops the listener if one runs (open connections are ended).
void stop_worker();
bool worker_running();
// The port the running listener is bound to (0 when none runs).
uint16_t worker_port();
// Stores a frame under the name in this process's store.
Status register_partition(const std::string& name, const Frame& frame);

}  // namespace sorvan::cluster
