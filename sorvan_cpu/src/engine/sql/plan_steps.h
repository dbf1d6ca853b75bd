// The decisions execute_plan takes from a plan before it runs a step, in one
// place: the executor follows them, and the bound of what a query may hold
// (query_bound.h) reads them, so the two never disagree.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/frame/frame.h"
#include "engine/sql/bind.h"

namespace sorvan::sql {

// Whether the plan answers its input as it stands, every column and row in
// order: SELECT * without WHERE, GROUP BY, HAVING or ORDER BY, and without a
// LIMIT the `rows` reach. execute_plan answers a copy of its input then; a
// holder of the input (the cluster worker) may share it instead.
bool answers_input(const SqlPlan& plan, uint64_t rows);

// The input columns a plan reads after its WHERE step (select items, GROUP BY
// and the ORDER BY key), each once, in schema order; nullopt when it reads
// every column (SELECT *) or names something the schema lacks (the later
// steps then report it as usual), or names nothing (COUNT(*) alone keeps the
// frame's shape). The WHERE step carries only these columns past it.
std::optional<std::vector<std::size_t>> columns_after_where(const Schema& schema, const SqlPlan& plan);

// Whether a grouping takes the WHERE mask itself and reads the kept rows in
// place where it can (else it copies them out first): when the WHERE step
// carries `carried` columns, not every one.
bool groups_through_mask(const SqlPlan& plan, const std::optional<std::vector<std::size_t>>& carried);

}  // namespace sorvan::sql
