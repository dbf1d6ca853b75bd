// Frames to and from the Arrow IPC streaming format, held in memory.
//
// Column types travel as: Int64 -> Int64, Float64 -> Float64 (a NaN stays a
// value), Boolean -> Bool, Utf8 and Json -> Utf8, Date -> Date32 (days),
// Timestamp -> Timestamp(microsecond, no time zone), Decimal(s) -> Float64
// holding unscaled / 10^s. Every field is nullable and a column's validity
// becomes the field's validity bitmap with its exact null count, so NULLs
// survive for every type.
//
// Decoding reads every Arrow type a column type holds without loss, with
// its NULLs:
//   Bool -> Boolean; Int8, Int16, Int32, Int64, UInt8, UInt16, UInt32 ->
//   Int64; UInt64 -> Int64 (a value above 2^63 - 1 fails the decode);
//   Float16, Float32, Float64 -> Float64; Date32 -> Date; Date64 -> Date (a
//   value that is not a whole day, or is outside the calendar's years,
//   fails); Timestamp in seconds,
//   milliseconds, microseconds or nanoseconds, any time zone -> Timestamp in
//   microseconds (nanoseconds rounded toward the past; a value outside the
//   microsecond range fails); Utf8, LargeUtf8 -> Utf8; a dictionary of Utf8
//   or LargeUtf8 values with integer indices -> Utf8, each row its value
//   (a NULL index or a NULL value is a NULL row; replacement and delta
//   dictionaries are followed; an index outside its dictionary fails).
// Any other type (Null, binary, decimal, time, duration, interval, view and
// nested types, dictionaries of other values) fails the decode with one line
// naming the column and its Arrow type. Compressed batches and big-endian
// streams are refused. Each non-empty record batch becomes one block;
// batches of zero rows are skipped, and a stream none of whose batches holds
// a row (a schema alone included) gives one empty block with the schema's
// columns.
//
// Text that is not valid UTF-8 is repaired (each invalid sequence becomes
// U+FFFD) and counted per column: a decode given DecodeNotes adds its counts
// there for the caller to report; one without reports them itself when it
// succeeds, one line per column on stderr.
//
// Decoding is held to one memory budget for the whole stream: before anything
// is allocated for a record batch (or a dictionary), the bytes it will take
// decoded (values, offsets, validity, text) are taken from the budget, and a
// stream that would pass it fails. What the decoder keeps besides column
// buffers is taken too, before it is kept: the schema's fields with their
// names, the frame's schema, and for every block its column records and its
// own copy of the column names (block_record_bytes). What a stream decodes to
// can thus never outgrow the budget, however few bytes announce it, long
// column names included.
//
// Error texts: "IPC writer init: {}", "RecordBatch build: {}", "IPC write: {}",
// "IPC finish: {}" when encoding; "IPC reader: {}" (the stream's start or its
// schema), "IPC read batch: {}" (a later message), "append_block: {}" (a batch
// whose fields differ from the first one's) when decoding.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/buffer.h"
#include "engine/base/result.h"
#include "engine/frame/frame.h"

namespace sorvan {

// One complete Arrow IPC stream (schema message, one record batch per block, end marker).
Result<std::vector<uint8_t>> frame_to_ipc_bytes(const Frame& frame);
// The same bytes in library memory that is never cleared first (a large
// stream is written once, on several threads, instead of zero-filled on one
// and then written).
Result<ByteBuffer> frame_to_ipc_buffer(const Frame& frame);

// The same stream written piece by piece, front to back, without ever being
// held whole (a reply sent as the socket takes it): its length is known once
// the encoder is made, and each next() lays down the following bytes. The
// encoder shares the frame, which must not change while it lives.
class IpcStreamEncoder {
 public:
  // Errors as for frame_to_ipc_bytes (every check happens here).
  static Result<std::unique_ptr<IpcStreamEncoder>> make(std::shared_ptr<const Frame> frame);
  ~IpcStreamEncoder();
  IpcStreamEncoder(const IpcStreamEncoder&) = delete;
  IpcStreamEncoder& operator=(const IpcStreamEncoder&) = delete;

