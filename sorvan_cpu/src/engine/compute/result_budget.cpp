/*
 * Estimates how large a result copied from a frame's columns will be and refuses one that passes
 * the profile's memory budget; column_has_flags and column_row_bytes feed the per-row size, and
 * check_result_budget judges the total.
 */
#include "engine/compute/result_budget.h"

#include <fmt/format.h>

#include "engine/frame/frame_size.h"
#include "engine/runtime/profile.h"

namespace sorvan {

bool column_has_flags(const Frame& frame, std::size_t index) {
  for (const Block& b : frame.blocks)
    if (index < b.columns.size() && b.columns[index].validity) return true;
  return false;
}

uint64_t column_row_bytes(const Frame& frame, std::size_t index) {
  const ColumnType t = frame.schema->column_types[index];
  uint64_t bytes = row_bytes(t, column_has_flags(frame, index));
  if (!t.is_variable() || frame.total_rows == 0) return bytes;
  uint64_t text = 0;
  for (const Block& b : frame.blocks) {
    if (index >= b.columns.size()) continue;
    const Column& c = b.columns[index];
    // A block's text spans offsets[0] to offsets[rows], so it needs rows + 1 offsets.
    if (c.offsets && c.offsets->size() > b.rows && b.rows > 0) {
      const uint32_t first = (*c.offsets)[0], last = (*c.offsets)[b.rows];
      if (last > first) text += last - first;
    }
  }
  // The mean text bytes a row, rounded up: 10 bytes over 3 rows adds 4.
  return bytes + (text + frame.total_rows - 1) / frame.total_rows;
}

Status check_result_budget(uint64_t rows, uint64_t bytes) {
  const uint64_t budget = read_global_profile().budget_bytes;
  // A budget of 0 bounds nothing; otherwise the refusal is a Budget error.
  if (budget == 0 || bytes <= budget) return ok_status();
  return make_error(ErrorKind::Budget,
                    fmt::format("the result of {} rows would take {} bytes, more than the memory budget of {} bytes",
                                rows, bytes, budget));
}

}  // namespace sorvan
