// What the JSON column functions share: the column they read (its schema
// position, or the common errors), the rows per chunk of their parallel
// work, and through the headers below the column's cells across blocks
// (TextCells) and the chunks their text results are built in (TextChunk).
// The cells are read with the non-allocating scanner
// (engine/base/json_scan.h), whose append_element gives a value's element
// text.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/base/result.h"
#include "engine/compute/text_builder.h"
#include "engine/frame/frame.h"
#include "engine/frame/text_view.h"

namespace sorvan::nested {

// Rows per chunk of parallel work.
inline constexpr uint64_t kChunkRows = 8192;

// The schema position of a JSON column, or the common errors.
Result<std::size_t> json_column_index(const Frame& frame, std::string_view name);

}  // namespace sorvan::nested
