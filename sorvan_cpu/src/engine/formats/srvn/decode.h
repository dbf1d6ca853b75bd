// Decoding SRVN column chunks: whole chunks into columns, whole row groups
// as stored, and the rows of a file as plain value arrays.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/buffer.h"
#include "engine/base/result.h"
#include "engine/formats/srvn/chunks.h"
#include "engine/frame/frame.h"

namespace sorvan {

// Decodes every column chunk of one row group as stored, for copying the
// group elsewhere without building a frame: one Column per footer column,
// typed by its code, with `group.rows` values and the NULL marks of chunks
// that store them. Booleans read as 0/1; texts
// keep their offsets and bytes unchanged (neither the UTF-8 nor the order
// of the offsets is checked: the consumer does what it needs). Stream sizes
// are capped by the group's row count as everywhere else; columns decode in
// parallel and the first failing column's error is returned.
Result<std::vector<Column>> decode_srvn_group(const SrvnFile& file, const GroupRef& group);

// Decodes one column chunk of a group of `rows` rows as a column of `type`,
// as the block source decodes each of its columns (texts repaired, booleans
// 0/1, the chunk's NULL marks): for readers that need only some columns.
Result<Column> decode_srvn_chunk(const ChunkRef& chunk, ColumnType type, uint64_t rows, const std::string& name);
// The same into `out`, reusing its buffers where they are large enough (on
// an error `out` holds no meaningful column).
Status decode_srvn_chunk_into(const ChunkRef& chunk, ColumnType type, uint64_t rows, const std::string& name,
                              Column& out);

// Gives `col` room for the values of a fixed-width chunk of a group of
// `rows` rows, from a quarter of a large block up a whole one (which the
// large-block cache hands, pages mapped, to a decode soon after), once the
// chunk's streams can hold their bytes at all (the values, and the NULL
// marks when it has them); a stream that cannot (or a text type) is left
// alone for the decoder to report. True when room was made.
bool srvn_reserve_reusable(const ChunkRef& chunk, ColumnType type, uint64_t rows, Column& col);

// Decodes rows [0, take) of one footer column of one row group (take is cut
// to the group's rows) as open_srvn_source does: the footer's type, texts
// repaired, booleans as 0/1, the chunk's NULL marks when it has them. Only
// that column's streams are read, so a scan that needs a few columns of a
// wide file decompresses no other chunk. Errors: an unknown type code, a
// column index the footer does not have, or a damaged stream.
Result<Column> decode_srvn_column(const SrvnFile& file, const GroupRef& group, std::size_t column, uint64_t take);

struct ColumnValues {
  ValuesKind kind = ValuesKind::None;
  ByteBuffer data;           // 8 bytes a value, one byte (0/1) a boolean, or the texts' bytes
  Buffer<uint32_t> offsets;  // texts: count + 1 entries
  std::optional<ByteBuffer> validity;  // one byte a row (1 = value); absent = no NULLs
  uint64_t count = 0;

  std::string_view text_at(uint64_t i) const {
    return {reinterpret_cast<const char*>(data.data()) + offsets[i], offsets[i + 1] - offsets[i]};
  }
};

struct SrvnRows {
  std::vector<std::string> names;     // footer names, in footer order
  std::vector<ColumnValues> values;   // by footer position
  uint64_t rows_read = 0;
};

// Decodes up to `limit` rows (UINT64_MAX reads all). Columns are decoded by
// position, in parallel; texts have invalid UTF-8 replaced by U+FFFD and a
// row whose offsets run past the data reads as the empty text.
Result<SrvnRows> read_srvn_rows(const SrvnFile& file, uint64_t limit);

}  // namespace sorvan
