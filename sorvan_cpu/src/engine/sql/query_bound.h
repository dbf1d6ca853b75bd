// The most a query over one frame may hold while execute_plan runs it, its
// result included, read from its plan and the frame's columns before it
// runs: a holder of a memory budget (the cluster worker) reserves this much
// first, so a query that cannot fit is refused before it allocates, and
// concurrent queries never take the holder past its budget.
//
// The bound takes the steps execute_plan takes (plan_steps.h) and adds up
// what each keeps, every copy counted by its columns' layout (frame_size.h)
// for the rows it holds: the WHERE masks, the copy of the kept rows (the
// columns the later steps read), a grouping's working set, the ORDER BY's
// own working set (order_rows_bytes: k entries with a LIMIT k, the whole
// sort without) and its copy of the rows it keeps, a LIMIT's slice, the
// projection's copies, and the result. The rows a WHERE keeps are counted
// from its mask when it is given (execute_plan's WhereGate), else every row
// counts as kept. The groups are at most the rows, and fewer when the keys
// say so: the product of integer keys' ranges, else the distinct keys
// counted (up to 2^16 of them) in one pass over the key columns.
#pragma once

#include <cstdint>

#include "engine/base/buffer.h"
#include "engine/frame/frame.h"
#include "engine/sql/bind.h"

namespace sorvan::sql {

// The bound; `kept`, the WHERE mask over the frame's rows once it is known.
uint64_t query_bound(const Frame& frame, const SqlPlan& plan, const ByteBuffer* kept = nullptr);
// What the query holds before its WHERE mask is known: the masks (0 without
// a WHERE).
uint64_t where_bound(const Frame& frame, const SqlPlan& plan);
// What working out the bound holds itself (the table that counts keys).
uint64_t query_bound_scratch(const Frame& frame, const SqlPlan& plan);

}  // namespace sorvan::sql
