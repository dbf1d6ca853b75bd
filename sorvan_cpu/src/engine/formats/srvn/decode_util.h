// What the files of the SRVN reader share: Zstandard streams checked and
// decompressed under caps, exact reads at an offset of the file, the error
// texts of the streams, and the whole-chunk decoders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/result.h"
#include "engine/formats/srvn/chunks.h"
#include "engine/frame/frame.h"

namespace sorvan::srvn_detail {

// Upper bound of what one stream can hold; an error when it is not exactly
// one Zstandard frame.
Result<uint64_t> stream_bound(const uint8_t* src, uint64_t len, const char* what);
// Decompresses one frame into dst, never writing more than cap bytes; a
// stream that holds more is an error. Returns the decompressed size.
Result<uint64_t> decompress_capped(const uint8_t* src, uint64_t len, uint8_t* dst, uint64_t cap, const char* what);
// Checks, before anything is allocated for it, that a stream can hold
// `expect` bytes at all.
Status check_holds(const uint8_t* src, uint64_t len, uint64_t expect, const char* what);
// Decompresses a stream that must hold exactly `expect` bytes (checked with
// check_holds by the caller).
Status decompress_exact(const uint8_t* src, uint64_t len, uint8_t* dst, uint64_t expect, const char* what);

inline constexpr const char* kDataError = "Error decompressing data (ZSTD)";
inline constexpr const char* kValidityError = "Error decompressing NULL marks (ZSTD)";
inline constexpr const char* kOffsetsError = "Error decompressing offsets (ZSTD)";

inline uint64_t fixed_width(ValuesKind k) { return k == ValuesKind::Boolean ? 1 : 8; }

// Rows a group may claim: its largest stream must still be addressable.
inline constexpr uint64_t kMaxGroupRows = (uint64_t(1) << 60) / 8;

// The footer position of the column named `name`.
std::optional<std::size_t> footer_index(const SrvnFile& f, std::string_view name);

// Reads exactly n bytes at offset `at` of the descriptor.
Status read_exact(int fd, uint8_t* dst, uint64_t n, uint64_t at);

// Decompresses the chunk's NULL marks of all `rows` into dst (0/1 bytes).
Status decode_validity(const ChunkRef& ch, uint64_t rows, uint8_t* dst, const std::string& col);

// Decodes rows [0, take) of one column chunk of a group of `rows` rows into
// a column of `type`: texts repaired as in read_srvn_rows, booleans as 0/1,
// the chunk's NULL marks when it has them.
// Decodes into `col`, whose buffers are reused when they are large enough
// (a caller decoding chunk after chunk keeps its pages warm).
Status decode_chunk_into(const ChunkRef& ch, ColumnType type, uint64_t rows, uint64_t take, const std::string& name,
                         Column& col);
Result<Column> decode_chunk_column(const ChunkRef& ch, ColumnType type, uint64_t rows, uint64_t take,
                                   const std::string& name);

}  // namespace sorvan::srvn_detail