  uint64_t size() const;
  uint64_t written() const;
  // Writes the stream's next out.size() bytes (at most what is left). Cheap
  // and serial: copies and conversions of column buffers, never a wait.
  void next(std::span<uint8_t> out);
  // Bytes the encoder holds besides the frame (repaired copies of columns
  // that could not be encoded as they stand).
  uint64_t held_bytes() const;

  struct Layout;  // the stream laid out (ipc_encoder.cpp)

 private:
  explicit IpcStreamEncoder(std::unique_ptr<Layout> layout);
  std::unique_ptr<Layout> layout_;
};

// What decoding may allocate, shared by every record batch and dictionary of
// a stream (and by several streams, when they share one): each takes its
// decoded size before anything is allocated for it. take() may be called
// from several threads.
class DecodeBudget {
 public:
  virtual ~DecodeBudget() = default;
  // Takes `bytes` more; false, taking nothing, when they do not fit.
  virtual bool take(uint64_t bytes) = 0;
  // The budget's size, for the refusal's message.
  virtual uint64_t limit() const = 0;
};

// A budget of a fixed number of bytes.
class FixedDecodeBudget final : public DecodeBudget {
 public:
  explicit FixedDecodeBudget(uint64_t limit) : limit_(limit) {}
  bool take(uint64_t bytes) override;
  uint64_t limit() const override { return limit_; }
  uint64_t taken() const { return taken_.load(); }

 private:
  const uint64_t limit_;
  std::atomic<uint64_t> taken_{0};
};

// What decoding changed on its way, for the caller to report: per column
// (by its index in the stream), the rows whose text was not valid UTF-8 and
// was repaired. One notes object may gather the decodes of several pieces of
// one stream (each a stream with the same schema), also from several threads
// at once.
class DecodeNotes {
 public:
  void add_repaired(std::size_t column, uint64_t rows);
  // Repaired rows by column index; columns past the end had none.
  std::vector<uint64_t> repaired() const;
  // One line per column with repaired rows, on stderr, the column named by
  // `names` (the decoded frame's column names):
  // "{area} IPC column '{}': {} values were not valid UTF-8 and were repaired (U+FFFD)".
  void report(std::string_view area, const std::vector<std::string>& names) const;

 private:
  mutable std::mutex mu_;
  std::vector<uint64_t> repaired_;
};

// Bytes a decoded block keeps for columns of these names besides their
// buffers: a column record and a copy of the name each. Taken from the
// decode budget for every block made; a frame's blocks hold them as well as
// their columns' buffers.
uint64_t block_record_bytes(const std::vector<std::string>& names);
// The same for one column.
inline uint64_t column_record_bytes(std::string_view name) {
  return sizeof(Column) + sizeof(std::string) + name.size();
}

// Decodes a stream; every offset and length checked. max_bytes is the
// stream's memory budget (0 = the memory profile's budget): one message body
// may not announce more, and all its batches together may not decode to more.
// Repaired text is reported here, as "[SorvaN Core] IPC column ...".
Result<Frame> ipc_bytes_to_frame(std::span<const uint8_t> bytes, std::size_t max_bytes = 0);
// The same against a budget the caller holds (and may share); repaired text
// reported as above.
Result<Frame> ipc_bytes_to_frame(std::span<const uint8_t> bytes, DecodeBudget& budget);
// The same, the repairs added to `notes` and printed by nobody here (the
// caller reports them once for the whole stream).
Result<Frame> ipc_bytes_to_frame(std::span<const uint8_t> bytes, DecodeBudget& budget, DecodeNotes& notes);

// The budget ipc_bytes_to_frame applies for max_bytes 0: the memory profile's
// budget (no cap when the profile has none).
std::size_t ipc_default_max_bytes();

// Whether the stream's schema (its first message, whole in `head`) has a
// dictionary-encoded field, whose batches can only be read after the
// dictionary batches before them. Fails as the decoder would on that schema.
Result<bool> ipc_stream_has_dictionaries(std::span<const uint8_t> head);

}  // namespace sorvan
