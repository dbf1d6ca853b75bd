// What the two SQL writers (PostgreSQL, MySQL / MariaDB) share while they
// turn a frame's rows into what they send: the check that makes a frame's
// blocks safe to index, the one text of a Float64 on every text path, the
// line of a date outside the calendar's years, and the loop that renders
// rows as delimited lines. Each writer keeps its own dialect (quoting, NULL,
// the texts of its booleans and dates) and hands it to these.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/base/result.h"
#include "engine/frame/frame.h"

namespace sorvan {

// Checks that every column can be read for `rows` rows (sizes, offsets), so
// the renderers can index without further tests. `names` name the columns
// in the error (Corrupt: "column '{}': ...").
Status check_write_columns(std::span<const Column> columns, std::span<const std::string> names, uint64_t rows);
// A frame's block checked the same way, after its column count (Internal:
// "a block has {} columns, the schema {}").
Status check_write_block(const Block& block, std::span<const std::string> names);
// Every block of a frame that holds rows, checked the same way.
Status check_write_frame(const Frame& frame);

// The text a Float64 travels as wherever a writer sends text (a COPY or
// LOAD DATA field, a text parameter, a text column's value): the shortest
// digits that read back to the same double, never an exponent (3.0 -> 3,
// 1e15 -> 1000000000000000, 1e-7 -> 0.0000001, -0.0 -> -0); "NaN", "inf",
// "-inf" for the others.
void append_float_text(std::string& out, double v);

// "column '{name}': {type} value {v} is outside the calendar's years" for
// the Date/Timestamp value of `row` (InvalidInput).
Error outside_calendar_error(const Column& c, const std::string& name, uint64_t row);

// Appends rows [begin, end) of checked columns as lines of fields joined by
// ",", each line ended by "\n": a NULL cell is `null_text`, any other what
// cell(out, column, row) appends. cell returns false for a Date/Timestamp
// outside the calendar's years, which fails with outside_calendar_error and
// leaves `out` unspecified.
template <class Cell>
Status append_delimited_rows(std::string& out, std::span<const Column> columns, std::span<const std::string> names,
                             uint64_t begin, uint64_t end, std::string_view null_text, Cell&& cell) {
  const std::size_t n = columns.size();
  for (uint64_t row = begin; row < end; ++row) {
    for (std::size_t i = 0; i < n; ++i) {
      if (i) out.push_back(',');
      const Column& c = columns[i];
      if (c.validity && (*c.validity)[row] == 0) {
        out.append(null_text);
        continue;
      }
      if (!cell(out, c, row)) return outside_calendar_error(c, i < names.size() ? names[i] : std::string("?"), row);
    }
    out.push_back('\n');
  }
  return ok_status();
}

}  // namespace sorvan
