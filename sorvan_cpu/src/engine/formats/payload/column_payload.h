// The column payload record: the three buffers of one Column (data, optional
// text offsets, optional validity) as one self-delimiting byte record. The
// version store keeps one record per column in every version file, and the
// encrypted frame files ("SRVNENC1") store or seal one record per column.
//
// Layout, little-endian, no gaps:
//   u64 data_len, data bytes,
//   u8 has_offsets (1: u32 offsets_count, offsets_count x u32 follow),
//   u8 has_validity (1: u64 validity_len, validity bytes follow).
// The validity bytes are Column::validity byte for byte (one byte per row,
// 1 = value, 0 = NULL). The record carries neither the type nor the row
// count: the file holding it supplies both. A flag byte other than 1 means
// "absent"; bytes after the last field are ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/base/buffer.h"
#include "engine/base/result.h"
#include "engine/frame/vastablock.h"

namespace sorvan {

// Which texts a failed decode carries.
enum class PayloadErrorTexts : uint8_t {
  // Every truncation is "SRVNVER1: unexpected EOF" (the version store).
  Record,
  // A truncation names the field it ran into: "Unexpected EOF (u64)",
  // "Unexpected EOF (u32)", "Unexpected EOF (u8)", "Unexpected EOF (bytes)"
  // (the encrypted frame files).
  Fields,
};

// Byte length of the record of `column`.
std::size_t column_payload_size(const Column& column);

// Appends the record of `column` to `out`. Never fails.
void append_column_payload(ByteBuffer& out, const Column& column);

// The record of `column` in a new buffer. Never fails.
ByteBuffer encode_column_payload(const Column& column);

// Appends the record of one column made of `pieces` taken in order (the
// blocks of a frame), without building that column first: each piece gives
// its first `len` rows; text offsets are rebased into one list (total text
// up to 4 GiB); NULL marks are kept, a piece without them counting as all
// valid. Room for `extra_capacity` more bytes is reserved along with the
// record. Fails, appending nothing, when a piece breaks its own shape or is
// not of `type`.
Status append_gathered_payload(ByteBuffer& out, ColumnType type, std::span<const Column* const> pieces,
                               std::size_t extra_capacity = 0);

// Parses one record from `bytes` into a new column of type `type` and `rows`
// rows. Every length read from the record is checked against the bytes
// present before anything is reserved. The buffers must then fit the type and
// the row count (see check_payload_column) or no column is returned. Errors
// are ErrorKind::Corrupt.
Result<Column> decode_column_payload(ColumnType type, uint64_t rows, std::span<const uint8_t> bytes,
                                     PayloadErrorTexts texts = PayloadErrorTexts::Record);

// Record bytes that arrive in order from somewhere other than memory (through
// a cipher): read(dst, n) fills dst with the next n bytes (the caller has
// checked n <= left()).
class PayloadByteSource {
 public:
  virtual ~PayloadByteSource() = default;
  virtual std::size_t left() const = 0;
  virtual Status read(uint8_t* dst, std::size_t n) = 0;
};

// decode_column_payload over a byte source: each buffer is read straight
// into the new column. Bytes after the record stay unread in the source.
Result<Column> decode_column_payload_from(ColumnType type, uint64_t rows, PayloadByteSource& source,
                                          PayloadErrorTexts texts = PayloadErrorTexts::Record);

// The shape a decoded column must have before anything reads it:
// fixed-width types hold exactly rows x 8 data bytes (Boolean: rows bytes)
// and no offsets; Utf8/Json hold rows + 1 non-decreasing offsets whose last
// lies inside the data (no offsets only for zero rows); validity, when
// present, holds one byte per row. The error text names the fault (without
// the record's prefix).
Status check_payload_column(const Column& column);

}  // namespace sorvan
