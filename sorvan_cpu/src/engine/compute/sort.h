// Sorting and row reordering.
//
// Every sort here is stable: rows with equal keys keep their input order, in
// both directions. Keys compare by their type: Int64, Date, Timestamp and
// Decimal as signed 64-bit integers, Boolean as 0/1, Utf8 and Json bytewise,
// Float64 in a total order (-0.0 equals +0.0, NaN after +inf). Descending
// reverses the key order (NaN first), not the order of ties.
//
// NULL rows come after every row holding a value, in both directions, in
// their input order; a NULL's slot never takes part. A key without NULL rows
// takes the plain road (no flags are read or built); with some, the rows are
// split once (values, then NULL rows) and only the values are sorted.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "engine/base/buffer.h"
#include "engine/base/result.h"
#include "engine/compute/take.h"
#include "engine/frame/frame.h"

namespace sorvan {

// NULL flags below are one byte per row (0 = NULL), or an empty span when no
// row is NULL; rows past the end of a shorter non-empty list are NULL.

// The order of positions of `values`: a permutation of 0 .. n-1 such that
// values[order[0]], values[order[1]], ... ascend (or descend), then the rows
// that `valid` flags NULL.
Buffer<uint64_t> argsort_f64(std::span<const double> values, bool descending, std::span<const uint8_t> valid = {});

// Stable ascending order of unsigned 64-bit keys, radix sorted over the bits
// that differ: many wide keys are first split in parallel by their top digit
// into buckets of a few thousand, each then sorted in a core's cache (split
// again by its top varying digit while its keys vary in more than 16 bits,
// then digit by digit); narrow keys take parallel passes over the whole list.
// `keys` is used as scratch space.
Buffer<uint64_t> argsort_u64_keys(Buffer<uint64_t>& keys);

// The same with the rows that `valid` flags NULL after all others, in their
// order (their keys are ignored). An empty `valid` is argsort_u64_keys
// itself. `keys` is scratch space and may be released.
Buffer<uint64_t> argsort_u64_keys_nulls_last(Buffer<uint64_t>& keys, std::span<const uint8_t> valid);

// The NULL flags of schema column `index` over frame rows [begin, begin +
// count) in block order, read as the row gather reads them (a block lacking
// the column holds values; rows past a short validity list are NULL). Empty
// when none of those rows is NULL.
ByteBuffer sort_key_validity(const Frame& frame, std::size_t index, uint64_t begin = 0,
                             uint64_t count = UINT64_MAX);

// Positions 0 .. n-1 split by `valid`: the rows holding a value, ascending,
// then the NULL rows, ascending. `valued` receives how many hold a value.
Buffer<uint64_t> valued_then_null_rows(std::span<const uint8_t> valid, std::size_t n, uint64_t& valued);

// Order-preserving unsigned images of the typed keys: sorting the images as
// unsigned integers sorts the values.
inline uint64_t f64_sort_key(double v) {
  if (v != v) return ~uint64_t{0};  // every NaN after +inf
  if (v == 0) v = 0.0;              // -0.0 ties with +0.0
  uint64_t b;
  __builtin_memcpy(&b, &v, 8);
  return (b >> 63) ? ~b : b | (uint64_t{1} << 63);
}
inline uint64_t i64_sort_key(int64_t v) { return static_cast<uint64_t>(v) ^ (uint64_t{1} << 63); }

// The stable order of the frame's rows by schema column `index` (typed key,
// NULL rows last).
Buffer<uint64_t> argsort_column(const Frame& frame, std::size_t index, bool descending);

// take_rows (the row gather) comes from engine/compute/take.h.


// The frame's rows ordered by the named column; one block.
// Error "Column '{}' not found".
Result<Frame> sort_frame(const Frame& frame, std::string_view column, bool descending);

// The frame's rows ordered ascending by `keys` (one per row; NaN last, equal
// keys keep their order), then the rows `valid` flags NULL (one byte per row,
// 0 = NULL; empty: none) in their order, in one new block; NULL flags are
// carried. The sort of the GPU sort export, which runs on the processor
// whatever the GPU library does.
inline Result<Frame> sort_frame_by_keys(const Frame& frame, std::span<const double> keys,
                                        std::span<const uint8_t> valid = {}) {
  if (keys.size() >= UINT32_MAX) return make_error("Sort: frames of 4294967295 rows or more are not supported");
  if (frame.schema->column_names.empty()) {
    Frame out;
    out.schema = frame.schema;
    return out;
  }
  const Buffer<uint64_t> order = argsort_f64(keys, false, valid);
  return take_rows(frame, order);
}

}  // namespace sorvan
