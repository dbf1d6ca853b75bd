// Reading the first bytes of a page before decompressing it: only what the
// stream's first literal (or an uncompressed page) holds, never past the
// input, and nothing from a stream that does not begin as Snappy writes it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/formats/parquet/codec.h"

namespace sorvan::test {
namespace {

using namespace sorvan::parquet;

// A Snappy stream declaring `declared` bytes whose first element is a
// literal of `body`, its length written with `extra` bytes after the tag (0:
// in the tag itself).
std::string peek_literal_stream(const std::string& body, std::size_t declared, int extra) {
  std::string s;
  for (uint64_t v = declared;; v >>= 7) {
    if (v < 0x80) { s.push_back(static_cast<char>(v)); break; }
    s.push_back(static_cast<char>((v & 0x7f) | 0x80));
  }
  const uint32_t m = static_cast<uint32_t>(body.size() - 1);
  if (extra == 0) {
    s.push_back(static_cast<char>(m << 2));
  } else {
    s.push_back(static_cast<char>((59 + extra) << 2));
    for (int i = 0; i < extra; ++i) s.push_back(static_cast<char>(m >> (8 * i)));
  }
  return s + body;
}

TEST(ParquetCodec, PeekReadsOnlyWhatTheFirstLiteralHolds) {
  const std::string body = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-";
  const std::string long_body(300, 'q');
  struct Case {
    const char* what;
    Codec codec;
    std::string stream;
    std::size_t k;
    std::string want;  // empty: the peek fails
  };
  const std::string tagged = peek_literal_stream(body.substr(0, 10), 10, 0);
  const std::vector<Case> cases = {
      {"uncompressed", Codec::Uncompressed, body, 4, "ABCD"},
      {"uncompressed, shorter than asked", Codec::Uncompressed, "AB", 4, ""},
      {"length in the tag", Codec::Snappy, tagged, 4, "ABCD"},
      {"the whole literal", Codec::Snappy, tagged, 10, body.substr(0, 10)},
      {"past the literal", Codec::Snappy, tagged, 11, ""},
      {"one length byte", Codec::Snappy, peek_literal_stream(body, 64, 1), 8, "ABCDEFGH"},
      {"two length bytes, long length varint", Codec::Snappy, peek_literal_stream(long_body, 300, 2), 4, "qqqq"},
      {"four length bytes", Codec::Snappy, peek_literal_stream(body, 64, 4), 4, "ABCD"},
      {"literal cut short by the input", Codec::Snappy, tagged.substr(0, 4), 4, ""},
      {"length bytes cut off", Codec::Snappy, peek_literal_stream(body, 64, 2).substr(0, 3), 1, ""},
      {"first element a copy", Codec::Snappy, std::string("\x0a\x05\x01", 3) + "ABCDEFGH", 4, ""},
      {"length varint never ends", Codec::Snappy, std::string(8, '\xff'), 1, ""},
      {"empty input", Codec::Snappy, "", 1, ""},
      {"another codec", Codec::Zstd, body, 4, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> out(c.k, 0xee);
    const bool ok =
        peek_decompressed(c.codec, reinterpret_cast<const uint8_t*>(c.stream.data()), c.stream.size(), c.k, out.data());
    ASSERT_EQ(ok, !c.want.empty());
    if (ok) {
      EXPECT_EQ(std::string(out.begin(), out.end()), c.want);
    } else {
      EXPECT_EQ(out, std::vector<uint8_t>(c.k, 0xee));
    }
  }
  // What a real compressor writes peeks as the stream decompresses.
  std::string packed;
  const std::string page = std::string("\x05\x00\x00\x00", 4) + body + body + body;
  snappy_compress(reinterpret_cast<const uint8_t*>(page.data()), page.size(), packed);
  uint8_t lead[4];
  ASSERT_TRUE(peek_decompressed(Codec::Snappy, reinterpret_cast<const uint8_t*>(packed.data()), packed.size(), 4, lead));
  EXPECT_EQ(std::memcmp(lead, page.data(), 4), 0);
}

}  // namespace
}  // namespace sorvan::test
