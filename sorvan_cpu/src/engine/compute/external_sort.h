// External sort: a frame ordered by one numeric column while only a bounded
// number of rows is sorted at a time. The frame is cut into chunks; the
// keys of every chunk are ordered first, the chunks side by side (a run's
// order and its sorted keys, 16 bytes a row, no row copied); then each
// chunk's rows are written in that order as a run (a spill file) into a
// private scratch directory (its rows holding a value first, then its NULL
// rows): every run at once, each column of a run gathered from the frame's
// blocks through a small staging buffer straight into the file, so no
// chunk of rows is held in memory; only a run of over half a million rows
// has each 8-byte column read in frame order and stored at its rows' places
// in a buffer of that one column (8 bytes a row), then written whole. (A frame whose blocks fall short of
// their rows has its runs gathered in memory one at a time, each written
// while the next is gathered.) The runs are mapped back; the sorted keys
// kept in memory are merged by a tournament in parallel slices of the
// result, each slice copying every column of its rows from the mapped runs
// as it merges; their NULL rows follow run after run. The runs are then
// unmapped and their files removed side by side.
// The order is that of the in-memory sort (compute/sort.h): stable, Int64
// keys as integers, Float64 keys in the total order with NaN last ascending
// and first descending, NULL rows after every value in both directions, in
// frame order; every column keeps its NULLs. The result is one block and
// equals sort_frame's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/base/result.h"
#include "engine/formats/spill/scratch_dir.h"
#include "engine/frame/frame.h"

namespace sorvan {

// Errors: "Empty manager" (no rows), "Column '{}' not found" (NotFound),
// "external_sort requires Float64 or Int64, got {}" (Type), spill file
// errors. A frame that fits in one chunk is sorted in memory and writes no
// file; run files never outlive the call.
Result<Frame> external_sort(const Frame& frame, std::string_view column, bool ascending,
                            const SpillOptions& options = {});

}  // namespace sorvan
