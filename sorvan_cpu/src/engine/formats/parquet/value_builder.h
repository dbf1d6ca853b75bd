// The values of a Parquet page in engine form: the column a page (or a
// dictionary) is decoded into, with the conversions from the file's physical
// values (widened integers, timestamps in microseconds, decimals, half
// floats, UUID text) and the UTF-8 check of text.
#pragma once

#include <cstddef>
#include <cstdint>

#include <fmt/format.h>

#include "engine/base/result.h"
#include "engine/formats/parquet/encoding.h"
#include "engine/formats/parquet/reader.h"
#include "engine/formats/parquet/schema_map.h"
#include "engine/frame/frame.h"

namespace sorvan::parquet {

// The values of one page (or of a dictionary) in engine form. A chunk is
// decoded page by page into one such column, reused from page to page, whose
// rows then go to the chunk's blocks; `flushed` counts the bytes already
// handed on, so the byte limits hold for the whole chunk.
struct Builder {
  const Leaf* leaf = nullptr;
  const ReadOptions* opt = nullptr;
  Column col;
  uint64_t rows = 0;
  bool has_nulls = false;  // col.validity holds this page's marks
  uint64_t flushed = 0;

  bool is_text() const { return leaf->dtype.is_variable(); }
  std::size_t width() const { return leaf->dtype.is_boolean() ? 1 : 8; }

  Status check_bytes(uint64_t more) const {
    if (flushed + col.data.size() + more > opt->max_column_bytes)
      return make_error(fmt::format("Column '{}': values exceed {} bytes in one row group", leaf->name, opt->max_column_bytes));
    return ok_status();
  }

  void push_offset() {
    col.offsets->push_back(static_cast<uint32_t>(col.data.size()));
  }

  // Appends `count` PLAIN fixed-width values (booleans excluded).
  Status append_fixed(const uint8_t* src, std::size_t count);

  // Appends byte-array values given as offsets into a data buffer.
  Status append_arrays(const ByteArrays& a, std::size_t count);

  // PLAIN byte arrays straight from the page.
  Status append_plain_arrays(Bytes in, std::size_t count);
};

// Text values must be UTF-8. ASCII-only ranges pass with one scan; others
// are checked value by value so no value holds a split character.
Status check_text(const Builder& b, std::size_t off_from);

}  // namespace sorvan::parquet
