/*
 * Decompresses Parquet pages codec by codec into output that must end at exactly the page's
 * declared size, and Snappy-compresses pages for the writer. GZIP, ZSTD and BROTLI streams start
 * with a capacity bounded by the input and double it only while the stream keeps yielding bytes,
 * never beyond the declared size. Once that room is full, each one decodes into a one-byte probe
 * to tell an oversized page from a clean end. LZ4 tries Hadoop framing, then one bare block, then
 * one LZ4 frame. Snappy pages are checked against their header and a maximum expansion before
 * memory is laid out, then decoded by a bounds-checked decoder of this file's own.
 */
#include "engine/formats/parquet/codec.h"

#include <cstring>

#include <brotli/decode.h>
#include <lz4.h>
#include <lz4frame.h>
#include <snappy-c.h>
#include <zlib.h>
#include <zstd.h>

#include <fmt/format.h>

#include "engine/base/byte_order.h"
#include "engine/io/file_util.h"

namespace sorvan::parquet {

namespace {

// First output capacity for a stream codec: the declared size when it is
// small, otherwise a multiple of the input; doubled while the stream yields.
std::size_t first_capacity(std::size_t in, std::size_t expected) {
  // Example: 1,000 input bytes give a guess of 73,000, so a page declaring 10,000 bytes starts at
  // 10,000 and one declaring 1,000,000 starts at 73,000.
  std::size_t guess = in * 8 + 65536;
  return std::min(expected, guess);
}

std::size_t grow(std::size_t cap, std::size_t expected) {
  // Example: a capacity of 73,000 toward 1,000,000 grows to 146,000, then 292,000, and so on; the
  // final step is cut to exactly 1,000,000.
  return std::min(expected, std::max<std::size_t>(cap * 2, 65536));
}

Status size_mismatch(const char* codec, std::size_t got, std::size_t expected) {
  return make_error(fmt::format("{} page decompressed to {} bytes, expected {}", codec, got, expected));
}

Status inflate_gzip(const uint8_t* p, std::size_t n, std::size_t expected, ByteBuffer& out) {
  z_stream z{};
  // A window of 15 plus 32 lets zlib detect either a gzip or a zlib header on its own.
  if (inflateInit2(&z, 15 + 32) != Z_OK) return make_error("GZIP decoder init failed");
  std::size_t cap = first_capacity(n, expected);
  out.resize(cap);
  z.next_in = const_cast<Bytef*>(p);
  std::size_t in_left = n;
  std::size_t produced = 0;
  Status st;
  for (;;) {
    // zlib counts in uInt, so input and output are handed over in slices of at most 1 GiB; the
    // rest follows on later passes.
    uInt in_chunk = static_cast<uInt>(std::min<std::size_t>(in_left, 1u << 30));
    z.avail_in = in_chunk;
    if (produced == cap) {
      if (cap == expected) {
        // Room is full: anything more is an oversize page, a clean end is fine.
        uint8_t probe;
        z.next_out = &probe;
        z.avail_out = 1;
        int rc = inflate(&z, Z_NO_FLUSH);
        // in_left falls by what inflate consumed from this slice, whatever it left unread being
        // offered again next pass.
        in_left -= in_chunk - z.avail_in;
        if (z.avail_out == 0) { st = size_mismatch("GZIP", expected + 1, expected); break; }
        if (rc == Z_STREAM_END) {
          if (in_left > 0 && inflateReset(&z) == Z_OK) continue;  // another gzip member
          break;
        }
        if (rc != Z_OK) { st = make_error(fmt::format("GZIP decompression failed: {}", z.msg ? z.msg : "corrupt data")); break; }
        // Input exhausted with no probe byte written: the page filled its room exactly, and the
        // size check below accepts it.
        if (in_left == 0) break;
        continue;
      }
      cap = grow(cap, expected);
      out.resize(cap);
    }
    z.next_out = out.data() + produced;
    uInt out_chunk = static_cast<uInt>(std::min<std::size_t>(cap - produced, 1u << 30));
    z.avail_out = out_chunk;
    int rc = inflate(&z, Z_NO_FLUSH);
    // Progress is measured from what inflate left unused in each slice, so repeated passes add up
    // to the true output.
    produced += out_chunk - z.avail_out;
    in_left -= in_chunk - z.avail_in;
    if (rc == Z_STREAM_END) {
      if (in_left > 0 && inflateReset(&z) == Z_OK) continue;
      break;
    }
    // Z_BUF_ERROR means no progress was possible; with input left the loop retries, without it the
    // stream ended before its end marker.
    if (rc == Z_BUF_ERROR && in_left == 0) { st = make_error("GZIP stream truncated"); break; }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      st = make_error(fmt::format("GZIP decompression failed: {}", z.msg ? z.msg : "corrupt data"));
      break;
    }
  }
  inflateEnd(&z);
  if (!st.ok()) return st;
  // Also catches a stream that ended cleanly but short of the declared size.
  if (produced != expected) return size_mismatch("GZIP", produced, expected);
  out.resize(produced);
  return ok_status();
}

Status unzstd(const uint8_t* p, std::size_t n, std::size_t expected, ByteBuffer& out) {
  ZSTD_DCtx* d = ZSTD_createDCtx();
  if (!d) return make_error("ZSTD decoder init failed");
  std::size_t cap = first_capacity(n, expected);
  out.resize(cap);
  ZSTD_inBuffer in{p, n, 0};
  std::size_t produced = 0;
  Status st;
  for (;;) {
    if (produced == cap) {
      if (cap == expected) {
        uint8_t probe;
        ZSTD_outBuffer o{&probe, 1, 0};
        // A nonzero rc means the current frame is not finished; more input may still start another
        // frame or a skippable one that yields no bytes.
        std::size_t rc = ZSTD_decompressStream(d, &o, &in);
        if (ZSTD_isError(rc)) st = make_error(fmt::format("ZSTD decompression failed: {}", ZSTD_getErrorName(rc)));
        else if (o.pos) st = size_mismatch("ZSTD", expected + 1, expected);
        else if (rc != 0 && in.pos == in.size) st = make_error("ZSTD stream truncated");
        else if (rc != 0 || in.pos != in.size) continue;
        // Reached on an error, an oversize byte, truncation, or a clean end with all input
        // consumed.
        break;
      }
      cap = grow(cap, expected);
      out.resize(cap);
    }
    ZSTD_outBuffer o{out.data() + produced, cap - produced, 0};
    std::size_t rc = ZSTD_decompressStream(d, &o, &in);
    produced += o.pos;
    if (ZSTD_isError(rc)) { st = make_error(fmt::format("ZSTD decompression failed: {}", ZSTD_getErrorName(rc))); break; }
    // ZSTD_decompressStream returns 0 only when a frame is completely decoded and flushed, so
    // concatenated frames are all decoded before this holds.
    if (rc == 0 && in.pos == in.size) break;  // every frame finished
    // No output, no input left and room still free: the decoder is waiting on a frame that never
    // finishes.
    if (o.pos == 0 && in.pos == in.size && produced < cap) { st = make_error("ZSTD stream truncated"); break; }
  }
  ZSTD_freeDCtx(d);
  if (!st.ok()) return st;
  if (produced != expected) return size_mismatch("ZSTD", produced, expected);
  out.resize(produced);
  return ok_status();
}

Status unbrotli(const uint8_t* p, std::size_t n, std::size_t expected, ByteBuffer& out) {
  BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!s) return make_error("BROTLI decoder init failed");
  std::size_t cap = first_capacity(n, expected);
  out.resize(cap);
  const uint8_t* next_in = p;
  std::size_t avail_in = n;
  std::size_t produced = 0;
  Status st;
  for (;;) {
    if (produced == cap) {
      if (cap == expected) {
        uint8_t probe;
        uint8_t* next_out = &probe;
        std::size_t avail_out = 1;
        // Only success counts as a clean end here; a byte in the probe means more data than
        // declared.
        auto rc = BrotliDecoderDecompressStream(s, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        if (avail_out == 0) st = size_mismatch("BROTLI", expected + 1, expected);
        else if (rc == BROTLI_DECODER_RESULT_ERROR) st = make_error("BROTLI decompression failed: corrupt data");
        else if (rc != BROTLI_DECODER_RESULT_SUCCESS) st = make_error("BROTLI stream truncated");
        break;
      }
      cap = grow(cap, expected);
      out.resize(cap);
    }
    uint8_t* next_out = out.data() + produced;
    std::size_t avail_out = cap - produced;
    auto rc = BrotliDecoderDecompressStream(s, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // Brotli advances next_out itself, so the total is read back as its distance from the start of
    // out.
    produced = static_cast<std::size_t>(next_out - out.data());
    // Any other result asks for more output, so the loop grows the buffer and continues.
    if (rc == BROTLI_DECODER_RESULT_SUCCESS) break;
    if (rc == BROTLI_DECODER_RESULT_ERROR) { st = make_error("BROTLI decompression failed: corrupt data"); break; }
    if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) { st = make_error("BROTLI stream truncated"); break; }
  }
  BrotliDecoderDestroyInstance(s);
  if (!st.ok()) return st;
  if (produced != expected) return size_mismatch("BROTLI", produced, expected);
  out.resize(produced);
  return ok_status();
}

// LZ4 blocks expand at most about 255 times.
constexpr std::size_t kLz4MaxRatio = 256;

bool lz4_block(const uint8_t* p, std::size_t n, uint8_t* dst, std::size_t dst_len) {
  // LZ4_decompress_safe takes int sizes, so lengths beyond INT32_MAX are refused rather than
  // truncated.
  if (n > INT32_MAX || dst_len > INT32_MAX) return false;
  int got = LZ4_decompress_safe(reinterpret_cast<const char*>(p), reinterpret_cast<char*>(dst),
                                static_cast<int>(n), static_cast<int>(dst_len));
  // A negative count means malformed input; a block that decodes short of dst_len is refused as
  // well.
  return got >= 0 && static_cast<std::size_t>(got) == dst_len;
}

// The older LZ4 codec: Hadoop framing (big-endian sizes before each block),
// or, as some writers did, one bare block or one LZ4 frame.
Status unlz4_legacy(const uint8_t* p, std::size_t n, std::size_t expected, ByteBuffer& out) {
  // Sized to the declared size at once; decompress has already bounded it by the input times
  // kLz4MaxRatio.
  out.resize(expected);
  // Hadoop framing.
  {
    std::size_t pos = 0, produced = 0;
    bool ok = true;
    while (pos < n && ok) {
      if (n - pos < 8) { ok = false; break; }
      // Each block is preceded by its decoded size, then its compressed size. Example: 100
      // declared bytes in blocks of 60 and 40 raw bytes, compressed to 30 and 20, take 8+30+8+20 =
      // 66 input bytes.
      uint32_t raw = load_be32(p + pos), comp = load_be32(p + pos + 4);
      pos += 8;
      // Both sizes are checked against what remains, so no block reads past the input or writes
      // past out.
      if (comp > n - pos || raw > expected - produced) { ok = false; break; }
      if (!lz4_block(p + pos, comp, out.data() + produced, raw)) { ok = false; break; }
      pos += comp;
      produced += raw;
    }
    // Anything other than an exact fill falls through; later attempts overwrite out from its
    // start.
    if (ok && produced == expected) return ok_status();
  }
  if (lz4_block(p, n, out.data(), expected)) return ok_status();
  LZ4F_dctx* d = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&d, LZ4F_VERSION))) return make_error("LZ4 decoder init failed");
  std::size_t in_pos = 0, produced = 0;
  bool fine = true;
  while (in_pos < n) {
    std::size_t in_len = n - in_pos, out_len = expected - produced;
    uint8_t probe;
    // Once out is full, output goes to a one-byte probe, and any byte landing there marks an
    // oversized page.
    uint8_t* dst = out_len ? out.data() + produced : &probe;
    if (!out_len) out_len = 1;
    std::size_t rc = LZ4F_decompress(d, dst, &out_len, p + in_pos, &in_len, nullptr);
    if (LZ4F_isError(rc) || (dst == &probe && out_len)) { fine = false; break; }
    in_pos += in_len;
    produced += out_len;
    // LZ4F_decompress returns 0 when the frame is finished.
    if (rc == 0) break;
    // A pass that consumes nothing and produces nothing would loop forever, so it counts as
    // corrupt.
    if (in_len == 0 && out_len == 0) { fine = false; break; }
  }
  LZ4F_freeDecompressionContext(d);
  if (fine && produced == expected) return ok_status();
  return make_error("LZ4 decompression failed: corrupt data");
}

