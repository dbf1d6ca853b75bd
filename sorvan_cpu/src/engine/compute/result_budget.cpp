#include "engine/compute/result_budget.h"

#include <fmt/format.h>

#include "engine/runtime/profile.h"

namespace sorvan {

uint64_t saturating_product(uint64_t a, uint64_t b) {
  uint64_t p = 0;
  return __builtin_mul_overflow(a, b, &p) ? UINT64_MAX : p;
}

uint64_t column_row_bytes(const Frame& frame, std::size_t index) {
  const ColumnType t = frame.schema->column_types[index];
  uint64_t text = 0;
  bool flags = false;
  for (const Block& b : frame.blocks) {
    if (index >= b.columns.size()) continue;
    const Column& c = b.columns[index];
    flags = flags || c.validity.has_value();
    if (t.is_variable() && c.offsets && c.offsets->size() > b.rows && b.rows > 0) {
      const uint32_t first = (*c.offsets)[0], last = (*c.offsets)[b.rows];
      if (last > first) text += last - first;
    }
  }
  uint64_t bytes = t.is_boolean() ? 1 : t.is_variable() ? 4 : 8;
  if (flags) bytes += 1;
  if (t.is_variable() && frame.total_rows > 0) bytes += (text + frame.total_rows - 1) / frame.total_rows;
  return bytes;
}

Status check_result_budget(uint64_t rows, uint64_t bytes) {
  const uint64_t budget = read_global_profile().budget_bytes;
  if (budget == 0 || bytes <= budget) return ok_status();
  return make_error(ErrorKind::InvalidInput,
                    fmt::format("the result of {} rows would take {} bytes, more than the memory budget of {} bytes",
                                rows, bytes, budget));
}

}  // namespace sorvan
