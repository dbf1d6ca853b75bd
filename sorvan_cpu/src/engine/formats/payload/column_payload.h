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

// Parses one record from `bytes` into a new column of type `type` and `rows`
// rows. Every length read from the record is checked against the bytes
// present before anything is reserved. The buffers must then fit the type and
// the row count (see check_payload_column) or no column is returned. Errors
// are ErrorKind::Corrupt.
Result<Column> decode_column_payload(ColumnType type, uint64_t rows, std::span<const uint8_t> bytes,
                                     PayloadErrorTexts texts = PayloadErrorTexts::Record);

// The shape a decoded column must have before anything reads it:
// fixed-width types hold exactly rows x 8 data bytes (Boolean: rows bytes)
// and no offsets; Utf8/Json hold rows + 1 non-decreasing offsets whose last
// lies inside the data (no offsets only for zero rows); validity, when
// present, holds one byte per row. The error text names the fault (without
// the record's prefix).
Status check_payload_column(const Column& column);

}  // namespace sorvan