// Copies n bytes from `from` to `to` in whole chunks of `step` bytes (up to
// step - 1 bytes past the n, which the caller has room for). `from` lies at
// least `step` bytes before `to` when they overlap, so each chunk reads bytes
// already written: a copy from close behind repeats its bytes as the format
// means.
template <std::size_t step>
inline void snappy_chunks(uint8_t* to, const uint8_t* from, std::size_t n) {
  // Copies round n up to whole steps. Example: n = 20 with step 16 copies 32 bytes, 12 past the
  // end.
  for (std::size_t i = 0; i < n; i += step) std::memcpy(to + i, from + i, step);
}

// Elements of at most this many bytes are written in whole chunks, which
// may write up to this far past their end while the output has the room.
constexpr std::size_t kSnappySlack = 64;

}  // namespace

bool snappy_decode(const uint8_t* in, std::size_t n, uint8_t* out, std::size_t expected) {
  const uint8_t* ip = in;
  const uint8_t* const iend = in + n;
  // The stream's length: a varint of at most 5 bytes, below 2^32.
  uint64_t declared = 0;
  // Seven bits per byte, low bits first. Example: bytes 0x80 0x01 give 128. A sixth byte would
  // push shift past 28 and is refused.
  for (int shift = 0;; shift += 7) {
    if (ip == iend || shift > 28) return false;
    const uint8_t b = *ip++;
    declared |= uint64_t{b & 0x7fu} << shift;
    if (!(b & 0x80)) break;
  }
  if (declared != expected || declared > UINT32_MAX) return false;
  uint8_t* op = out;
  uint8_t* const oend = out + expected;
  while (ip < iend) {
    const unsigned tag = *ip++;
    std::size_t len;
    // The low two tag bits give the element kind: 0 a literal, 1 a copy with a one-byte offset, 2
    // a two-byte offset, 3 a four-byte offset.
    if ((tag & 3) == 0) {
      // The upper six bits hold the literal length minus one. From 60 on they instead count 1 to 4
      // little-endian bytes that hold it; tag 0xF0 gives 61, so one extra byte.
      len = (tag >> 2) + 1;
      // A short literal with room on both sides: one chunk of 16 bytes.
      if (len <= 16 && static_cast<std::size_t>(iend - ip) >= 16 && static_cast<std::size_t>(oend - op) >= 16) {
        // Copying 16 bytes while advancing only len stays in bounds because both sides have at
        // least 16 bytes left; the spill is overwritten by later elements.
        std::memcpy(op, ip, 16);
        op += len;
        ip += len;
        continue;
      }
      if (len > 60) {
        const std::size_t extra = len - 60;
        if (static_cast<std::size_t>(iend - ip) < extra) return false;
        uint64_t m = 0;
        for (std::size_t b = 0; b < extra; ++b) m |= uint64_t{ip[b]} << (8 * b);
        ip += extra;
        len = static_cast<std::size_t>(m) + 1;
      }
      if (static_cast<std::size_t>(iend - ip) < len || static_cast<std::size_t>(oend - op) < len) return false;
      std::memcpy(op, ip, len);
      op += len;
      ip += len;
      continue;
    }
    std::size_t offset;
    if ((tag & 3) == 1) {
      if (ip == iend) return false;
      // Length 4 to 11 comes from tag bits 2 to 4, and an 11-bit offset from the tag's top 3 bits
      // and the next byte. Example: tag 0x25 gives length 5 and offset 256 plus that byte.
      len = ((tag >> 2) & 7) + 4;
      offset = (std::size_t{tag >> 5} << 8) | *ip++;
    } else if ((tag & 3) == 2) {
      if (iend - ip < 2) return false;
      len = (tag >> 2) + 1;
      offset = load_le16(ip);
      ip += 2;
    } else {
      if (iend - ip < 4) return false;
      len = (tag >> 2) + 1;
      offset = load_le32(ip);
      ip += 4;
    }
    const std::size_t written = static_cast<std::size_t>(op - out), room = static_cast<std::size_t>(oend - op);
    // An offset of zero or one reaching before the output's start, or a copy longer than the room
    // left, is refused.
    if (offset == 0 || offset > written || len > room) return false;
    const uint8_t* from = op - offset;
    if (room >= kSnappySlack) {
      // len is at most 64: whole chunks stay inside the output.
      if (offset >= 16) snappy_chunks<16>(op, from, len);
      else if (offset >= 8) snappy_chunks<8>(op, from, len);
      else for (std::size_t i = 0; i < len; ++i) op[i] = from[i];
    } else {
      for (std::size_t i = 0; i < len; ++i) op[i] = from[i];
    }
    op += len;
  }
  // The elements must fill the declared size exactly; stopping short is refused.
  return op == oend;
}

