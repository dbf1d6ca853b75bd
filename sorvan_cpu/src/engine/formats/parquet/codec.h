// Page compression codecs. Decompression never produces more than the page's
// declared size and grows its output only as the stream yields bytes, so a
// lying size costs no memory the input cannot fill.
#pragma once

#include <cstdint>
#include <string>

#include "engine/base/buffer.h"
#include "engine/base/result.h"
#include "engine/formats/parquet/metadata.h"

namespace sorvan::parquet {

// Decompresses `n` bytes into `out`, which must end up exactly `expected` bytes.
Status decompress(Codec codec, const uint8_t* p, std::size_t n, std::size_t expected, ByteBuffer& out);

// Whether a page of `n` bytes in `codec` that declares `expected` bytes can
// be decompressed into memory of exactly that size laid out beforehand: an
// uncompressed page, or a Snappy page whose declared size its bytes could
// hold (so a lying size costs no memory the input cannot fill).
bool decompresses_into(Codec codec, std::size_t n, std::size_t expected);
// Decompresses such a page into dst[0, expected), with decompress's checks.
Status decompress_into(Codec codec, const uint8_t* p, std::size_t n, std::size_t expected, uint8_t* dst);

// The first k decompressed bytes of such a page, when they can be read
// without decompressing it: an uncompressed page's own bytes, or a Snappy
// page's first literal when it holds them. False (out untouched) otherwise,
// also for a damaged stream (decompressing it then names the fault).
bool peek_decompressed(Codec codec, const uint8_t* p, std::size_t n, std::size_t k, uint8_t* out);

// Decodes a Snappy stream of n bytes into out[0, expected): true when it
// declares exactly `expected` bytes and its elements produce exactly those,
// every literal inside the input and every copy inside what is already
// written. Writes nothing outside out[0, expected).
bool snappy_decode(const uint8_t* in, std::size_t n, uint8_t* out, std::size_t expected);

// Compresses with Snappy (the writer's codec).
void snappy_compress(const uint8_t* p, std::size_t n, std::string& out);

const char* codec_name(Codec c);

}  // namespace sorvan::parquet
