// Distributed SQL: one SELECT split into the query every worker runs over its
// partition and the merge the coordinator runs over the partial results, and
// the query run over a cluster connection (the workers asked in parallel).
//
// Aggregates are merged as one process aggregates parts of its rows: each
// worker's partials (COUNT, and as the aggregate needs them SUM, MIN, MAX
// and STDDEV of the column) give the partition's state (AggState,
// compute/agg_state.h), and the coordinator folds the partitions' states per
// group and finishes them by the same rules. COUNT, MIN and MAX are exact;
// SUM and AVG add the partitions' sums (each a worker's own sum, so an
// integer column's is exact per partition and rounded once there); STD
// merges the partitions' count, mean and M2 (M2 = (n - 1) STD^2) with
// Chan's formula, which keeps the spread of values far from zero (no sum of
// squares is ever formed). HAVING, ORDER BY and LIMIT run once, in the merge. A query without aggregates runs its WHERE, ORDER BY and LIMIT
// on the workers (over every column) and the whole query once more over the
// concatenated rows. Everything the SQL engine refuses is refused before any
// worker is asked.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/result.h"
#include "engine/cluster/coordinator.h"
#include "engine/compute/aggkind.h"
#include "engine/frame/frame.h"

namespace sorvan::cluster {

struct DistributedQuery {
  std::string worker_sql;
  std::string caller_sql;
  bool aggregate = false;  // false: the merge runs caller_sql over the concatenation

  // Aggregate merge: the partial columns the workers return (after the group
  // columns; one per distinct aggregate call, shared by the select-list
  // aggregates that need it), then how each aggregate is rebuilt from them.
  struct Partial {
    std::string name;
  };
  struct Item {
    AggKind kind = AggKind::Sum;  // Count for COUNT(*) too
    std::string output;
    std::string column;  // its name among the merged groups (output, unless an earlier column has that name)
    std::size_t count = 0, sum = 0, min = 0, max = 0, std = 0;  // indices into partials, as the kind reads them
  };
  std::size_t group_count = 0;
  std::vector<std::string> group_outputs;  // the group columns' names in the result
  std::vector<Partial> partials;
  std::vector<Item> items;
  std::string finish_sql;  // HAVING, ORDER BY, LIMIT and the projection over the merged groups
};

// Errors: "SQL parse for strip: {}", "No statement", "Only SELECT", or the
// SQL engine's own refusal of the query.
Result<DistributedQuery> plan_distributed(std::string_view sql);

// Merges the partial results (non-empty ones, in worker order). Every partial
// must have the first one's column names and types.
Result<Frame> merge_partials(std::vector<Frame> partials, const DistributedQuery& q);

// The query over every worker of the connection: planned, asked of every
// worker in parallel, the non-empty partial results merged in worker order.
// Errors: "No workers in cluster" (before planning), the plan's refusal, the
// first failing worker's error in worker order, or the merge's.
Result<Frame> run_distributed_sql(const ClusterConnection& c, const std::string& name, std::string_view sql);

// What the resilient query reports as it goes: each worker marked down, as it
// is skipped (before any worker is asked); each worker that fails, as it is
// marked down (after every worker answered, in worker order).
struct SqlNotes {
  std::function<void(const std::string& address)> skipped;
  std::function<void(const Error& error, const std::string& address)> failed;
};

// The query over the workers not marked down: a worker that fails is marked
// down and its rows are left out of the merge. A connection without workers
// gives an empty frame. Errors: the plan's refusal or the merge's.
Result<Frame> run_distributed_sql_resilient(ClusterConnection& c, const std::string& name, std::string_view sql,
                                            const SqlNotes& notes);

}  // namespace sorvan::cluster
