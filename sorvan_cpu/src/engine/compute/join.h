// Inner hash equi-join of two frames on one key column each.
#pragma once

#include <string>

#include "engine/base/result.h"
#include "engine/frame/frame.h"

namespace sorvan {

// Joins `left` (probe side) with `right` (build side). Result: the left
// columns then the right columns (names kept, so a shared name occurs twice,
// left first); one row per matching pair, in left row order and, for one left
// row, in right row order; the rows' NULL flags are carried. Keys compare by
// value: Int64, Float64 and Decimal keys numerically (exact; NaN matches
// nothing, -0.0 equals 0.0), Utf8 and Json keys bytewise; a NULL key matches
// nothing. A frame whose schema
// has no columns gives an empty frame. The matches are counted before the
// result is built: a result that would pass the memory budget
// (check_result_budget, compute/result_budget.h) is refused with its error.
// It is counted by its columns' layout, plus the pair of row numbers a match
// takes when a text column makes the result be gathered through the pairs.
Result<Frame> hash_join_frames(const Frame& left, const Frame& right, const std::string& left_key,
                               const std::string& right_key);

}  // namespace sorvan
