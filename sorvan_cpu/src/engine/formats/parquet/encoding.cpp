/*
 * Decodes Parquet encodings from a byte span: the RLE/bit-packed hybrid used for levels and
 * dictionary indices, delta binary packed integers, plain, delta-length and delta byte arrays, and
 * byte stream split, plus a writer for a single RLE run. Each decoder takes its Bytes view by
 * value and advances only its own copy. The integer decoders return how many bytes they used,
 * which lets the delta byte array decoders continue past them. Bit-packed reads use 8-byte loads,
 * so when fewer than 8 bytes follow the packed data they read from a thread-local zero-padded
 * copy. Byte array results are an offsets table of count+1 entries into one data buffer.
 */
#include "engine/formats/parquet/encoding.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace sorvan::parquet {

namespace {

// Reads an unsigned LEB128 varint, low 7 bits first: for example, 0x96 0x01 gives 0x16 + (1 << 7)
// = 150. It fails at the end of input, or when no byte ends the number within 10 bytes.
bool read_uvarint(Bytes& in, uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (in.n == 0) return false;
    uint8_t b = *in.p++;
    --in.n;
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

// Reads `width` bits at bit position `bit` of a buffer that has at least 8
// readable bytes beyond the last needed one (callers pad).
inline uint64_t extract(const uint8_t* base, uint64_t bit, int width) {
  if (width == 0) return 0;
  const uint8_t* p = base + (bit >> 3);
  unsigned shift = bit & 7;
  uint64_t lo;
  std::memcpy(&lo, p, 8);
  uint64_t v = lo >> shift;
  // The value spills into a ninth byte when it starts late in the first one: shift 3 with width 64
  // needs bits 3 to 66.
  if (shift + width > 64) {
    uint64_t hi = p[8];
    v |= hi << (64 - shift);
  }
  // Width 64 skips the mask because shifting 1 by 64 bits is undefined.
  return width == 64 ? v : (v & ((uint64_t{1} << width) - 1));
}

// This buffer is per thread and only ever grows, so a pointer from `padded` stays valid only until
// that thread's next call.
thread_local std::vector<uint8_t> t_padded;

// Copies n bytes into a zero-padded scratch so `extract` may over-read.
const uint8_t* padded(const uint8_t* p, std::size_t n) {
  if (t_padded.size() < n + 16) t_padded.resize(n + 16);
  if (n) std::memcpy(t_padded.data(), p, n);
  std::memset(t_padded.data() + n, 0, 16);
  return t_padded.data();
}

}  // namespace

// A header with low bit 0 starts an RLE run of header>>1 copies of one value, stored
// little-endian. A header with low bit 1 starts header>>1 groups of 8 bit-packed values. Every
// value must be below max_value. Runs that reach past count are clipped. Returns the bytes
// consumed.
Result<std::size_t> decode_rle_hybrid(Bytes in, int bit_width, std::size_t count, uint32_t* out,
                                      uint64_t max_value) {
  if (bit_width < 0 || bit_width > 32) return make_error(fmt::format("Invalid RLE bit width {}", bit_width));
  const uint8_t* start = in.p;
  std::size_t done = 0;
  // For example, width 1 uses 1 byte per value and width 9 uses 2.
  const std::size_t value_bytes = (bit_width + 7) / 8;
  while (done < count) {
    uint64_t header;
    if (!read_uvarint(in, header)) return make_error("RLE run header truncated");
    if ((header & 1) == 0) {
      uint64_t run = header >> 1;
      if (run == 0) return make_error("RLE run of length 0");
      if (in.n < value_bytes) return make_error("RLE run value truncated");
      uint32_t v = 0;
      for (std::size_t b = 0; b < value_bytes; ++b) v |= static_cast<uint32_t>(in.p[b]) << (8 * b);
      in.p += value_bytes;
      in.n -= value_bytes;
      if (v >= max_value) return make_error(fmt::format("Value {} out of range (limit {})", v, max_value));
      std::size_t take = static_cast<std::size_t>(std::min<uint64_t>(run, count - done));
      std::fill(out + done, out + done + take, v);
      done += take;
    } else {
      uint64_t groups = header >> 1;
      if (groups == 0) return make_error("Bit-packed run of length 0");
      // Width 0 packs every value into no bytes at all.
      if (bit_width > 0 && groups > in.n) return make_error("Bit-packed run truncated");
      uint64_t bytes = groups * bit_width;
      uint64_t values = groups * 8;
      std::size_t avail = in.n;
      // The last run of a page may be cut short: only whole values count.
      std::size_t have_bytes = static_cast<std::size_t>(std::min<uint64_t>(bytes, avail));
      uint64_t take = std::min<uint64_t>(values, count - done);
      // Only the values actually taken must be present; for example, 3 values at width 5 need 2 of
      // the run's bytes.
      if (bit_width > 0 && take * bit_width > have_bytes * 8ull) return make_error("Bit-packed run truncated");
      // A run with 8 more bytes of input after it is read in place.
      const uint8_t* base = in.n - have_bytes >= 8 ? in.p : padded(in.p, have_bytes);
      // Widths up to 32 bits: a value lies in the 8 bytes from its first.
      const uint64_t mask = (uint64_t{1} << bit_width) - 1;
      uint32_t* o = out + done;
      uint32_t high = 0;
      for (uint64_t i = 0; i < take; ++i) {
        const uint64_t bit = i * static_cast<uint64_t>(bit_width);
        uint64_t word;
        std::memcpy(&word, base + (bit >> 3), 8);
        const auto v = static_cast<uint32_t>((word >> (bit & 7)) & mask);
        o[i] = v;
        high = std::max(high, v);
      }
      // The per-value check runs only when the running maximum shows some value is out of range,
      // which keeps the decode loop free of branches.
      if (high >= max_value)
        for (uint64_t i = 0; i < take; ++i)
          if (o[i] >= max_value) return make_error(fmt::format("Value {} out of range (limit {})", o[i], max_value));
      done += take;
      // The whole run, or whatever input is left of it, is consumed even if fewer values were
      // taken.
      in.p += have_bytes;
      in.n -= have_bytes;
    }
  }
  return static_cast<std::size_t>(in.p - start);
}

// Checks only that the first run is an RLE run covering count values whose first value byte is 1.
// For example, header 0x14 (a run of 10) followed by 0x01 passes for count 8.
bool levels_all_one(Bytes in, std::size_t count) {
  uint64_t header;
  if (!read_uvarint(in, header) || (header & 1) != 0) return false;
  const uint64_t run = header >> 1;
  return run > 0 && run >= count && in.n >= 1 && in.p[0] == 1;
}

// The header holds the block size, the miniblocks per block, the total count and the zigzag first
// value. Each block then holds a zigzag minimum delta, one width byte per miniblock, and the
// packed miniblocks. Each value is the previous value plus min_delta plus the packed delta, using
// wrapping unsigned arithmetic.
Result<std::size_t> decode_delta_binary(Bytes in, std::size_t count, int64_t* out) {
  const uint8_t* start = in.p;
  uint64_t block_size, minis, total, first_zz;
  if (!read_uvarint(in, block_size) || !read_uvarint(in, minis) || !read_uvarint(in, total) ||
      !read_uvarint(in, first_zz))
    return make_error("Delta header truncated");
  if (block_size == 0 || block_size % 128 != 0 || block_size > (1u << 20)) return make_error("Invalid delta block size");
  if (minis == 0 || block_size % minis != 0 || (block_size / minis) % 32 != 0) return make_error("Invalid delta miniblock count");
  if (total != count) return make_error(fmt::format("Delta stream holds {} values, {} expected", total, count));
  const uint64_t per_mini = block_size / minis;
  // Zigzag decode: 4 becomes 2, and 3 becomes 1 XOR all-ones, which is -2.
  uint64_t value = (first_zz >> 1) ^ (~(first_zz & 1) + 1);
  std::size_t done = 0;
  if (total == 0) return static_cast<std::size_t>(in.p - start);
  if (count > 0) out[done++] = static_cast<int64_t>(value);
  uint64_t remaining = total - 1;  // values still in the stream
  while (remaining > 0) {
    uint64_t min_zz;
    if (!read_uvarint(in, min_zz)) return make_error("Delta block truncated");
    uint64_t min_delta = (min_zz >> 1) ^ (~(min_zz & 1) + 1);
    if (in.n < minis) return make_error("Delta block truncated");
    const uint8_t* widths = in.p;
    in.p += minis;
    in.n -= minis;
    // Width bytes of miniblocks after the last value have already been skipped with the width
    // array.
    for (uint64_t m = 0; m < minis && remaining > 0; ++m) {
      int w = widths[m];
      if (w > 64) return make_error(fmt::format("Invalid delta bit width {}", w));
      // per_mini is a multiple of 32, so a full miniblock is always a whole number of bytes.
      uint64_t bytes = per_mini * w / 8;
      uint64_t n_here = std::min<uint64_t>(per_mini, remaining);
      // A final miniblock may be cut short to the bytes its values need.
      uint64_t need = (n_here * w + 7) / 8;
      if (need > in.n) return make_error("Delta miniblock truncated");
      std::size_t have = static_cast<std::size_t>(std::min<uint64_t>(bytes, in.n));
      const uint8_t* base = padded(in.p, have);
      for (uint64_t i = 0; i < n_here; ++i) {
        value += min_delta + extract(base, i * w, w);
        if (done < count) out[done++] = static_cast<int64_t>(value);
      }
      in.p += have;
      in.n -= have;
      remaining -= n_here;
    }
  }
  return static_cast<std::size_t>(in.p - start);
}

// Each value is a 4-byte length followed by its bytes. At least 4 bytes per value must be present,
// and what is left bounds the data reservation. The callback returns error text, or nullptr to
// continue.
Status decode_plain_byte_arrays(Bytes in, std::size_t count, ByteArrays& out) {
  out.offsets.resize(count + 1);
  out.offsets[0] = 0;
  out.data.resize(0);
  if (in.n < count * 4) return make_error("Byte array values truncated");
  out.data.reserve(in.n - count * 4);
  uint64_t total = 0;
  std::size_t i = 0;
  return walk_plain_byte_arrays(in, count, [&](const uint8_t* p, uint32_t len) -> const char* {
    out.data.append(p, len);
    total += len;
    if (total > UINT32_MAX) return "Byte array values exceed 4 GiB in one page";
    out.offsets[++i] = static_cast<uint32_t>(total);
    return nullptr;
  });
}

// All lengths come first, delta encoded, followed by the concatenated value bytes, which are
// copied with a single append once every length fits in the page.
Status decode_delta_length(Bytes in, std::size_t count, ByteArrays& out) {
  Buffer<int64_t> lens(count);
  auto used = decode_delta_binary(in, count, lens.data());
  if (!used.ok()) return used.take_error();
  in.p += *used;
  in.n -= *used;
  out.offsets.resize(count + 1);
  out.offsets[0] = 0;
  uint64_t total = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (lens[i] < 0) return make_error("Negative byte array length");
    total += static_cast<uint64_t>(lens[i]);
    if (total > in.n) return make_error("Byte array values exceed the page");
    out.offsets[i + 1] = static_cast<uint32_t>(total);
  }
  out.data.resize(0);
  out.data.append(in.p, total);
  return ok_status();
}

