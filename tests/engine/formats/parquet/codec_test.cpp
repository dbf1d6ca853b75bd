// The Snappy decoder against the Snappy library on what its compressor
// writes and on every damaged form of it, and reading the first bytes of a
// page before decompressing it: only what the stream's first literal (or an
// uncompressed page) holds, never past the input, and nothing from a stream
// that does not begin as Snappy writes it.
#include <gtest/gtest.h>

#include <snappy-c.h>

#include <cstring>
#include <random>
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

// Pages of the shapes a file holds: counting and random 8-byte values,
// repeated short patterns (copies from close behind), text, runs of one
// byte, and sizes around the decoder's chunk widths.
std::vector<std::string> snappy_sample_pages() {
  std::mt19937_64 rng(7);
  std::vector<std::string> pages;
  std::string counting, random, text, runs;
  for (int64_t i = 0; i < 40000; ++i) counting.append(reinterpret_cast<const char*>(&i), 8);
  for (int i = 0; i < 20000; ++i) {
    const uint64_t v = rng();
    random.append(reinterpret_cast<const char*>(&v), 8);
  }
  for (int i = 0; i < 30000; ++i) text += "city_" + std::to_string(rng() % 1000) + (i % 7 == 0 ? "\xc3\xa9" : "");
  for (int i = 0; i < 300; ++i) runs += std::string(static_cast<std::size_t>(rng() % 200 + 1), static_cast<char>(rng() % 3));
  pages = {counting, random, text, runs, "", "a", std::string(15, 'z'), std::string(16, 'z'), std::string(65, 'q'),
           "abcabcabcabcabcabcabcabcabcabcabcabcabcab", counting.substr(0, 200), random.substr(0, 70)};
  for (int period : {1, 2, 3, 5, 7, 8, 9, 15, 16, 17, 31, 64, 65}) {
    std::string p;
    while (p.size() < 5000) p += random.substr(static_cast<std::size_t>(period) * 3, static_cast<std::size_t>(period));
    pages.push_back(p);
  }
  return pages;
}

std::string snappy_of(const std::string& page) {
  std::string packed;
  snappy_compress(reinterpret_cast<const uint8_t*>(page.data()), page.size(), packed);
  return packed;
}

// What the library makes of a stream said to hold `expected` bytes.
bool library_decodes(const std::string& stream, std::size_t expected, std::string& out) {
  std::size_t len = 0;
  if (snappy_uncompressed_length(stream.data(), stream.size(), &len) != SNAPPY_OK || len != expected) return false;
  out.assign(expected, '\0');
  std::size_t got = expected;
  return snappy_uncompress(stream.data(), stream.size(), out.data(), &got) == SNAPPY_OK && got == expected;
}

// Decodes into a buffer with guard bytes on both sides, which must stay.
bool decoder_decodes(const std::string& stream, std::size_t expected, std::string& out) {
  constexpr std::size_t kGuard = 80;
  std::vector<uint8_t> room(expected + 2 * kGuard, 0xa5);
  const bool ok = snappy_decode(reinterpret_cast<const uint8_t*>(stream.data()), stream.size(), room.data() + kGuard,
                                expected);
  for (std::size_t i = 0; i < kGuard; ++i) {
    EXPECT_EQ(room[i], 0xa5);
    EXPECT_EQ(room[kGuard + expected + i], 0xa5);
  }
  out.assign(reinterpret_cast<const char*>(room.data()) + kGuard, expected);
  return ok;
}

TEST(ParquetCodec, SnappyDecoderAgreesWithTheLibrary) {
  std::mt19937_64 rng(11);
  std::size_t refused = 0;
  for (const std::string& page : snappy_sample_pages()) {
    SCOPED_TRACE("page of " + std::to_string(page.size()) + " bytes");
    const std::string packed = snappy_of(page);
    std::string mine;
    ASSERT_TRUE(decoder_decodes(packed, page.size(), mine));
    ASSERT_EQ(mine, page);
    // A wrong size is refused.
    EXPECT_FALSE(decoder_decodes(packed, page.size() + 1, mine));
    if (!page.empty()) {
      EXPECT_FALSE(decoder_decodes(packed, page.size() - 1, mine));
    }
    // Every cut of a short stream, some of a long one; bytes flipped to
    // random values, and to values that make copies reach far back or
    // literals run long.
    std::vector<std::string> damaged;
    const std::size_t cut_step = packed.size() < 300 ? 1 : packed.size() / 97;
    for (std::size_t cut = 0; cut < packed.size(); cut += cut_step) damaged.push_back(packed.substr(0, cut));
    for (int k = 0; k < 300 && !packed.empty(); ++k) {
      std::string d = packed;
      const std::size_t at = rng() % d.size();
      const uint8_t forms[] = {static_cast<uint8_t>(rng()), 0xff, 0xfc, 0x00, 0x01, 0x02, 0x03, 0xf0, 0xf2};
      d[at] = static_cast<char>(forms[rng() % std::size(forms)]);
      damaged.push_back(std::move(d));
    }
    for (const std::string& d : damaged) {
      std::string theirs;
      const bool want = library_decodes(d, page.size(), theirs);
      const bool got = decoder_decodes(d, page.size(), mine);
      ASSERT_EQ(got, want) << "stream of " << d.size() << " bytes";
      if (got) {
        ASSERT_EQ(mine, theirs);
      } else {
        ++refused;
      }
    }
  }
  EXPECT_GT(refused, 0u);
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
