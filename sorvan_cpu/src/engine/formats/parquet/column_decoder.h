// Parquet column decoder: one column chunk of a row group (its dictionary
// and data pages, every supported encoding, definition levels) decoded
// straight into the columns of the frame's blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/base/result.h"
#include "engine/formats/parquet/metadata.h"
#include "engine/formats/parquet/reader.h"
#include "engine/formats/parquet/schema_map.h"
#include "engine/frame/frame.h"

namespace sorvan::parquet {

// The file's bytes before the footer length and magic: all of them (a
// mapped file, bytes in memory), or those of one column chunk read on its
// own, p[0] being the file's byte `at`.
struct FileView {
  const uint8_t* p;
  std::size_t n;                // the file's bytes before the footer
  uint64_t at = 0;              // file offset of p[0]
  uint64_t held = UINT64_MAX;   // bytes p holds from `at`
};

// What a decoding thread keeps of a buffer between chunks (chunk bytes, a
// decompressed page, levels, indices): enough to keep ordinary pages warm,
// little enough that the threads' leftovers do not weigh on a load's peak.
inline constexpr std::size_t kScratchKeep = std::size_t{4} << 20;

// Decodes the chunk of `leaf` in a row group of rg_rows rows into pieces
// cut at block boundaries: the first piece holds min(first_rows, rg_rows)
// rows (what completes the block open before the chunk), the next ones
// block_rows rows each, the last one the rest. Every offset and size is
// checked against the file; errors name the column.
Result<std::vector<Column>> decode_chunk(const FileView& f, const Leaf& leaf, const ColumnChunk& cc, int64_t rg_rows,
                                         uint64_t first_rows, uint64_t block_rows, const ReadOptions& opt);

}  // namespace sorvan::parquet
