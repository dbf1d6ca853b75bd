// Bit-packed runs of the RLE / bit-packed hybrid (dictionary indices and
// levels): every width, runs read in place or at the very end of the input,
// a last run cut short, and values past the limit.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/formats/parquet/encoding.h"

namespace sorvan::test {
namespace {

using namespace sorvan::parquet;

// A bit-packed run of `values` (padded with zeros to whole groups of 8),
// `width` bits each, lowest bits first.
std::string rle_bitpacked_run(const std::vector<uint32_t>& values, int width) {
  const std::size_t groups = (values.size() + 7) / 8;
  std::string s;
  for (uint64_t h = (groups << 1) | 1;; h >>= 7) {
    if (h < 0x80) { s.push_back(static_cast<char>(h)); break; }
    s.push_back(static_cast<char>((h & 0x7f) | 0x80));
  }
  std::string bits(groups * static_cast<std::size_t>(width), '\0');
  for (std::size_t i = 0; i < values.size(); ++i)
    for (int b = 0; b < width; ++b)
      if (values[i] >> b & 1) {
        const std::size_t at = i * static_cast<std::size_t>(width) + static_cast<std::size_t>(b);
        bits[at / 8] = static_cast<char>(bits[at / 8] | (1 << (at % 8)));
      }
  return s + bits;
}

std::vector<uint32_t> rle_test_values(std::size_t n, int width) {
  std::vector<uint32_t> v(n);
  const uint64_t top = width == 32 ? UINT32_MAX : (uint64_t{1} << width) - 1;
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint32_t>((i * 2654435761u + i / 3) & top);
  if (n > 2) v[n / 2] = static_cast<uint32_t>(top);  // the widest value of the width
  return v;
}

Result<std::size_t> rle_decode_all(const std::string& in, int width, std::size_t count, std::vector<uint32_t>& out,
                               uint64_t limit = uint64_t{1} << 32) {
  out.assign(count, 0xdeadbeef);
  return decode_rle_hybrid(Bytes{reinterpret_cast<const uint8_t*>(in.data()), in.size()}, width, count, out.data(),
                           limit);
}

TEST(ParquetRleHybrid, BitPackedRunsOfEveryWidth) {
  for (int width : {1, 2, 3, 7, 8, 10, 13, 16, 17, 24, 31, 32}) {
    for (std::size_t n : {std::size_t{8}, std::size_t{24}, std::size_t{1000}}) {
      SCOPED_TRACE("width " + std::to_string(width) + ", " + std::to_string(n) + " values");
      const std::vector<uint32_t> want = rle_test_values(n, width);
      const std::string run = rle_bitpacked_run(want, width);
      std::vector<uint32_t> got;
      // The run alone (its end is the input's end), then followed by an
      // RLE run of 5 ones, so that it is read in place.
      auto r = rle_decode_all(run, width, n, got);
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, run.size());
      EXPECT_EQ(got, want);
      ByteBuffer tail;
      encode_rle_run(tail, 1, 5, width);
      const std::string both = run + std::string(reinterpret_cast<const char*>(tail.data()), tail.size());
      r = rle_decode_all(both, width, n + 5, got);
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, both.size());
      std::vector<uint32_t> want_both = want;
      want_both.insert(want_both.end(), 5, 1);
      EXPECT_EQ(got, want_both);
    }
  }
}

TEST(ParquetRleHybrid, CutRunsAndValuesPastTheLimitFail) {
  const int width = 10;
  const std::vector<uint32_t> values = rle_test_values(64, width);
  const std::string run = rle_bitpacked_run(values, width);
  std::vector<uint32_t> got;
  // A last run may end early when the values asked for fit in its bytes.
  auto r = rle_decode_all(run.substr(0, run.size() - 20), width, 40, got);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(std::vector<uint32_t>(got.begin(), got.begin() + 40), std::vector<uint32_t>(values.begin(), values.begin() + 40));
  r = rle_decode_all(run.substr(0, run.size() - 20), width, 64, got);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Bit-packed run truncated");
  // The first value at or past the limit is named, in place or at the end.
  std::vector<uint32_t> high(64, 3);
  high[37] = 900;
  high[50] = 901;
  ByteBuffer tail;
  encode_rle_run(tail, 1, 20, width);
  const std::string with_tail =
      rle_bitpacked_run(high, width) + std::string(reinterpret_cast<const char*>(tail.data()), tail.size());
  for (const std::string& in : {rle_bitpacked_run(high, width), with_tail}) {
    r = rle_decode_all(in, width, 64, got, 900);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Value 900 out of range (limit 900)");
    r = rle_decode_all(in, width, 64, got, 901);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Value 901 out of range (limit 901)");
    r = rle_decode_all(in, width, 64, got, 902);
    EXPECT_TRUE(r.ok()) << r.error();
  }
}

}  // namespace
}  // namespace sorvan::test
