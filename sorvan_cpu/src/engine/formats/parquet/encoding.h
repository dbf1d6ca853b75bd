// Value encodings of Parquet pages: the RLE / bit-packed hybrid (levels,
// dictionary indices, booleans), the delta encodings and byte-stream split.
// Every decoder checks its input bounds and produces exactly the count asked.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "engine/base/buffer.h"
#include "engine/base/result.h"

namespace sorvan::parquet {

// A cursor over a byte range.
struct Bytes {
  const uint8_t* p = nullptr;
  std::size_t n = 0;
};

// Decodes `count` values of the RLE / bit-packed hybrid with `bit_width`
// (0..32) from `in` into out[0..count). `max_value` bounds every value
// (exclusive); values at or above it fail. Returns the bytes consumed.
Result<std::size_t> decode_rle_hybrid(Bytes in, int bit_width, std::size_t count, uint32_t* out,
                                      uint64_t max_value);

// True when levels of bit width 1 open with one RLE run of 1s of at least
// `count` values: decode_rle_hybrid(in, 1, count, ..., 2) would give all
// ones. The usual levels of a column without NULLs, told without decoding.
bool levels_all_one(Bytes in, std::size_t count);

// DELTA_BINARY_PACKED: decodes exactly `count` values (as 64-bit two's
// complement) into out. Returns the bytes consumed.
Result<std::size_t> decode_delta_binary(Bytes in, std::size_t count, int64_t* out);

// A byte-array value list: views into page or owned bytes.
struct ByteArrays {
  Buffer<uint32_t> offsets;  // count + 1 into data, or unused when views used
  ByteBuffer data;           // owned bytes (delta byte arrays)
};

// DELTA_LENGTH_BYTE_ARRAY: values concatenated into out.data with offsets.
Status decode_delta_length(Bytes in, std::size_t count, ByteArrays& out);
// DELTA_BYTE_ARRAY (front coding).
Status decode_delta_byte_array(Bytes in, std::size_t count, ByteArrays& out);
// PLAIN byte arrays (4-byte length before each value).
Status decode_plain_byte_arrays(Bytes in, std::size_t count, ByteArrays& out);
// Walks `count` PLAIN byte arrays: value(p, len) takes each value in turn
// and gives an error text to stop with, or nullptr to go on. A length or value
// past the end of `in` fails.
template <class Value>
Status walk_plain_byte_arrays(Bytes in, std::size_t count, Value&& value) {
  for (std::size_t i = 0; i < count; ++i) {
    if (in.n < 4) return make_error("Byte array length truncated");
    uint32_t len;
    std::memcpy(&len, in.p, 4);
    in.p += 4;
    in.n -= 4;
    if (len > in.n) return make_error("Byte array value exceeds the page");
    if (const char* error = value(in.p, len)) return make_error(error);
    in.p += len;
    in.n -= len;
  }
  return ok_status();
}
// BYTE_STREAM_SPLIT of `count` values of `width` bytes into out (count*width bytes).
Status decode_byte_stream_split(Bytes in, std::size_t count, std::size_t width, uint8_t* out);

// Writer side: the RLE / bit-packed hybrid of a level run (used for tests and
// for optional columns); appends to out.
void encode_rle_run(ByteBuffer& out, uint32_t value, uint64_t count, int bit_width);

}  // namespace sorvan::parquet
