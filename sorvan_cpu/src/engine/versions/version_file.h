// Version files: one frame as one file.
//
// Layout written ("SRVNVER2"), little-endian, no gaps:
//   "SRVNVER2", u32 column count C, u64 row count,
//   C headers: u32 name length, name (UTF-8), u8 type,
//   u32 head check: CRC-32C of every byte before it,
//   C payloads in header order: u64 record length L, one column payload
//   record (formats/payload/column_payload.h) of L bytes, u32 CRC-32C of
//   (u32 head check, u32 column index, the u64 L and the record),
//   and nothing after the last payload.
// Type byte: Int64 0, Float64 1, Boolean 2, Utf8 3, Date 4, Timestamp 5,
// Json 6, Decimal 0x80 | scale.
//
// Every record's checksum is bound to the head and to its column's place, so
// a damaged byte, a renamed or retyped column, a changed row count and
// records swapped between columns or taken from another file all fail
// ("SRVNVER2: header checksum mismatch", "SRVNVER2: column '{}' checksum
// mismatch"); the checksums are verified before any value is decoded.
//
// Files of the first form ("SRVNVER1": the same head without its check,
// payloads without checksums) read as they always have: a type byte with the
// high bit set is Decimal with scale = byte & 0x7F, 7 to 127 are Int64, and
// bytes after the last payload are ignored. The second form refuses type
// bytes 7 to 127 and trailing bytes.
//
// A frame of several blocks is stored as one block: its columns merged in
// block order, NULLs included.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/base/buffer.h"
#include "engine/base/result.h"
#include "engine/formats/payload/column_payload.h"
#include "engine/frame/frame.h"

namespace sorvan {

struct EncodedVersion {
  // The file's bytes in order: the header, then per column its record length
  // and record. Column buffers are referred to, not copied (only rebased
  // text offsets and filled NULL marks are made anew), so the file goes to
  // the kernel straight from the frame: it must not outlive the frame.
  ByteSegments file;
  uint64_t rows = 0;
  uint32_t columns = 0;
  uint64_t bytes = 0;  // the file's size
};

// Encodes the frame (only read) as "SRVNVER2". A frame without blocks gives
// no columns and no rows. Errors: a column whose buffers do not hold its rows (Internal).
Result<EncodedVersion> encode_version_file(const Frame& frame);

// The file in one buffer (for callers that want one buffer).
ByteBuffer join_pieces(const EncodedVersion& v);

// Decodes a whole file of either form into a new frame of one block (no block
// when the file has no columns). Every length is checked against the bytes
// present before anything is reserved. Errors (ErrorKind::Corrupt):
// "SRVNVER1: unexpected EOF" (a cut in either form), "Not a SRVNVER1 or
// SRVNVER2 file (magic mismatch)", the checksum faults above, the UTF-8 fault
// of a column name, a payload record's fault; a block that does not form a
// frame gives the frame's error.
Result<Frame> decode_version_file(std::span<const uint8_t> bytes);

}  // namespace sorvan
