// The column payload record: the three buffers of one Column (data, optional
// text offsets, optional validity) as one self-delimiting byte record. The
// version store keeps one record per column in every version file, and the
// encrypted frame files store or seal one record per column; each file
// guards its records with its own checksum or tag.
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
#include <vector>

#include "engine/base/buffer.h"
#include "engine/base/result.h"
#include "engine/frame/frame.h"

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

// Record bytes handed on in order: copied, sealed, or kept by reference.
// write() bytes are gone once it returns; write_stable() bytes stay where
// they are for as long as the column they belong to (a sink may keep a
// reference to them instead of copying).
class PayloadByteSink {
 public:
  virtual ~PayloadByteSink() = default;
  virtual Status write(const uint8_t* src, std::size_t n) = 0;
  virtual Status write_stable(const uint8_t* src, std::size_t n) { return write(src, n); }
};

// A sink handing every byte on to `out` unchanged (stable bytes stay
// stable) while extending a CRC-32C over them, from `crc`.
class CrcPayloadSink final : public PayloadByteSink {
 public:
  CrcPayloadSink(PayloadByteSink& out, uint32_t crc) : out_(out), crc_(crc) {}
  Status write(const uint8_t* src, std::size_t n) override;
  Status write_stable(const uint8_t* src, std::size_t n) override;
  uint32_t crc() const { return crc_; }

 private:
  PayloadByteSink& out_;
  uint32_t crc_;
};

// A sink copying into memory that the caller has sized (the record's size).
class MemoryPayloadSink final : public PayloadByteSink {
 public:
  explicit MemoryPayloadSink(uint8_t* dst) : p_(dst) {}
  Status write(const uint8_t* src, std::size_t n) override;
  uint8_t* position() const { return p_; }

 private:
  uint8_t* p_;
};

// The bytes of a file as segments in order, each either owned or borrowed
// from the column buffers it was encoded from (which must outlive it). Lets
// a writer hand the kernel the columns' own memory instead of a copy.
class ByteSegments {
 public:
  // Keeps a reference to `bytes` (nothing for an empty span).
  void borrow(std::span<const uint8_t> bytes);
  // Takes `bytes` as the next segment (nothing for an empty buffer).
  void own(ByteBuffer bytes);
  // Moves every segment of `other` to the end.
  void append(ByteSegments&& other);

  uint64_t size() const { return size_; }
  const std::vector<std::span<const uint8_t>>& segments() const { return segments_; }
  // All segments in one new buffer.
  ByteBuffer joined() const;

 private:
  std::vector<ByteBuffer> owned_;
  std::vector<std::span<const uint8_t>> segments_;
  uint64_t size_ = 0;
};

// A sink that gathers record bytes into `out`: write_stable() runs of at least
// kBorrowMin bytes are borrowed, everything else is copied into owned
// segments. finish() closes the last owned segment.
class SegmentPayloadSink final : public PayloadByteSink {
 public:
  static constexpr std::size_t kBorrowMin = 64 * 1024;
  explicit SegmentPayloadSink(ByteSegments& out) : out_(out) {}
  Status write(const uint8_t* src, std::size_t n) override;
  Status write_stable(const uint8_t* src, std::size_t n) override;
  void finish();

 private:
  ByteSegments& out_;
  ByteBuffer pending_;
};

// Maps the pages under `bytes` (a file mapping) in one call instead of a
// fault per page; a hint only, for ranges of 1 MiB and more.
void prefault_bytes(std::span<const uint8_t> bytes);

// Writes every segment to `fd` at its current position (writev in batches,
// short writes resumed). A failed write is an ErrorKind::Io error whose text
// is the OS error's (os_error_text: "No space left on device (os error 28)").
Status write_segments(int fd, std::span<const std::span<const uint8_t>> segments);

// Hands the record of `column` (as append_column_payload lays it out) to
// `sink`; the column's buffers go through write_stable().
Status write_column_payload(const Column& column, PayloadByteSink& sink);

// The record of one column made of pieces (see append_gathered_payload),
// checked and sized before any byte is written.
struct GatheredPayload {
  ColumnType type;
  std::vector<const Column*> pieces;
  uint64_t rows = 0;
  uint64_t data_bytes = 0;
  bool validity = false;
  std::size_t size = 0;  // bytes of the record
};

// Checks the pieces and sizes their record; errors as append_gathered_payload.
Result<GatheredPayload> plan_gathered_payload(ColumnType type, std::span<const Column* const> pieces);

// Hands the planned record to `sink`: the pieces' buffers through
// write_stable(), rebased offsets and filled validity through write().
Status write_gathered_payload(const GatheredPayload& plan, PayloadByteSink& sink);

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
