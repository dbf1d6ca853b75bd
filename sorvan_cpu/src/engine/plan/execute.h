// Running a lazy scan plan: one read of its file, returning a frame.
//
// Both roads apply the plan the same way and give the same rows for the same
// data, in file order:
//  - native SRVN files are read row group by row group, decoding only the
//    columns the plan needs: the filter columns first; the selected columns
//    only of row groups where some row passes. Without filters, row groups
//    are decoded a window at a time (every needed column of every group in
//    parallel). With filters, each group's filter columns are one job and
//    each of its other output columns another, run on the pool filter jobs
//    first (every thread busy from the start, no barrier between groups);
//    fixed-width chunks are decoded a piece of rows at a time and only the
//    kept rows are held, so a selective scan never holds a whole row group.
//    A scan of so few groups that all their streams fit on the pool's
//    threads at once (a file of one or two large groups) decodes each later
//    column whole beside the filter columns instead, and keeps its kept
//    rows once the filters are done: its time is one stream's reading
//    rather than two in turn, at the cost of holding those columns whole.
//    Chunks are copied from the file into reused staging buffers rather than
//    read through the mapping. Reading stops once the limit is reached;
//  - CSV text is read through the CSV block source in file order, each block
//    filtered and narrowed as it arrives; reading stops at the limit.
//
// Filters compare by value with the comparison kernels (compute/compare.h):
// Float64 by IEEE rules (NaN satisfies only neq); Int64, Date and Timestamp
// exactly as integers (x >= 2.5 keeps 3 and up, x = 2.5 keeps nothing);
// Boolean as 0 and 1; Decimal by its value (unscaled / 10^scale); a NULL
// cell never passes. A filter on a column the file does not have, or on a
// text column, is an error, and so is a selected column the file does not
// have. Column names match exactly, or else ignoring ASCII letter case.
#pragma once

#include <cstdint>

#include "engine/base/buffer.h"
#include "engine/base/result.h"
#include "engine/frame/frame.h"
#include "engine/plan/lazy_plan.h"

namespace sorvan {

// Runs the plan. Errors: the file does not open or read ("SRVN open '{}': {}",
// "SRVN read '{}': {}" on the native road; the inspection or CSV reader's text
// on the CSV road), "lazy_select: column '{}' not found in schema",
// "lazy_filter: column '{}' not found in schema", "lazy_filter: column '{}'
// is {}; a numeric column is required".
Result<Frame> lazy_collect(const LazyFrame& plan);

// How a plan is read (defaults fit every caller; tests shrink the pieces).
struct LazyReadOptions {
  uint64_t csv_chunk_size = 0;  // 0: chosen by the plan (smaller with a limit)
};
Result<Frame> lazy_collect(const LazyFrame& plan, const LazyReadOptions& options);

// The native road over a file already opened (the plan's path only names it
// in error texts).
struct SrvnFile;
Result<Frame> lazy_collect_srvn(const LazyFrame& plan, const SrvnFile& file);

// The mask of one filter over one column (one byte per row, 1 = passes).
// Type error for a text column.
Result<ByteBuffer> lazy_filter_mask(const Column& column, const LazyFilter& filter);

}  // namespace sorvan
