// The most a query over a stored partition may hold, read from its plan and
// the partition's column sizes before it runs: the worker reserves this much
// of its budget first, so a query that cannot fit is refused before it
// allocates anything, and concurrent queries never take the worker past its
// budget.
//
// The bound follows the steps execute_plan takes and adds up what each may
// keep: the WHERE masks (one byte a row for every mask alive at once), the
// copy of the rows a WHERE keeps (the columns the later steps read, or every
// column when the query reads them all), the grouping's working set (per row:
// hashes, group numbers, row lists; per group, a partial, a merged and a
// final value of every aggregate; the key columns of the result), the
// ORDER BY's row numbers and ordered copy, a LIMIT's slice, the projection's
// copies, and the result itself. A copy of rows is bounded by the columns it
// copies whole, names included. Global aggregates are a row. The groups are
// at most the rows, and fewer when the keys say so: the product of integer
// keys' ranges, else the distinct keys counted (up to 2^16 of them) in one
// pass over the key columns.
#pragma once

#include <cstdint>

#include "engine/frame/frame.h"
#include "engine/sql/bind.h"

namespace sorvan::cluster {

uint64_t query_bound(const Frame& partition, const SqlPlan& plan);
// What working out that bound holds itself (the table that counts keys).
uint64_t query_bound_scratch(const Frame& partition, const SqlPlan& plan);

}  // namespace sorvan::cluster
