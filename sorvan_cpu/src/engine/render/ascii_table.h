// The boxed ASCII table of a frame's first rows.
#pragma once

#include <cstdint>
#include <string>

#include "engine/frame/frame.h"

namespace sorvan {

// Text of one cell in the table: Int64 decimal; Float64 fixed with 4
// decimals ("NaN", "inf", "-inf"); Boolean "true"/"false"; Utf8/Json text
// (invalid UTF-8 replaced by U+FFFD); Date "YYYY-MM-DD"; Timestamp
// "YYYY-MM-DD HH:MM:SS" with ".ffffff" when the microseconds are not zero
// (Date and Timestamp: the plain count outside the calendar's years);
// Decimal exact fixed-point at its scale. A NULL cell is empty; an unreadable cell is "?"
// (short data or offsets) or "ERR" (offsets out of order or past the data).
std::string cell_text(const Column& c, uint64_t row);

// The table of the first min(max_rows, rows) rows: a row-number column "#",
// then one column per schema name; widths in bytes, capped at 50 (longer
// texts are cut to 47 bytes on a character boundary plus "..."); a footer
// with the frame's size. A frame without rows gives the empty-frame text.
std::string frame_to_ascii(const Frame& frame, uint64_t max_rows);

}  // namespace sorvan
