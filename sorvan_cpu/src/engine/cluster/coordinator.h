// The coordinator: a list of workers with one "down" mark each, and the
// operations over them (ping, scatter of a frame as equal row ranges, the
// checkpoint file). Each request uses its own connection (protocol.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/result.h"
#include "engine/frame/frame.h"

namespace sorvan::cluster {

struct ClusterConnection {
  std::vector<std::string> addresses;  // host:port, in the order given; duplicates count twice
  std::vector<uint8_t> down;           // 1 = marked down
};

// Called with one line for each per-worker failure the resilient operations
// step over ("[sorvan_cluster] ..." lines, without the newline).
using NoteFn = std::function<void(const std::string&)>;

// A JSON array of address strings. The error is the JSON reader's text.
Result<ClusterConnection> parse_nodes(std::string_view json_text);

// Workers answering a Ping with status 1 (asked in parallel). With
// update_down, each worker's mark is rewritten from its answer.
int32_t ping_workers(ClusterConnection& c, bool update_down);

// The share of worker k of n over rows [0, rows): [first, first + count).
struct RowRange {
  uint64_t first = 0;
  uint64_t count = 0;
};
RowRange share_of(uint64_t rows, std::size_t n, std::size_t k);

// The rows of a range as a single-block frame (an empty frame without columns
// for an empty range).
Result<Frame> gather_rows(const Frame& frame, RowRange range);

// Stores share k of the frame on worker k, every worker (a share that spans
// blocks of the frame is sent as those blocks' rows, one batch each). The shares are sent
// in parallel; the error is that of the first failing worker in order.
Status scatter(const ClusterConnection& c, const std::string& name, const Frame& frame);

// Like scatter over the workers not marked down. A worker that fails is marked
// down (one note) and the rows are split again over the workers still alive
// and sent again, until every row is stored somewhere. Fails with "No alive
// workers to scatter to" when none is left.
Status scatter_resilient(ClusterConnection& c, const std::string& name, const Frame& frame, const NoteFn& note);

// The checkpoint JSON text (pretty-printed, no final newline).
std::string checkpoint_json(const ClusterConnection& c);
// Writes it to the path ("Checkpoint write '{}': {}").
Status write_checkpoint(const ClusterConnection& c, const std::string& path);

// Runs fn, turning a failure to allocate into an error naming the worker
// ("Worker {address}: out of memory"): the per-worker work of the threads
// below lets no exception out.
Status guard_worker(const std::string& address, const std::function<Status()>& fn);
Result<Frame> guard_worker(const std::string& address, const std::function<Result<Frame>()>& fn);

// Runs fn(k) for k in [0, n) on up to n threads at once and waits.
void for_each_worker(std::size_t n, const std::function<void(std::size_t)>& fn);

// Runs fn on the calling thread alone (parallel loops inside it run as one
// task): for the small inputs of a merge, where waking the thread pool costs
// more processor time than it saves, time the workers on the same machine
// could use.
void run_serially(const std::function<void()>& fn);

// One Query request (query_worker_bytes) and its reply decoded; a small reply
// is decoded serially. Every error names the worker.
Result<Frame> query_worker_frame(const std::string& address, const std::string& name, const std::string& sql);

}  // namespace sorvan::cluster
