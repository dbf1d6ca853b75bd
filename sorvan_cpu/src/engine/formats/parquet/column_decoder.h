// Parquet column decoder: one column chunk of a row group (its dictionary
// and data pages, every supported encoding, definition levels) decoded into
// one engine column.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/base/result.h"
#include "engine/formats/parquet/metadata.h"
#include "engine/formats/parquet/reader.h"
#include "engine/formats/parquet/schema_map.h"
#include "engine/frame/vastablock.h"

namespace sorvan::parquet {

// The file's bytes before the footer length and magic.
struct FileView {
  const uint8_t* p;
  std::size_t n;
};

// Decodes the chunk of `leaf` in a row group of rg_rows rows. Every offset
// and size is checked against the file; errors name the column.
Result<Column> decode_chunk(const FileView& f, const Leaf& leaf, const ColumnChunk& cc, int64_t rg_rows,
                            const ReadOptions& opt);

}  // namespace sorvan::parquet
