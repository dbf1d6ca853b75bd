// Version files ("SRVNVER1"): one frame as one file.
//
// Layout, little-endian, no gaps:
//   "SRVNVER1", u32 column count C, u64 row count,
//   C headers: u32 name length, name (UTF-8), u8 type,
//   C payloads in header order: u64 record length, one column payload record
//   (formats/payload/column_payload.h).
// Type byte: Int64 0, Float64 1, Boolean 2, Utf8 3, Date 4, Timestamp 5,
// Json 6, Decimal 0x80 | scale. Read back, a byte with the high bit set is
// Decimal with scale = byte & 0x7F, 7 to 127 are Int64.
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
#include "engine/frame/vastablock.h"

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

// Encodes the frame (only read). A frame without blocks gives no columns and
// no rows. Errors: a column whose buffers do not hold its rows (Internal).
Result<EncodedVersion> encode_version_file(const Frame& frame);

// The file in one buffer (for callers that want one buffer).
ByteBuffer join_pieces(const EncodedVersion& v);

// Decodes a whole file into a new frame of one block (no block when the file
// has no columns). Every length is checked against the bytes present before
// anything is reserved. Errors (ErrorKind::Corrupt): "SRVNVER1: unexpected
// EOF", "Not a SRVNVER1 file (magic mismatch)", the UTF-8 fault of a column
// name, a payload record's fault; a block that does not form a frame gives the
// frame's error.
Result<Frame> decode_version_file(std::span<const uint8_t> bytes);

}  // namespace sorvan
