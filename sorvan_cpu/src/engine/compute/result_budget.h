// Results whose size is known before they are built (a join's matching
// pairs, a pivot's cells, a melt's rows) are checked against the memory
// budget of the process profile first: one that would pass it is refused
// with an error instead of being allocated, which would end the process.
// A result is counted by the layout its columns will have (frame_size.h):
// 8 bytes a fixed-width value, 1 a Boolean, a NULL flag only where the
// result carries them, a text its offset and its bytes.
#pragma once

#include <cstdint>

#include "engine/base/result.h"
#include "engine/base/saturating.h"
#include "engine/frame/frame.h"

namespace sorvan {

// Whether some block of schema column `index` carries NULL flags (a column
// copied or gathered from it carries them too).
bool column_has_flags(const Frame& frame, std::size_t index);

// The bytes a row of schema column `index` of `frame` takes when copied
// into a result: its row_bytes (frame_size.h), and for text the column's
// mean bytes a row.
uint64_t column_row_bytes(const Frame& frame, std::size_t index);

// Refuses a result of `rows` rows taking `bytes` bytes when `bytes` passes
// the profile's memory budget (a budget of 0 bounds nothing): "the result of
// {} rows would take {} bytes, more than the memory budget of {} bytes"
// (InvalidInput).
Status check_result_budget(uint64_t rows, uint64_t bytes);

}  // namespace sorvan
