// The CSV writer: a header line, then every row of every block, comma
// separated, through a 64 KiB buffer. Every column type is written so that the
// CSV reader reads it back to the same value: a NULL cell is an empty field,
// an empty text is "" (quoted), Float64 is the shortest decimal text that
// reads back to the same value, without exponent; a column name that begins
// or ends with white space is quoted.
#pragma once

#include <cstdint>
#include <string>

#include "engine/frame/vastablock.h"

namespace sorvan {

enum class CsvWriteStep : int { Ok = 1, Create = -3, Header = -4, Rows = -5, Flush = -6 };

struct CsvWriteResult {
  CsvWriteStep step = CsvWriteStep::Ok;
  std::string error;  // the system's description of the failed write
};

// Writes the frame (which must have rows) to `path`, creating or truncating it.
CsvWriteResult write_csv_file(const Frame& frame, const std::string& path);

}  // namespace sorvan
