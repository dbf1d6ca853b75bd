#include "engine/render/cells.h"

#include <charconv>

#include "engine/base/calendar.h"

namespace sorvan {

CellState cell_state(const Column& c, uint64_t row) {
  if (c.validity && !c.is_valid(row)) return CellState::Null;
  if (c.dtype.is_variable()) {
    if (!c.offsets || c.offsets->size() < 2 || row > c.offsets->size() - 2) return CellState::Short;
    const uint32_t a = (*c.offsets)[row], b = (*c.offsets)[row + 1];
    if (b < a || b > c.data.size()) return CellState::Broken;
    return CellState::Value;
  }
  const uint64_t w = c.dtype.is_boolean() ? 1 : 8;
  if (row >= c.data.size() / w) return CellState::Short;
  return CellState::Value;
}

std::optional<std::string> temporal_text(TypeTag tag, int64_t value) {
  if (tag == TypeTag::Date) return format_date(value);
  return format_timestamp(value, true);
}

void append_i64(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace sorvan
