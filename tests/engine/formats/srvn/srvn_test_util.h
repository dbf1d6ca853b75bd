// Byte-level helpers for SRVN tests: a minimal independent reader of the file
// layout and a builder for hand-made (often broken) files.
#pragma once

#include <zstd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "engine/frame/frame.h"
#include "test_util.h"

namespace sorvan::test {

// Appends the low `bytes` bytes of v, least significant first; higher bytes are dropped, so
// put_le(s, 0x1234, 1) appends only 0x34.
inline void put_le(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// Reads `bytes` bytes at `at` as little-endian, walking from the highest address down so each
// shift makes room for the next lower byte; s.at throws when the field runs past the string.
inline uint64_t get_le(const std::string& s, std::size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s.at(at + i));
  return v;
}

// Compresses raw into one zstd frame at level 1; with_size false leaves the content size out of
// the frame header, so a reader cannot learn the decompressed size in advance.
inline std::string zstd(const std::string& raw, bool with_size = true) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 1);
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, with_size ? 1 : 0);
  // ZSTD_compressBound is the worst-case output size, so one call fits, and the string is then cut
  // to the n bytes written.
  std::string out(ZSTD_compressBound(raw.size()), '\0');
  size_t n = ZSTD_compress2(c, out.data(), out.size(), raw.data(), raw.size());
  ZSTD_freeCCtx(c);
  out.resize(n);
  return out;
}
// The content of a stream written by the writer: exactly one frame, its
// size declared.
inline std::string unzstd(const std::string& frame) {
  EXPECT_EQ(ZSTD_findFrameCompressedSize(frame.data(), frame.size()), frame.size()) << "not exactly one frame";
  unsigned long long n = ZSTD_getFrameContentSize(frame.data(), frame.size());
  EXPECT_NE(n, ZSTD_CONTENTSIZE_UNKNOWN) << "content size not declared";
  // An unknown size or a header that fails to parse yields an empty string instead of allocating
  // from the reported count.
  if (n == ZSTD_CONTENTSIZE_UNKNOWN || n == ZSTD_CONTENTSIZE_ERROR) return {};
  std::string out(n, '\0');
  size_t r = ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size());
  // A decompression error also leaves the result empty.
  out.resize(ZSTD_isError(r) ? 0 : r);
  return out;
}

// Copies the vector's in-memory bytes, so numbers come out in host byte order.
template <class T>
std::string raw_of(const std::vector<T>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
}

// One column chunk as parsed; offsets is present only for codes 3 and 6.
struct RawChunk {
  uint16_t position = 0;
  uint8_t code = 0;                     // without the validity flag
  std::optional<std::string> validity;  // decompressed, when flagged
  std::optional<std::string> offsets;  // decompressed
  std::string data;                    // decompressed
};
struct RawGroup {
  uint64_t rows = 0;
  std::vector<RawChunk> chunks;
};
// total is the footer's row count; columns pairs each footer name with its type code.
struct RawFile {
  std::vector<RawGroup> groups;
  uint64_t total = 0;
  std::vector<std::pair<std::string, uint8_t>> columns;
};

