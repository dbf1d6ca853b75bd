// Text functions on Utf8 columns: length in characters, full Unicode lower
// and upper case, trimming of Unicode white space, substring test and
// replacement. The column's blocks are read in place, a piece of rows at a
// time: ASCII pieces take fast paths, lower case maps other characters one
// by one (ICU's case mapper only for capital sigma, whose form depends on
// its neighbours), upper case and trimming of other text go through ICU.
//
// A row whose bytes are not valid UTF-8 counts as the empty text. NULL rows
// stay NULL (text results hold the empty text in their slot).
#pragma once

#include <string>
#include <string_view>

#include "engine/base/result.h"
#include "engine/frame/frame.h"

namespace sorvan {

// Full Unicode case mapping of valid UTF-8 text, language-independent
// (final sigma, sharp s -> SS, title-case letters).
std::string utf8_lower(std::string_view text);
std::string utf8_upper(std::string_view text);

// Each function reads the named Utf8 column of every block (a frame without
// blocks gives an empty result). Errors: "Column '{}' not found in block",
// "Column '{}' is {}, expected Utf8", "Column '{}' has no offsets (corrupted
// Utf8)", "text result reaches 4 GiB".
Result<Column> str_len(const Frame& frame, std::string_view column);        // Int64
Result<Column> str_lower(const Frame& frame, std::string_view column);      // Utf8
Result<Column> str_upper(const Frame& frame, std::string_view column);      // Utf8
Result<Column> str_trim(const Frame& frame, std::string_view column);       // Utf8
// `pattern`, `from` and `to` are valid UTF-8 (the C layer checks them).
// Boolean: 1 when `pattern` occurs byte for byte (the empty pattern always).
Result<Column> str_contains(const Frame& frame, std::string_view column, std::string_view pattern);
// Every non-overlapping `from`, left to right, replaced by `to`; an empty
// `from` puts `to` before every character and once at the end.
Result<Column> str_replace(const Frame& frame, std::string_view column, std::string_view from, std::string_view to);

}  // namespace sorvan