// Each value is the first prefix[i] bytes of the previous value followed by its own suffix: for
// example, "apple" with prefix 3 and suffix "ly" gives "apply".
Status decode_delta_byte_array(Bytes in, std::size_t count, ByteArrays& out) {
  Buffer<int64_t> prefix(count);
  auto used = decode_delta_binary(in, count, prefix.data());
  if (!used.ok()) return used.take_error();
  in.p += *used;
  in.n -= *used;
  ByteArrays suffix;
  SV_TRY(decode_delta_length(in, count, suffix));
  out.offsets.resize(count + 1);
  out.offsets[0] = 0;
  out.data.resize(0);
  uint64_t prev_start = 0, prev_len = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // prev_len starts at 0, so the first value's prefix must be 0.
    if (prefix[i] < 0 || static_cast<uint64_t>(prefix[i]) > prev_len) return make_error("Invalid byte array prefix length");
    uint64_t plen = static_cast<uint64_t>(prefix[i]);
    uint64_t slen = suffix.offsets[i + 1] - suffix.offsets[i];
    uint64_t start = out.data.size();
    if (start + plen + slen > UINT32_MAX) return make_error("Byte array values exceed 4 GiB in one page");
    out.data.resize(start + plen + slen);
    // The copy works from offsets rather than pointers, because the resize above may move the
    // buffer.
    if (plen) std::memmove(out.data.data() + start, out.data.data() + prev_start, plen);
    if (slen) std::memcpy(out.data.data() + start + plen, suffix.data.data() + suffix.offsets[i], slen);
    out.offsets[i + 1] = static_cast<uint32_t>(out.data.size());
    prev_start = start;
    prev_len = plen + slen;
  }
  return ok_status();
}