// Reads a well-formed file; the footer is taken to start after the last group.
inline RawFile parse_raw(const std::string& s) {
  RawFile f;
  std::size_t p = 0;
  // Groups are read while the next three bytes are RG0; a group header is the tag, 8-byte rows and
  // a 4-byte column count, 15 bytes in all.
  while (s.compare(p, 3, "RG0") == 0) {
    RawGroup g;
    g.rows = get_le(s, p + 3, 8);
    uint32_t cols = static_cast<uint32_t>(get_le(s, p + 11, 4));
    p += 15;
    for (uint32_t c = 0; c < cols; ++c) {
      RawChunk ch;
      ch.position = static_cast<uint16_t>(get_le(s, p, 2));
      ch.code = static_cast<uint8_t>(s.at(p + 2));
      p += 3;
      if (ch.code & 0x40) {  // validity flag (Decimal scales stop at 18)
        // Masking with 0xBF clears only the flag bit 0x40, so 0x41 becomes 0x01 and 0xC2 becomes
        // 0x82.
        ch.code &= 0x3F | 0x80;
        uint64_t l0 = get_le(s, p, 8);
        ch.validity = unzstd(s.substr(p + 8, l0));
        p += 8 + l0;
      }
      // Codes 3 and 6 carry an offsets stream before the data; every chunk ends with a
      // length-prefixed data stream.
      if (ch.code == 3 || ch.code == 6) {
        uint64_t l1 = get_le(s, p, 8);
        ch.offsets = unzstd(s.substr(p + 8, l1));
        p += 8 + l1;
      }
      uint64_t l2 = get_le(s, p, 8);
      ch.data = unzstd(s.substr(p + 8, l2));
      p += 8 + l2;
      g.chunks.push_back(std::move(ch));
    }
    f.groups.push_back(std::move(g));
  }
  // The footer is the magic, an 8-byte row total, a 4-byte entry count, then each entry as a
  // 2-byte name length, the name and one code byte.
  EXPECT_EQ(s.compare(p, 4, "SNR0"), 0) << "footer expected at " << p;
  f.total = get_le(s, p + 4, 8);
  uint32_t n = static_cast<uint32_t>(get_le(s, p + 12, 4));
  p += 16;
  for (uint32_t i = 0; i < n; ++i) {
    uint64_t k = get_le(s, p, 2);
    f.columns.emplace_back(s.substr(p + 2, k), static_cast<uint8_t>(s.at(p + 2 + k)));
    p += 3 + k;
  }
  // The footer must end the file exactly, so trailing bytes fail the test.
  EXPECT_EQ(p, s.size());
  return f;
}

// Builds files byte by byte; streams are given already compressed.
struct FileBuilder {
  std::string bytes;
  // Writes only a group header; the caller adds chunks freely, so the count may disagree with them
  // on purpose.
  void group(uint64_t rows, uint32_t cols) {
    bytes += "RG0";
    put_le(bytes, rows, 8);
    put_le(bytes, cols, 4);
  }
  void chunk(uint16_t pos, uint8_t code, const std::optional<std::string>& offsets, const std::string& data,
             const std::optional<std::string>& validity = std::nullopt) {
    put_le(bytes, pos, 2);
    // A validity stream sets 0x40 on the code byte and is written first, then offsets, then data,
    // each behind an 8-byte length, the order parse_raw reads.
    bytes.push_back(static_cast<char>(validity ? code | 0x40 : code));
    if (validity) {
      put_le(bytes, validity->size(), 8);
      bytes += *validity;
    }
    if (offsets) {
      put_le(bytes, offsets->size(), 8);
      bytes += *offsets;
    }
    put_le(bytes, data.size(), 8);
    bytes += data;
  }
  // Appends the footer at the current end, after whatever groups or stray bytes were built.
  void footer(uint64_t total, const std::vector<std::pair<std::string, uint8_t>>& cols) {
    bytes += "SNR0";
    put_le(bytes, total, 8);
    put_le(bytes, cols.size(), 4);
    for (const auto& [name, code] : cols) {
      put_le(bytes, name.size(), 2);
      bytes += name;
      bytes.push_back(static_cast<char>(code));
    }
  }
};

// A frame with one column of every type (two blocks of 2 and 1 rows); the
// Int64 column has a NULL row whose slot holds 0.
inline Frame every_type_frame() {
  auto block = [](std::vector<int64_t> i, std::vector<double> f, std::vector<uint8_t> b,
                  std::vector<std::string> s, std::vector<int64_t> d, std::vector<int64_t> ts,
                  std::vector<std::string> js, std::vector<int64_t> dec) {
    // The Decimal column of scale 2 is added after the seven columns built here.
    std::vector<Column> cols = plain_type_columns(i, f, b, s, d, ts, js);
    cols.push_back(make_i64_column(dec, ColumnType::decimal(2)));
    return make_block({"i", "f", "b", "s", "d", "ts", "j", "dec"}, std::move(cols));
  };
  Frame f;
  Block b1 = block({1, 0}, {1.5, -2.25}, {1, 0}, {"alpha", "\xC3\xA9t\xC3\xA9"}, {0, 19000},
                        {0, 1700000000123456}, {"{\"a\":1}", "[]"}, {12345, -5});
  // Row 1 of the Int64 column is marked NULL while its stored slot stays 0.
  b1.columns[0].validity.emplace(ByteBuffer{1, 0});
  EXPECT_TRUE(add_block(f, std::move(b1)).ok());
  EXPECT_TRUE(add_block(f, block({-7}, {1e300}, {1}, {""}, {-1}, {-1}, {"null"}, {0})).ok());
  return f;
}

}  // namespace sorvan::test
