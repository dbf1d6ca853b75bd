// Records from a CSV body, read with the CSV reader's field rules (comma,
// double quote, RFC 4180 quoting, "\n", "\r\n" or "\r" line ends, empty lines
// skipped). The first record is the header: its fields, as written, name the
// columns; a name given twice keeps the later field's values, at the place of
// its first appearance. Fields beyond the header are dropped; missing ones are
// NULL. An unquoted empty field is NULL. A column whose every non-empty field
// reads as a 64-bit float (the CSV reader's Float64 grammar) is Float64,
// otherwise Utf8 holding the fields as written.
#pragma once

#include <string_view>

#include "engine/base/result.h"
#include "engine/frame/frame.h"

namespace sorvan::rest {

// The body must be valid UTF-8 (the caller repairs it first). A frame of
// one block; a body without a record after the header gives a frame of 0
// rows. Errors: a quoted field still open at the end of the body, a column
// above the 32-bit text offsets.
Result<Frame> read_csv_body(std::string_view body);

}  // namespace sorvan::rest
