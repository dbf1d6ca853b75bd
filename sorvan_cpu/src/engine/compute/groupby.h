// Hash group-by: groups the rows of a frame by the exact values of one or more
// columns and computes one aggregate per spec for every group.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/compute/aggkind.h"
#include "engine/base/result.h"
#include "engine/frame/frame.h"

namespace sorvan {

// Groups at or above this many rows may reduce Sum/Min/Max on the GPU library.
inline constexpr uint64_t kGroupGpuRows = 8192;

// Groups `frame` by `group_cols` (exact, case-sensitive names; a name may
// repeat) and computes `aggs` per group. Result: one block; the group columns
// first (their own names and types, the value of the group's first row), then
// one column per spec named after its source column: Int64 for Count, Float64
// otherwise. Groups follow the first appearance of their key. Keys compare by
// value and type: text keys bytewise (any bytes), Float64 keys by value with
// every NaN alike and -0.0 equal to 0.0, several columns as a tuple; the NULL
// cells of a key column form one key of their own (a NULL key cell in the
// result). A frame without rows gives the result columns without rows (after
// the checks below); a frame without rows or columns, a frame without
// columns.
// NULL value cells are left out (see AggSpec::skip_null): Count counts valid
// cells, and a group without any valid cell gets a NULL result cell. Values
// are read as numbers: Decimal scaled, Boolean 0/1, text by text_number
// (groupby_text.h); each group's values are added, and its result finished,
// by the aggregates' one definition (agg_state.h): Sum and Mean of Int64,
// Date, Timestamp and Decimal columns are the exact total of the integers
// (a Decimal's unscaled values) rounded once, Mean that over the count;
// a text value that is no number fails the call ("GroupBy: agg column '{}'
// holds text that is not a number at row {}: '{}'", the lowest such row of
// the first spec's column that has one). Count reads no value.
Result<Frame> group_by_aggregate(const Frame& frame, const std::vector<std::string>& group_cols,
                                 const std::vector<AggSpec>& aggs);

// The result of a group-by without groups: the key fields, then one column
// per spec (named after its source column, of agg_result_type), no rows.
Frame empty_group_result(std::vector<SchemaField> key_fields, const std::vector<AggSpec>& aggs);

// group_by_aggregate over the rows of `frame` whose `mask` byte is not 0,
// without copying them out: the result is that of group_by_aggregate over
// the kept rows, to the bit (the same groups in the same order, every sum
// taken in the same order). Taken for one fixed-width group column and
// Count/Sum/Mean/Min/Max specs over columns without NULL flags, in a frame
// whose blocks are read in place (FlatColumn::in_place) with at least one
// row kept; nullopt, with nothing done, for any other request (the caller
// then filters and groups as usual).
std::optional<Result<Frame>> group_by_selected(const Frame& frame, std::span<const uint8_t> mask,
                                               const std::vector<std::string>& group_cols,
                                               const std::vector<AggSpec>& aggs);

}  // namespace sorvan
