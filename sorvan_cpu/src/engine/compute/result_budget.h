// Results whose size is known before they are built (a join's matching
// pairs, a pivot's cells, a melt's rows) are checked against the memory
// budget of the process profile first: one that would pass it is refused
// with an error instead of being allocated, which would end the process.
#pragma once

#include <cstdint>

#include "engine/base/result.h"
#include "engine/frame/frame.h"

namespace sorvan {

// a * b, or UINT64_MAX when the product does not fit.
uint64_t saturating_product(uint64_t a, uint64_t b);

// The bytes a row of schema column `index` of `frame` takes when copied
// into a result: its value (8 bytes, a Boolean 1), its NULL flag when some
// block has them, and for text its offset and the column's mean bytes a row.
uint64_t column_row_bytes(const Frame& frame, std::size_t index);

// Refuses a result of `rows` rows taking `bytes` bytes when `bytes` passes
// the profile's memory budget (a budget of 0 bounds nothing): "the result of
// {} rows would take {} bytes, more than the memory budget of {} bytes"
// (InvalidInput).
Status check_result_budget(uint64_t rows, uint64_t bytes);

}  // namespace sorvan
