// Chunked group-by: the frame is aggregated chunk by chunk, each chunk's
// partial result (per group its AggState, agg_state.h: count, sum, extremes,
// spread, exact integer total, as the specs need) is spilled to a private
// scratch directory, then the partials are read back and folded per group
// in chunk order (AggState::fold: Chan's update for the spread). The result
// equals group_by_aggregate's (same shape, same group order, Count Int64):
// counts, extremes, NaN and infinities alike, sums of Int64, Date, Timestamp
// and Decimal columns exact and so equal to the bit whatever the chunk,
// means and standard deviations up to float rounding; a Float64 sum adds the
// chunks' sums, so it may differ from the one-pass sum by rounding.
//
// Also here: the exact numbering of a frame's group keys, shared with the
// streaming group-by.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/base/buffer.h"
#include "engine/base/result.h"
#include "engine/compute/agg_state.h"
#include "engine/formats/spill/scratch_dir.h"
#include "engine/frame/frame.h"

namespace sorvan {

// Errors: those of group_by_aggregate (a missing group or aggregate column,
// an empty list), spill file errors. A frame without rows gives
// group_by_aggregate's result for it (the result columns without rows); a
// frame that fits in one chunk is aggregated in one pass and writes no file;
// partial files never outlive the call.
Result<Frame> chunked_group_by(const Frame& frame, const std::vector<std::string>& group_cols,
                               const std::vector<AggSpec>& aggs, const SpillOptions& options = {});

// Every row's group id by the exact tuple of the given schema columns (ids
// by first appearance), as group_by_aggregate groups: texts bytewise, floats
// with NaN alike and -0.0 equal to 0.0, all NULLs of a column one key.
struct KeyNumbering {
  Buffer<uint32_t> id_of_row;  // per row
  Buffer<uint32_t> first_row;  // per group: its first row
};
Result<KeyNumbering> number_group_keys(const Frame& frame, std::span<const std::size_t> columns);

}  // namespace sorvan
