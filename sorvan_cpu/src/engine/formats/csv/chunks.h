// Cutting CSV text into chunks of whole records, and the line numbers that
// error texts name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace sorvan::csv {

// Told how far a reader of the text has come: the position of the next
// record start, called in order at the first record start at least
// kProgressBytes past the last call. The CSV block source maps a file's
// pages around these positions.
using ReadProgress = std::function<void(std::size_t)>;
inline constexpr std::size_t kProgressBytes = std::size_t{1} << 22;

// The position just after the first line end at or after `pos` ('\n', "\r\n"
// or a '\r' alone; a cut never falls between '\r' and '\n'), or the text's
// size. Quotes are not looked at.
std::size_t cut_after_line_end(std::string_view text, std::size_t pos);

// The position just after the record that holds byte `target`, reading whole
// records from `start` (a record start) with the field splitter, so that a cut
// never falls inside a quoted field. The text's size when the records run to
// its end. `progress`, when given, hears text positions.
std::size_t cut_after_record(std::string_view text, std::size_t start, std::size_t target, uint8_t delimiter,
                             int quote, const ReadProgress* progress = nullptr);

// The 1-based line of byte `pos`: line ends before it counted as above.
uint64_t line_number(std::string_view text, std::size_t pos);

}  // namespace sorvan::csv
