// Hostile worker replies as the coordinator reads them: status, announced
// length and an IPC stream, decoded and merged as the partial result of a
// grouped aggregate (every partial's schema is checked before the merge).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/cluster/dist_sql.h"
#include "engine/cluster/protocol.h"
#include "engine/formats/arrow/ipc_stream.h"
#include "support/target.h"

using namespace sorvan;

SORVAN_FUZZ_TARGET(cluster_reply)(const uint8_t* data, size_t size) {
  static const cluster::DistributedQuery* plan = [] {
    auto q = cluster::plan_distributed(
        "SELECT g, SUM(x) AS s, AVG(x) AS a, STDDEV(x) AS d, MIN(x) AS lo, COUNT(*) AS n FROM t GROUP BY g "
        "HAVING n > 1 ORDER BY s DESC LIMIT 5");
    return new cluster::DistributedQuery(std::move(q).value());
  }();
  static const cluster::DistributedQuery* global = [] {
    auto q = cluster::plan_distributed("SELECT SUM(x) AS s, STD(x) AS d, MAX(x) AS hi FROM t");
    return new cluster::DistributedQuery(std::move(q).value());
  }();
  cluster::MemoryChannel ch(std::span<const uint8_t>(data, size));
  auto bytes = cluster::read_query_reply(ch, "127.0.0.1:1", "p", uint64_t{1} << 24);
  if (!bytes) return 0;
  auto frame = ipc_bytes_to_frame(bytes->span(), std::size_t{1} << 24);
  if (!frame || frame->total_rows == 0) return 0;
  Frame copy = *frame;
  std::vector<Frame> parts;
  parts.push_back(std::move(frame).value());
  parts.push_back(copy);
  (void)cluster::merge_partials(std::move(parts), *plan);
  std::vector<Frame> one;
  one.push_back(std::move(copy));
  (void)cluster::merge_partials(std::move(one), *global);
  return 0;
}
