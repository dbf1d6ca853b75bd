/*
 * Turns the value section of Parquet pages into a Builder's column. decode_dictionary fills a
 * Dictionary from a dictionary page, decode_values appends a page's non-null values densely by
 * their encoding, and spread_nulls then places them over the page's rows using definition levels,
 * so decode_values must append exactly the nn that spread_nulls is later given. For PLAIN text,
 * index_plain_text checks and indexes values in place and pack_plain_text compacts them over their
 * length prefixes. The thread-local buffers t_starts and t_indices are reused across pages, so
 * their contents last only until the same thread decodes the next page.
 */
#include "engine/formats/parquet/page_values.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "engine/base/bit_bytes.h"
#include "engine/base/utf8.h"
#include "engine/io/file_util.h"

namespace sorvan::parquet {

Status decode_dictionary(const Leaf& leaf, const ReadOptions& opt, Bytes in, int32_t n, Dictionary& dict) {
  if (n < 0) return make_error("Negative dictionary size");
  // A boolean dictionary is refused before any bytes are read.
  if (leaf.phys == PhysicalType::Boolean) return make_error("Dictionary of booleans is not valid");
  Builder b;
  b.leaf = &leaf;
  b.opt = &opt;
  b.col = Column(leaf.dtype);
  // Text columns start their offsets with a 0, so value k spans offsets [k, k + 1).
  if (b.is_text()) { b.col.offsets.emplace(); b.col.offsets->push_back(0); }
  std::size_t count = static_cast<std::size_t>(n);
  if (leaf.phys == PhysicalType::ByteArray) {
    SV_TRY(b.append_plain_arrays(in, count));
  } else {
    std::size_t w = plain_width(leaf);
    // Dividing instead of multiplying keeps count * w from overflowing. With w = 8 and 20 bytes,
    // at most 2 entries fit.
    if (w == 0 || count > in.n / w) return make_error("Dictionary page truncated");
    SV_TRY(b.append_fixed(in.p, count));
  }
  SV_TRY(check_text(b, 0));
  dict.longest = 0;
  if (b.is_text()) {
    const uint32_t* o = b.col.offsets->data();
    // With offsets {0, 3, 3, 8} the lengths are 3, 0 and 5, so longest is 5.
    for (std::size_t k = 0; k < count; ++k) dict.longest = std::max(dict.longest, o[k + 1] - o[k]);
    b.col.data.reserve(b.col.data.size() + kShortEntryBytes);
  }
  dict.values = std::move(b.col);
  dict.count = count;
  return ok_status();
}

// Where each PLAIN text value of a page begins, reused from page to page.
thread_local Buffer<uint32_t> t_starts;

// Walks the `nn` PLAIN byte-array values of a text page without copying
// them: starts[i] is where value i's 4-byte length begins, starts[nn] where
// the last value ends, so value i is page bytes [starts[i] + 4,
// starts[i + 1]). The checks, their order and their messages are those of
// decoding the page into a builder: the byte limit, every length against the
// page's end, then UTF-8 (ASCII-only pages pass with one scan), then the
// 4 GiB bound of a row group's text. `bytes` is the values' total size.
Status index_plain_text(const Builder& b, Bytes in, std::size_t nn, Buffer<uint32_t>& starts, uint64_t& bytes) {
  const std::string& name = b.leaf->name;
  // Each value needs at least its 4-byte length, so more than in.n / 4 values cannot fit. Dividing
  // also keeps nn * 4 from overflowing.
  if (in.n / 4 < nn) return make_error(fmt::format("Column '{}': Byte array values truncated", name));
  // The page size minus the prefixes bounds the values' total before any scan.
  SV_TRY(b.check_bytes(in.n - nn * 4));
  starts.resize(nn + 1);
  uint32_t* st = starts.data();
  const uint8_t* const p = in.p;
  const std::size_t end = in.n;
  std::size_t at = 0;
  uint64_t high = 0;
  for (std::size_t i = 0; i < nn; ++i) {
    // starts[i] is set before value i is checked, so on failure the buffer is only partly filled.
    st[i] = static_cast<uint32_t>(at);
    if (end - at < 4) return make_error(fmt::format("Column '{}': Byte array length truncated", name));
    const uint32_t len = load_le32(p + at);
    at += 4;
    if (len > end - at) return make_error(fmt::format("Column '{}': Byte array value exceeds the page", name));
    const uint8_t* v = p + at;
    std::size_t k = 0;
    for (; k + 8 <= len; k += 8) {
      uint64_t w;
      std::memcpy(&w, v + k, 8);
      // OR-ing every byte into one word records whether any byte had its high bit set.
      high |= w;
    }
    for (; k < len; ++k) high |= v[k];
    at += len;
  }
  st[nn] = static_cast<uint32_t>(at);
  bytes = at - 4 * uint64_t{nn};
  // Only a byte of 0x80 or above can break UTF-8, so an all-ASCII page skips validation. Otherwise
  // every value is checked and the first bad one is reported.
  if (high & 0x8080808080808080ull) {
    for (std::size_t i = 0; i < nn; ++i) {
      std::string bad = utf8_error(
          std::string_view(reinterpret_cast<const char*>(p) + st[i] + 4, st[i + 1] - st[i] - 4));
      if (!bad.empty()) return make_error(fmt::format("Column '{}': value is not UTF-8 text ({})", name, bad));
    }
  }
  // Compares against what the builder has already flushed plus this page, so a row group's text
  // offsets stay within 32 bits.
  if (b.flushed + bytes > UINT32_MAX)
    return make_error(fmt::format("Column '{}': text exceeds 4 GiB in one row group", name));
  return ok_status();
}

void pack_plain_text(uint8_t* page, const uint32_t* s, std::size_t nn) {
  uint8_t* to = page;
  for (std::size_t j = 0; j < nn; ++j) {
    const uint32_t len = s[j + 1] - s[j] - 4;
    // Each value moves 4 bytes further down than the one before, so the destination never passes
    // the source. memmove covers the overlap. With s = {0, 7, 13}, bytes [4, 7) go to [0, 3) and
    // [11, 13) go to [3, 5).
    std::memmove(to, page + s[j] + 4, len);
    to += len;
  }
}

// Dictionary indices of a page, reused by the thread from page to page.
thread_local Buffer<uint32_t> t_indices;

// Decodes the `nn` dictionary indices of a page into idx, each checked
// against the dictionary's size.
Status dictionary_indices(Bytes in, std::size_t nn, const Dictionary* dict, Buffer<uint32_t>& idx) {
  if (!dict) return make_error("Dictionary-encoded page without a dictionary page");
  // An empty page returns before the bit-width byte is read, so it may be zero bytes long.
  if (nn == 0) return ok_status();
  if (in.n < 1) return make_error("Dictionary index page truncated");
  int bw = in.p[0];
  if (bw > 32) return make_error(fmt::format("Invalid dictionary index bit width {}", bw));
  idx.resize(nn);
  // dict->count is the exclusive bound, so every index decoded is below the dictionary's size and
  // the lookups in decode_values stay in range.
  auto r = decode_rle_hybrid(Bytes{in.p + 1, in.n - 1}, bw, nn, idx.data(), dict->count);
  if (!r.ok()) return make_error("Dictionary index: " + r.error());
  return ok_status();
}

// Decodes `nn` non-null values of one page and appends them densely.
Status decode_values(Builder& b, Encoding enc, Bytes in, std::size_t nn, const Dictionary* dict) {
  const Leaf& leaf = *b.leaf;
  switch (enc) {
    case Encoding::Plain: {
      if (leaf.phys == PhysicalType::Boolean) {
        // Each input byte holds eight values.
        if (nn > in.n * 8ull) return make_error("Boolean values truncated");
        std::size_t at = b.col.data.size();
        b.col.data.resize(at + nn);
        uint8_t* dst = b.col.data.data() + at;
        // Eight values a byte: whole bytes through the table, then the rest.
        std::size_t i = 0;
        for (; i + 8 <= nn; i += 8) std::memcpy(dst + i, &kBitBytes.v[in.p[i >> 3]], 8);
        // Bits are taken least significant first. Value 10 is bit 2 of byte 1.
        for (; i < nn; ++i) dst[i] = (in.p[i >> 3] >> (i & 7)) & 1;
        return ok_status();
      }
      if (leaf.phys == PhysicalType::ByteArray) return b.append_plain_arrays(in, nn);
      std::size_t w = plain_width(leaf);
      // Dividing instead of multiplying keeps nn * w from overflowing.
      if (nn > in.n / w) return make_error(fmt::format("Page holds fewer than {} values", nn));
      return b.append_fixed(in.p, nn);
    }
    case Encoding::PlainDictionary: case Encoding::RleDictionary: {
      // An empty page with a dictionary is done. An empty page without one still fails in
      // dictionary_indices.
      if (nn == 0 && dict) return ok_status();
      Buffer<uint32_t>& idx = t_indices;
      SV_TRY(dictionary_indices(in, nn, dict, idx));
      const Column& dv = dict->values;
      if (b.is_text()) {
        const uint32_t* o = dv.offsets->data();
        uint64_t bytes = 0;
        // Summing the lengths first allows one check and one resize before any copy.
        for (std::size_t i = 0; i < nn; ++i) bytes += o[idx[i] + 1] - o[idx[i]];
        SV_TRY(b.check_bytes(bytes));
        std::size_t at = b.col.data.size();
        b.col.data.resize(at + bytes);
        uint8_t* dst = b.col.data.data() + at;
        const uint8_t* src = dv.data.data();
        std::size_t off_at = b.col.offsets->size();
        b.col.offsets->resize(off_at + nn);
        uint32_t* offs = b.col.offsets->data() + off_at;
        uint32_t pos = static_cast<uint32_t>(at);
        for (std::size_t i = 0; i < nn; ++i) {
          uint32_t s = o[idx[i]], len = o[idx[i] + 1] - s;
          if (len) std::memcpy(dst, src + s, len);
          dst += len;
          pos += len;
          // Offsets are running end positions in the column's data, one per value, following those
          // already appended.
          offs[i] = pos;
        }
        return ok_status();
      }
      std::size_t w = b.width();
      SV_TRY(b.check_bytes(nn * w));
      std::size_t at = b.col.data.size();
      b.col.data.resize(at + nn * w);
      // 8-byte values are copied with memcpy, so neither the dictionary's data nor the column's is
      // read at an alignment the type would need.
      if (w == 8) {
        const int64_t* src = dv.values<int64_t>();
        int64_t* dst = reinterpret_cast<int64_t*>(b.col.data.data() + at);
        for (std::size_t i = 0; i < nn; ++i) std::memcpy(dst + i, src + idx[i], 8);
      } else {
        for (std::size_t i = 0; i < nn; ++i) b.col.data[at + i] = dv.data[idx[i]];
      }
      return ok_status();
    }
    case Encoding::Rle: {
      if (leaf.phys != PhysicalType::Boolean) return make_error("RLE value encoding is only valid for booleans");
      if (in.n < 4) return make_error("RLE boolean page truncated");
      // RLE booleans carry a little-endian 4-byte length before the hybrid data. Only those len
      // bytes are given to the decoder.
      uint32_t len = load_le32(in.p);
      if (len > in.n - 4) return make_error("RLE boolean length exceeds the page");
      Buffer<uint32_t> v(nn);
      // Bit width 1 with bound 2 allows only 0 and 1.
      auto r = decode_rle_hybrid(Bytes{in.p + 4, len}, 1, nn, v.data(), 2);
      if (!r.ok()) return r.take_error();
      std::size_t at = b.col.data.size();
      b.col.data.resize(at + nn);
      for (std::size_t i = 0; i < nn; ++i) b.col.data[at + i] = static_cast<uint8_t>(v[i]);
      return ok_status();
    }
    case Encoding::DeltaBinaryPacked: {
      if (leaf.phys != PhysicalType::Int32 && leaf.phys != PhysicalType::Int64)
        return make_error("DELTA_BINARY_PACKED is only valid for INT32 and INT64");
      Buffer<int64_t> v(nn);
      auto r = decode_delta_binary(in, nn, v.data());
      if (!r.ok()) return r.take_error();
      if (leaf.phys == PhysicalType::Int32) {
        Buffer<int32_t> narrow(nn);
        // Going through uint32 keeps the low 32 bits: a decoded 0x100000005 becomes 5.
        for (std::size_t i = 0; i < nn; ++i) narrow[i] = static_cast<int32_t>(static_cast<uint32_t>(v[i]));
        return b.append_fixed(reinterpret_cast<const uint8_t*>(narrow.data()), nn);
      }
      return b.append_fixed(reinterpret_cast<const uint8_t*>(v.data()), nn);
    }
    case Encoding::DeltaLengthByteArray: case Encoding::DeltaByteArray: {
      // DELTA_BYTE_ARRAY is also accepted for fixed-length arrays. DELTA_LENGTH_BYTE_ARRAY is
      // accepted only for byte arrays.
      if (leaf.phys != PhysicalType::ByteArray &&
          !(enc == Encoding::DeltaByteArray && leaf.phys == PhysicalType::FixedLenByteArray))
        return make_error("Delta byte-array encoding on a non byte-array column");
      ByteArrays a;
      if (enc == Encoding::DeltaLengthByteArray) SV_TRY(decode_delta_length(in, nn, a));
      else SV_TRY(decode_delta_byte_array(in, nn, a));
      return b.append_arrays(a, nn);
    }
    case Encoding::ByteStreamSplit: {
      std::size_t w = plain_width(leaf);
      // Int96 is refused even though it has a fixed width.
      if (w == 0 || leaf.phys == PhysicalType::Int96) return make_error("BYTE_STREAM_SPLIT on an unsupported type");
      if (nn > in.n / w) return make_error("BYTE_STREAM_SPLIT values truncated");
      ByteBuffer tmp(nn * w);
      // Exactly nn * w bytes are passed even when the page holds more. With nn = 3 and w = 4 the
      // streams are 3 bytes apart.
      SV_TRY(decode_byte_stream_split(Bytes{in.p, nn * w}, nn, w, tmp.data()));
      return b.append_fixed(tmp.data(), nn);
    }
    default:
      // Any other encoding is refused as a value encoding, BIT_PACKED included.
      return make_error(fmt::format("Unsupported value encoding {}", static_cast<int>(enc)));
  }
}

// Spreads the `nn` values just appended over the page's `n` rows by their
// definition levels (1 = value present).
void spread_nulls(Builder& b, const uint32_t* defs, std::size_t n, std::size_t nn) {
  const std::size_t r0 = b.rows;
  // On the first page with nulls, every earlier row is marked valid, since those rows held no
  // nulls. Validity holds one byte per row.
  if (!b.has_nulls) {
    if (!b.col.validity) b.col.validity.emplace();
    b.col.validity->assign(r0, 1);
    b.has_nulls = true;
  }
  ByteBuffer& val = *b.col.validity;
  val.resize(r0 + n);
  for (std::size_t i = 0; i < n; ++i) val[r0 + i] = defs[i] ? 1 : 0;
  if (b.is_text()) {
    Buffer<uint32_t>& o = *b.col.offsets;
    // dense copies the nn end offsets decode_values appended, so the forward rewrite below cannot
    // overwrite one it still needs.
    Buffer<uint32_t> dense(o.data() + r0 + 1, nn);
    o.resize(r0 + 1 + n);
    std::size_t j = 0;
    // A null row repeats the previous end and so gets length zero. With o[r0] = 2, dense = {5, 9}
    // and defs {1, 0, 1}, the new offsets are 5, 5, 9.
    for (std::size_t i = 0; i < n; ++i) o[r0 + 1 + i] = defs[i] ? dense[j++] : o[r0 + i];
    return;
  }
  const std::size_t w = b.width();
  b.col.data.resize((r0 + n) * w);
  uint8_t* base = b.col.data.data() + r0 * w;
  // Walking backwards, the value index j never exceeds the row index i, so each move reads a slot
  // not yet overwritten. With defs {0, 1, 1}: value 1 goes to row 2, value 0 goes to row 1, and
  // row 0 is zeroed. b.rows is not advanced here.
  std::size_t j = nn;
  for (std::size_t i = n; i-- > 0;) {
    if (defs[i]) {
      --j;
      if (j != i) std::memmove(base + i * w, base + j * w, w);
    } else {
      std::memset(base + i * w, 0, w);
    }
  }
}

}  // namespace sorvan::parquet
