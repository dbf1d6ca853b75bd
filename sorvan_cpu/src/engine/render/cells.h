// The cell layer every text output of a frame shares (the ASCII table, the
// JSON texts, the CSV writer): whether a cell can be read, its value, and
// the calendar and decimal texts of Date, Timestamp and Decimal cells.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "engine/frame/frame.h"

namespace sorvan {

// What a cell of a column holds, before it is turned into text.
enum class CellState : uint8_t {
  Value,   // readable
  Null,    // validity marks it NULL
  Short,   // fixed-width data too short, or offsets missing / too few
  Broken,  // offsets out of order or past the data
};
CellState cell_state(const Column& c, uint64_t row);

// Values of a cell whose state is Value.
inline int64_t cell_i64(const Column& c, uint64_t row) { return c.value_at<int64_t>(row); }
inline double cell_f64(const Column& c, uint64_t row) { return c.value_at<double>(row); }
inline bool cell_bool(const Column& c, uint64_t row) { return c.data[row] != 0; }
inline std::string_view cell_bytes(const Column& c, uint64_t row) {
  const uint32_t a = (*c.offsets)[row], b = (*c.offsets)[row + 1];
  return {reinterpret_cast<const char*>(c.data.data()) + a, b - a};
}

// Calendar text of a Date ("YYYY-MM-DD") or Timestamp ("YYYY-MM-DD
// HH:MM:SS", then ".ffffff" when the microseconds are not zero) cell value;
// nullopt outside the calendar's years, where outputs show the plain count.
std::optional<std::string> temporal_text(TypeTag tag, int64_t value);

// Appends a decimal integer.
void append_i64(std::string& out, int64_t v);

// Appends the shortest decimal text that reads back to the same double,
// without exponent: 1.5, 100, 0.1, 0.0000001, -0 ("NaN", "inf", "-inf" for
// the rest).
void append_plain_double(std::string& out, double d);

}  // namespace sorvan
