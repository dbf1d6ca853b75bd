// Streaming group-by over an SRVN file: the file is never loaded as a frame.
// Row groups are decoded a window at a time, only the columns the request
// needs, every column chunk on its own thread, windows decoded ahead while
// earlier ones are aggregated (a window of one long row group of fixed-width
// columns part by part, as its streams decompress). Every key shape takes a partitioned path: rows
// are scattered by key hash into partitions, each owned by one task that
// folds its rows in file order (no locks; the same result whatever the
// thread count). One fixed-width group column (numbers, dates, booleans)
// folds row by row; other keys (several columns, text) fold each row group's
// partial per group, row group after row group. Memory follows the number
// of groups, not the file's rows.
//
// The result has one Utf8 column per group column (the key's text: integers
// and Date/Timestamp day/microsecond counts in decimal digits, floats in
// their shortest round-trip form without exponent — 1.0 gives "1", NaN
// "NaN", infinities "inf"/"-inf" —, booleans "true"/"false", Decimal its
// exact value without trailing zeros, texts unchanged; a NULL key a NULL
// cell), then one column per spec: Count Int64, the others Float64. Keys are
// exact, as in the in-memory group-by: several group columns form a tuple
// (never a joined text), NaN is one key, -0.0 equals 0.0, all NULLs of a
// column are one key. NULL values are left out; a group without a valid
// value gets a NULL cell (Count 0). Values are added, merged and finished
// by the aggregates' one definition (agg_state.h): Std is the sample
// standard deviation (a fixed-width key's groups take the running spread
// row by row, other keys fold each row group's part), NaN and infinite as
// the in-memory group-by gives it; Sum and Mean of Int64, Date, Timestamp
// and Decimal columns are their exact total. Groups follow their first row
// in the file.
#pragma once

#include <string>
#include <vector>

#include "engine/base/result.h"
#include "engine/compute/aggkind.h"
#include "engine/frame/frame.h"

namespace sorvan {

// Errors: "Streaming GroupBy: at least one group column is required", "...
// at least one aggregation is required", "Cannot open '{}': {}", the SRVN
// reader's errors for a damaged file or row group, and "Column '{}' not found
// in .srvn file '{}'" (NotFound). A file without rows gives the result
// columns without rows.
// `window_rows` (0: about one million) bounds the rows of the row groups
// decoded at a time (a few windows are held: one is aggregated while the
// next ones decode).
Result<Frame> streaming_group_by(const std::string& path, const std::vector<std::string>& group_cols,
                                 const std::vector<AggSpec>& aggs, uint64_t window_rows = 0);

// The group text of a fixed-width key cell (the slot's 8 bytes, or 0/1 for a
// Boolean) of the given type.
std::string key_text(ColumnType type, uint64_t slot);

}  // namespace sorvan