namespace {

// A Snappy stream cannot expand more than about 22 times.
bool snappy_length_possible(std::size_t n, std::size_t expected) { return expected <= n * 24 + 64; }

// A Snappy page's header against its declared size, before anything is
// allocated for it.
Status check_snappy(const uint8_t* p, std::size_t n, std::size_t expected) {
  std::size_t len = 0;
  // The length is parsed by the Snappy library here, so a bad header is caught before anything is
  // allocated.
  if (snappy_uncompressed_length(reinterpret_cast<const char*>(p), n, &len) != SNAPPY_OK)
    return make_error("SNAPPY decompression failed: corrupt header");
  if (len != expected) return size_mismatch("SNAPPY", len, expected);
  if (!snappy_length_possible(n, len)) return make_error("SNAPPY decompression failed: impossible length");
  return ok_status();
}

// A checked Snappy page into dst[0, expected).
Status unsnappy(const uint8_t* p, std::size_t n, std::size_t expected, uint8_t* dst) {
  // Decoding is done by snappy_decode, which never writes outside dst[0, expected).
  if (!snappy_decode(p, n, dst, expected)) return make_error("SNAPPY decompression failed: corrupt data");
  return ok_status();
}

}  // namespace

const char* codec_name(Codec c) {
  switch (c) {
    case Codec::Uncompressed: return "UNCOMPRESSED";
    case Codec::Snappy: return "SNAPPY";
    case Codec::Gzip: return "GZIP";
    case Codec::Lzo: return "LZO";
    case Codec::Brotli: return "BROTLI";
    case Codec::Lz4: return "LZ4";
    case Codec::Zstd: return "ZSTD";
    case Codec::Lz4Raw: return "LZ4_RAW";
  }
  // Reached for values outside the enumeration.
  return "unknown";
}

