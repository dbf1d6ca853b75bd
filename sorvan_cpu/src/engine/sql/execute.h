// SQL SELECT over one in-memory frame.
//
// execute_sql parses and plans the text (engine/sql/bind.h) and runs it: WHERE
// and HAVING become row masks (where_mask.h), aggregates run over the column
// buffers (globally) or through the hash group-by (grouped), then the result
// is ordered (top_n.h), cut to the limit and projected under its aliases.
#pragma once

#include <functional>
#include <string_view>

#include "engine/base/buffer.h"
#include "engine/base/result.h"
#include "engine/frame/frame.h"
#include "engine/sql/bind.h"

namespace sorvan {

// Runs one SELECT over the frame (only read) and returns a new frame.
Result<Frame> execute_sql(const Frame& frame, std::string_view sql);

// Called once a WHERE mask is known (one byte a row, 1 where the row is kept),
// before anything is copied: an error ends the query with that error. A
// holder of a memory budget reserves what the rest of the query may hold
// there (sql/query_bound.h), now that the rows kept are known.
using WhereGate = std::function<Status(const ByteBuffer& mask)>;

// The same for a plan already made by plan_sql; `gate`, when given, is
// called after the WHERE mask.
Result<Frame> execute_plan(const Frame& frame, const SqlPlan& plan, const WhereGate& gate = {});

}  // namespace sorvan
