/*
 * Finds cut points and line numbers in CSV text. The line-end cut ignores quotes. The record cut
 * walks whole records with the field scanner, so it never lands inside a quoted field. The line
 * count treats "\r\n" as one line end.
 */
#include "engine/formats/csv/chunks.h"

#include <algorithm>

#include "engine/formats/csv/scanner.h"

namespace sorvan::csv {

std::size_t cut_after_line_end(std::string_view text, std::size_t pos) {
  const std::size_t n = text.size();
  // A '\r' just before pos may pair with a '\n' at pos: never cut between.
  for (std::size_t i = pos; i < n; ++i) {
    const char c = text[i];
    if (c == '\n') return i + 1;
    if (c == '\r') return i + 1 < n && text[i + 1] == '\n' ? i + 2 : i + 1;
  }
  return n;
}

std::size_t cut_after_record(std::string_view text, std::size_t start, std::size_t target, uint8_t delimiter,
                             int quote, const ReadProgress* progress) {
  FieldScanner scan(text, delimiter, quote);
  std::size_t pos = start;
  std::size_t next_report = progress ? start + kProgressBytes : SIZE_MAX;
  auto ignore = [](std::size_t, const uint8_t*, std::size_t, bool) {};
  // Stops after the first record end past target. With start 0, target 10 and records ending at 8
  // and 20, it returns 20.
  while (pos < text.size() && pos <= target) {
    pos = scan.record(pos, ignore);
    if (pos >= next_report) {
      (*progress)(pos);
      next_report = pos + kProgressBytes;
    }
  }
  return std::min(pos, text.size());
}

uint64_t line_number(std::string_view text, std::size_t pos) {
  pos = std::min(pos, text.size());
  uint64_t line = 1;
  for (std::size_t i = 0; i < pos; ++i) {
    // A '\r' ends a line only when no '\n' follows it, so "\r\n" counts once.
    if (text[i] == '\n') ++line;
    else if (text[i] == '\r' && !(i + 1 < text.size() && text[i + 1] == '\n')) ++line;
  }
  return line;
}

}  // namespace sorvan::csv