bool decompresses_into(Codec codec, std::size_t n, std::size_t expected) {
  if (codec == Codec::Uncompressed) return n == expected;
  return codec == Codec::Snappy && snappy_length_possible(n, expected);
}

Status decompress_into(Codec codec, const uint8_t* p, std::size_t n, std::size_t expected, uint8_t* dst) {
  if (!decompresses_into(codec, n, expected))
    return make_error(ErrorKind::Internal, fmt::format("{} page cannot be decompressed into place", codec_name(codec)));
  if (n == 0 && expected == 0) return ok_status();  // an empty page, as decompress takes it
  if (codec == Codec::Uncompressed) {
    std::memcpy(dst, p, n);
    return ok_status();
  }
  SV_TRY(check_snappy(p, n, expected));
  return unsnappy(p, n, expected, dst);
}

bool peek_decompressed(Codec codec, const uint8_t* p, std::size_t n, std::size_t k, uint8_t* out) {
  if (codec == Codec::Uncompressed) {
    if (k > n) return false;
    std::memcpy(out, p, k);
    return true;
  }
  if (codec != Codec::Snappy) return false;
  // The stream's length (a varint of at most 5 bytes), then its first
  // element: nothing comes before it to copy from, so it is a literal. Its
  // tag holds the length minus one, or from 60 on the count of bytes (1 to
  // 4, little-endian) after the tag that hold it.
  std::size_t at = 0;
  // Skips the length varint: at most 5 bytes, each with its top bit set except the last.
  for (;; ++at) {
    if (at >= n || at >= 5) return false;
    if (!(p[at] & 0x80)) break;
  }
  ++at;
  // The first element must be a literal (tag bits 0); otherwise there is nothing to peek.
  if (at >= n || (p[at] & 3) != 0) return false;
  const unsigned tag = p[at++] >> 2;
  uint64_t len = 0;
  if (tag < 60) {
    len = tag;
  } else {
    // Tag 60 means one extra length byte and tag 63 means four.
    const unsigned extra = tag - 59;
    if (extra > n - at) return false;
    for (unsigned b = 0; b < extra; ++b) len |= uint64_t{p[at + b]} << (8 * b);
    at += extra;
  }
  ++len;
  // The literal must hold at least k bytes and the input must contain them. Example: k = 4 reads a
  // v1 page's level length.
  if (len < k || k > n - at) return false;
  std::memcpy(out, p + at, k);
  return true;
}

