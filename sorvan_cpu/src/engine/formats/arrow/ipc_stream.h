// Frames to and from the Arrow IPC streaming format, held in memory.
//
// Column types travel as: Int64 -> Int64, Float64 -> Float64 (a NaN stays a
// value), Boolean -> Bool, Utf8 and Json -> Utf8, Date -> Date32 (days),
// Timestamp -> Timestamp(microsecond, no time zone), Decimal(s) -> Float64
// holding unscaled / 10^s. Every field is nullable and a column's validity
// becomes the field's validity bitmap with its exact null count, so NULLs
// survive for every type.
//
// Decoding maps Bool, Int64, Float64, Utf8, Date32 and Timestamp(microsecond,
// any time zone) back to those types; every other Arrow type (other integer
// widths, Float32, Date64, other timestamp units, large or view strings,
// binary, decimal, nested and dictionary-encoded fields, ...) becomes a Utf8
// column of empty strings under the field's name. Dictionary batches are
// skipped; compressed batches and big-endian streams are refused. Each
// non-empty record batch becomes one block; batches of zero rows are skipped,
// and a stream none of whose batches holds a row (a schema alone included)
// gives one empty block with the schema's columns.
//
// Error texts: "IPC writer init: {}", "RecordBatch build: {}", "IPC write: {}",
// "IPC finish: {}" when encoding; "IPC reader: {}" (the stream's start or its
// schema), "IPC read batch: {}" (a later message), "append_block: {}" (a batch
// whose fields differ from the first one's) when decoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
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

// Decodes a stream; every offset and length checked; max_bytes caps what one announced
// message body may make us allocate (0 = the memory profile's budget).
Result<Frame> ipc_bytes_to_frame(std::span<const uint8_t> bytes, std::size_t max_bytes = 0);

// The cap ipc_bytes_to_frame applies for max_bytes 0: the memory profile's
// budget (no cap when the profile has none).
std::size_t ipc_default_max_bytes();

}  // namespace sorvan
