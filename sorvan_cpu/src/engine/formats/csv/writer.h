// The CSV writer: a header line, then every row of every block, comma
// separated, through a 64 KiB buffer. Every column type is written so that the
// CSV reader reads it back to the same value.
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

// Appends the text of one cell (quoted when it needs to be).
void append_csv_cell(std::string& out, const Column& c, uint64_t row);
// Appends a text as a CSV field, quoted when it holds a comma, a quote or a
// line-end byte; invalid UTF-8 is replaced by U+FFFD.
void append_csv_text(std::string& out, std::string_view text, bool always_quote);

}  // namespace sorvan