Status decompress(Codec codec, const uint8_t* p, std::size_t n, std::size_t expected, ByteBuffer& out) {
  if (n == 0 && expected == 0) {  // an empty page: no codec is asked about zero bytes
    out.resize(0);
    return ok_status();
  }
  switch (codec) {
    case Codec::Uncompressed:
      // An uncompressed page must already be exactly its declared size.
      if (n != expected) return size_mismatch("UNCOMPRESSED", n, expected);
      out.resize(0);
      out.append(p, n);
      return ok_status();
    case Codec::Snappy:
      SV_TRY(check_snappy(p, n, expected));
      out.resize(expected);
      return unsnappy(p, n, expected, out.data());
    case Codec::Gzip: return inflate_gzip(p, n, expected, out);
    case Codec::Zstd: return unzstd(p, n, expected, out);
    case Codec::Brotli: return unbrotli(p, n, expected, out);
    case Codec::Lz4Raw:
      // The bound is checked before any allocation. Example: 100 input bytes may declare at most
      // 25,664 bytes.
      if (expected > n * kLz4MaxRatio + 64) return make_error("LZ4_RAW decompression failed: impossible length");
      out.resize(expected);
      if (!lz4_block(p, n, out.data(), expected)) return make_error("LZ4_RAW decompression failed: corrupt data");
      return ok_status();
    case Codec::Lz4:
      if (expected > n * kLz4MaxRatio + 64) return make_error("LZ4 decompression failed: impossible length");
      return unlz4_legacy(p, n, expected, out);
    default:
      return make_error(fmt::format("Unsupported compression codec {}", static_cast<int>(codec)));
  }
}

void snappy_compress(const uint8_t* p, std::size_t n, std::string& out) {
  std::size_t cap = snappy_max_compressed_length(n);
  std::size_t start = out.size();
  out.resize(start + cap);
  std::size_t len = cap;
  ::snappy_compress(reinterpret_cast<const char*>(p), n, out.data() + start, &len);
  out.resize(start + len);
}

}  // namespace sorvan::parquet