// Stream k holds byte k of every value. For example, with width 4 and count 2, the input a0 b0 a1
// b1 a2 b2 a3 b3 becomes a0 a1 a2 a3 b0 b1 b2 b3.
Status decode_byte_stream_split(Bytes in, std::size_t count, std::size_t width, uint8_t* out) {
  if (width == 0) return ok_status();
  // Dividing rather than multiplying keeps count * width from overflowing.
  if (count > in.n / width) return make_error("Byte stream split values truncated");
  for (std::size_t k = 0; k < width; ++k) {
    const uint8_t* s = in.p + k * count;
    for (std::size_t i = 0; i < count; ++i) out[i * width + k] = s[i];
  }
  return ok_status();
}

// Writes the header count<<1 as a varint (low bit 0 marks an RLE run), then the value
// little-endian in ceil(width/8) bytes, as decode_rle_hybrid reads it. For example, count 10,
// width 1 and value 1 give 0x14 0x01.
void encode_rle_run(ByteBuffer& out, uint32_t value, uint64_t count, int bit_width) {
  uint64_t h = count << 1;
  while (h >= 0x80) { out.push_back(static_cast<uint8_t>((h & 0x7f) | 0x80)); h >>= 7; }
  out.push_back(static_cast<uint8_t>(h));
  for (int b = 0; b < (bit_width + 7) / 8; ++b) out.push_back(static_cast<uint8_t>(value >> (8 * b)));
}

}  // namespace sorvan::parquet
