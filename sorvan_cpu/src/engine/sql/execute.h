// SQL SELECT over one in-memory frame.
//
// execute_sql parses and plans the text (engine/sql/bind.h) and runs it: WHERE
// and HAVING become row masks (where_mask.h), aggregates run over the column
// buffers (globally) or through the hash group-by (grouped), then the result
// is ordered (top_n.h), cut to the limit and projected under its aliases.
#pragma once

#include <string_view>

#include "engine/base/result.h"
#include "engine/frame/frame.h"
#include "engine/sql/bind.h"

namespace sorvan {

// Runs one SELECT over the frame (only read) and returns a new frame.
Result<Frame> execute_sql(const Frame& frame, std::string_view sql);
// The same for a plan already made by plan_sql.
Result<Frame> execute_plan(const Frame& frame, const SqlPlan& plan);

}  // namespace sorvan
