// Hand-made Parquet files: old LZ4 framing, dictionary and level edge cases,
// and a table of corrupt files that must fail with an error, never crash or
// allocate without bound.
#include <gtest/gtest.h>
#include <lz4.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "engine/formats/parquet/codec.h"
#include "engine/formats/parquet/encoding.h"
#include "engine/formats/parquet/metadata.h"
#include "engine/formats/parquet/reader.h"
#include "engine/formats/parquet/thrift.h"
#include "formats/parquet/crafted_files.h"
#include "sorvan.h"
#include "test_util.h"

namespace sorvan::test {
namespace crafted {

using namespace sorvan::parquet;

// The first byte is the bit width of the dictionary indices, 1 here; the bit-width cases further
// down change only that byte. The runs after it give the indices for the chunk's non-null values,
// which the first test reads back as "a", "bc", "bc".
const std::string kGoodIndices = std::string("\x01", 1) + rle_run(1, 0, 1) + rle_run(2, 1, 1);

// Keeps the reader's outcome as plain fields so a test can check success and look for error text
// in one place. `frame` is filled only when `ok` is true, and `error` only when it is false.
struct Result_ {
  bool ok;
  std::string error;
  Frame frame;
};

// The default `max_rows` of 1u << 20 is 1048576. The "declared rows above the limit" case declares
// 1ll << 40 rows, which is over it, so that case fails with "more than".
Result_ load(const std::string& bytes, uint64_t max_rows = 1u << 20) {
  Result_ r;
  ReadOptions opt;
  opt.max_rows = max_rows;
  // 64u << 20 is 64 MiB of column values per row group. It is high enough that no crafted file
  // here reaches it, so only the text test below, which sets its own limit, checks this limit.
  opt.max_column_bytes = 64u << 20;
  auto frame = read_parquet_bytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), opt);
  r.ok = frame.ok();
  // The frame is moved out of the result. On success `error` stays empty, which the byte-flip test
  // relies on when it checks that a failure always carries text.
  if (r.ok) r.frame = std::move(frame).value();
  else r.error = frame.error();
  return r;
}

TEST(ParquetCrafted, DictionaryWithNullsAndOldLz4Framing) {
  auto r = load(craft({{"s", PhysicalType::ByteArray, true, Codec::Uncompressed, dict_chunk(kGoodIndices), 4}}, 4));
  ASSERT_TRUE(r.ok) << r.error;
  auto c = merged_column(r.frame, "s");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(text_values(*c), (std::vector<std::string>{"a", "", "bc", "bc"}));
  // Validity holds one byte per row, and 0 marks the null second row.
  EXPECT_EQ(std::vector<uint8_t>(c->validity->begin(), c->validity->end()), (std::vector<uint8_t>{1, 0, 1, 1}));

  // The same INT64 page under the older LZ4 codec with Hadoop block framing.
  std::string values;
  // Each value is copied as the 8 bytes it holds in memory, so 300 values make a 2400-byte page.
  for (int64_t i = 0; i < 300; ++i) values.append(reinterpret_cast<const char*>(&i), 8);
  // LZ4_compressBound gives the worst-case output size, so compression cannot run out of room. The
  // block is then cut to the `n` bytes actually written.
  std::string block(LZ4_compressBound(static_cast<int>(values.size())), '\0');
  int n = LZ4_compress_default(values.data(), block.data(), static_cast<int>(values.size()), static_cast<int>(block.size()));
  block.resize(n);
  // Writes the most significant byte first. For example, 2400 becomes 00 00 09 60.
  auto be32 = [](uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (24 - 8 * i));
    return s;
  };
  // The Hadoop framing used with the older LZ4 codec is the uncompressed size, then the compressed
  // size, both big-endian, then the raw LZ4 block.
  std::string framed = be32(static_cast<uint32_t>(values.size())) + be32(static_cast<uint32_t>(n)) + block;
  auto l = load(craft({{"v", PhysicalType::Int64, false, Codec::Lz4, page(PageType::DataPage, framed, 300, Encoding::Plain, values.size()), 300}}, 300));
  ASSERT_TRUE(l.ok) << l.error;
  // Reading 299 at the last index shows that the whole block decompressed, not just a prefix of
  // it.
  EXPECT_EQ(merged_column(l.frame, "v")->values<int64_t>()[299], 299);
}

TEST(ParquetCrafted, LegacyTimestampsAndByteDecimalsConvert) {
  // INT96 timestamps: nanoseconds of the day, then the Julian day.
  auto int96 = [](int64_t nanos, int32_t julian) {
    std::string s(reinterpret_cast<const char*>(&nanos), 8);
    return s + std::string(reinterpret_cast<const char*>(&julian), 4);
  };
  // Julian day 2440588 is 1970-01-01. 1234567000 ns into that day gives 1234567 µs. Day 2440587 is
  // one day earlier, so it gives -86400000000 µs. Day 2451545 is 10957 days later, and its last
  // nanosecond of the day truncates to 946684800000000 + 86399999999 = 946771199999999 µs.
  std::string ts = int96(1234567000, 2440588) + int96(0, 2440587) + int96(86399999999999, 2451545);
  // DECIMAL(10,2) as 5-byte big-endian two's complement, and as byte arrays.
  std::string fixed = std::string("\x00\x00\x00\x30\x39", 5) + std::string("\xff\xff\xff\xcf\xc7", 5) + std::string(5, '\0');
  // Each byte array is a little-endian length followed by its bytes. 0x3039 is 12345, the single
  // byte 0x85 sign-extends to -123, and a zero-length value reads as 0.
  std::string var = le32(2) + std::string("\x30\x39", 2) + le32(1) + std::string("\x85", 1) + le32(0);
  // The trailing numbers after kDecimal are the fixed byte length (0 for the byte-array column),
  // the precision and the scale, here DECIMAL(10,2).
  auto r = load(craft({{"ts", PhysicalType::Int96, false, Codec::Uncompressed, page(PageType::DataPage, ts, 3, Encoding::Plain), 3},
                       {"fd", PhysicalType::FixedLenByteArray, false, Codec::Uncompressed, page(PageType::DataPage, fixed, 3, Encoding::Plain), 3,
                        kDecimal, 5, 10, 2},
                       {"vd", PhysicalType::ByteArray, false, Codec::Uncompressed, page(PageType::DataPage, var, 3, Encoding::Plain), 3,
                        kDecimal, 0, 10, 2}},
                      3));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(i64_values(*merged_column(r.frame, "ts")), (std::vector<int64_t>{1234567, -86400000000LL, 946771199999999LL}));
  // The column keeps the scale in its type and stores unscaled integers, so 12345 stands for
  // 123.45.
  EXPECT_EQ(type_name(r.frame.schema->column_types[1]), "Decimal(2)");
  EXPECT_EQ(i64_values(*merged_column(r.frame, "fd")), (std::vector<int64_t>{12345, -12345, 0}));
  EXPECT_EQ(i64_values(*merged_column(r.frame, "vd")), (std::vector<int64_t>{12345, -123, 0}));
  // A fixed-width decimal above 18 digits is refused before any data is read.
  auto wide = load(craft({{"w", PhysicalType::FixedLenByteArray, false, Codec::Uncompressed, page(PageType::DataPage, std::string(16, '\0'), 1, Encoding::Plain), 1,
                           kDecimal, 16, 38, 4}},
                         1));
  // An int64 holds every 18-digit number but not every 38-digit one, so precision 38 is refused
  // while the schema is read, and the error names the declared type.
  EXPECT_FALSE(wide.ok);
  EXPECT_NE(wide.error.find("DECIMAL(38, 4)"), std::string::npos) << wide.error;
}

// Copies the values' bytes as they lie in memory, 8 bytes for each value.
std::string le64s(const std::vector<int64_t>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * 8);
}

// The fields follow the format's DataPageHeaderV2 order: `n` values, no nulls, `n` rows, PLAIN
// encoding, zero-length definition and repetition levels, and the compressed flag. The compressed
// size is always the body's length.
std::string v2_page(const std::string& body, int32_t n, std::size_t uncompressed, bool compressed) {
  PageHeader h;
  h.type = PageType::DataPageV2;
  h.uncompressed_size = static_cast<int32_t>(uncompressed);
  h.compressed_size = static_cast<int32_t>(body.size());
  h.v2 = DataPageHeaderV2{n, 0, n, Encoding::Plain, 0, 0, compressed};
  return write_page_header(h) + body;
}

// Valid files that other readers accept must load the same here.
TEST(ParquetCrafted, ValidEdgeCaseFilesLoad) {
  // A one-entry dictionary: index bit width 0 and a bit-packed group that
  // takes no bytes at all.
  const std::string zero_width = std::string("\x00", 1) + std::string("\x03", 1);  // width 0, one group of 8
  // The dictionary holds only 42, so the index width is 0. The byte 0x03 starts one bit-packed
  // group of 8 indices that needs no bytes, and only the page's 3 values are taken from it.
  auto dict = load(craft({{"v", PhysicalType::Int64, false, Codec::Uncompressed,
                           page(PageType::DictionaryPage, le64s({42}), 1, Encoding::Plain) +
                               page(PageType::DataPage, zero_width, 3, Encoding::RleDictionary),
                           3}},
                         3));
  ASSERT_TRUE(dict.ok) << dict.error;
  EXPECT_EQ(i64_values(*merged_column(dict.frame, "v")), (std::vector<int64_t>{42, 42, 42}));

  // An empty version-2 page (zero bytes, flagged compressed) before a page
  // of values, in a SNAPPY chunk: the empty page is not decompressed.
  std::string values = le64s({5, 6});
  std::string snappy;
  snappy_compress(reinterpret_cast<const uint8_t*>(values.data()), values.size(), snappy);
  // The first page declares zero bytes, zero values and zero rows but is flagged compressed.
  // Snappy cannot decode an empty stream, because a stream must start with its length varint, so
  // this page has to be skipped rather than decompressed.
  auto v2 = load(craft({{"v", PhysicalType::Int64, false, Codec::Snappy,
                         v2_page("", 0, 0, true) + v2_page(snappy, 2, values.size(), true), 2}},
                       2));
  ASSERT_TRUE(v2.ok) << v2.error;
  EXPECT_EQ(i64_values(*merged_column(v2.frame, "v")), (std::vector<int64_t>{5, 6}));

  // Columns and no rows: the frame has the columns.
  auto empty = load(craft({{"a", PhysicalType::Int64, false, Codec::Uncompressed, "", 0},
                           {"s", PhysicalType::ByteArray, true, Codec::Uncompressed, "", 0}},
                          0));
  // A file with zero rows must still produce a schema. The optional byte-array column maps to
  // Utf8.
  ASSERT_TRUE(empty.ok) << empty.error;
  EXPECT_EQ(empty.frame.total_rows, 0u);
  ASSERT_TRUE(empty.frame.schema);
  EXPECT_EQ(empty.frame.schema->column_names, (std::vector<std::string>{"a", "s"}));
  EXPECT_EQ(type_name(empty.frame.schema->column_types[0]), "Int64");
  EXPECT_EQ(type_name(empty.frame.schema->column_types[1]), "Utf8");
}

TEST(ParquetCrafted, Int96OutsideTheTimestampRangeIsRefused) {
  auto int96 = [](int64_t nanos, int32_t julian) {
    std::string s(reinterpret_cast<const char*>(&nanos), 8);
    return s + std::string(reinterpret_cast<const char*>(&julian), 4);
  };
  // The refused days are the extremes of int32 and a day past the last one whose microseconds
  // since 1970 fit in int64. 106751991 whole days is about 9.2234e18 µs, close to INT64_MAX.
  for (int32_t julian : {INT32_MAX, INT32_MIN, 2440588 + 106751992 + 1}) {
    // Adds the Julian day to any failure message, so the failing case can be told apart.
    SCOPED_TRACE(julian);
    auto r = load(craft({{"ts", PhysicalType::Int96, false, Codec::Uncompressed,
                          page(PageType::DataPage, int96(0, 2440588) + int96(0, julian), 2, Encoding::Plain), 2}},
                        2));
    ASSERT_FALSE(r.ok);
    EXPECT_NE(r.error.find("outside the Timestamp range"), std::string::npos) << r.error;
  }
  // The last day that fits still loads.
  auto r = load(craft({{"ts", PhysicalType::Int96, false, Codec::Uncompressed,
                        page(PageType::DataPage, int96(0, 2440588 + 106751990), 1, Encoding::Plain), 1}},
                      1));
  ASSERT_TRUE(r.ok) << r.error;
  // 106751990 × 86400000000 = 9223371936000000000, which is below INT64_MAX, so the last day that
  // fits loads exactly.
  EXPECT_EQ(i64_values(*merged_column(r.frame, "ts"))[0], int64_t{106751990} * 86400000000LL);
}

// The reader as a block source: the schema before any block, blocks of the
// requested size one at a time, and an error that stays.
TEST(ParquetCrafted, SourceHandsOutBlocksOneAtATime) {
  const std::string bytes = craft({{"s", PhysicalType::ByteArray, true, Codec::Uncompressed, dict_chunk(kGoodIndices), 4}}, 4);
  ReadOptions opt;
  // With blocks of 3 rows, the 4-row file comes out as one block of 3 rows and then one block of 1
  // row.
  opt.block_rows = 3;
  auto src = open_parquet_source(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), opt);
  ASSERT_TRUE(src.ok()) << src.error();
  // The schema is available straight after opening, before `next` has been called.
  EXPECT_EQ((*src)->schema()->column_names, (std::vector<std::string>{"s"}));
  std::vector<uint64_t> sizes;
  for (;;) {
    auto b = (*src)->next();
    ASSERT_TRUE(b.ok()) << b.error();
    // A successful result holding no block marks the end of the data.
    if (!*b) break;
    sizes.push_back((*b)->rows);
  }
  EXPECT_EQ(sizes, (std::vector<uint64_t>{3, 1}));
  // Calling `next` after the end keeps returning no block instead of failing or starting over.
  EXPECT_FALSE(*(*src)->next());  // the end stays the end

  const std::string bad = craft({{"s", PhysicalType::ByteArray, true, Codec::Uncompressed,
                                  dict_chunk(std::string("\x01", 1) + rle_run(4, 7, 1)), 4}}, 4);
  auto bsrc = open_parquet_source(reinterpret_cast<const uint8_t*>(bad.data()), bad.size(), opt);
  ASSERT_TRUE(bsrc.ok());
  auto first = (*bsrc)->next();
  ASSERT_FALSE(first.ok());
  // `stage` reports that the failure happened while data was being read, not while metadata was.
  EXPECT_EQ((*bsrc)->stage(), ReadStage::Data);
  auto again = (*bsrc)->next();
  ASSERT_FALSE(again.ok());
  // The source remembers its failure and returns the same text again instead of reading on.
  EXPECT_EQ(again.error(), first.error());
}

TEST(ParquetCrafted, CorruptFilesFailWithAnError) {
  const std::string good = craft({{"s", PhysicalType::ByteArray, true, Codec::Uncompressed, dict_chunk(kGoodIndices), 4}}, 4);
  // Builds the smallest file shape around a raw footer: magic, footer bytes, their little-endian
  // length, then magic. Whatever bytes a case supplies go straight to the Thrift parser.
  auto with_footer = [&](std::string footer) { return std::string("PAR1") + footer + le32(static_cast<uint32_t>(footer.size())) + "PAR1"; };
  // The header varints are block size 128 (80 01), 4 miniblocks, 3 values and a zigzag first value
  // of 0. A zero minimum delta follows, then miniblock widths of 65, 0, 0, 0. The 600 padding
  // bytes make the failure come from the width, not from running out of input.
  std::string delta_body;
  {
    // DELTA_BINARY_PACKED header (block 128, 4 miniblocks, 3 values, first 0),
    // then a block whose first miniblock claims 65 bits.
    delta_body = std::string("\x80\x01\x04\x03\x00", 5) + std::string("\x00", 1) + std::string("\x41\x00\x00\x00", 4) +
                 std::string(600, '\0');
  }
  // 0x05 declares 5 bytes, and tag 0x10 is a literal of (0x10 >> 2) + 1 = 5 bytes, "hello". The
  // page, however, claims 1 GiB uncompressed, so the reader must refuse the page.
  std::string huge_snappy = page(PageType::DataPage, std::string("\x05\x10hello", 7), 4, Encoding::Plain, 1u << 30);
  // `needle` only has to appear somewhere in the error text, not match it exactly.
  struct Case { std::string name; std::string bytes; std::string needle; };
  std::vector<Case> cases = {
      {"empty", "", "too small"},
      {"not parquet", "hello world, this is text\n", "magic"},
      {"footer length huge", "PAR1" + std::string(8, 'x') + le32(0x7fffffff) + "PAR1", "Footer length"},
      {"thrift binary huge", with_footer(std::string("\x29\x1c\x48\xff\xff\xff\xff\x0f", 8)), "exceeds metadata"},
      {"thrift list huge", with_footer(std::string("\x29\xfc\xff\xff\xff\xff\x0f", 7)), "exceeds metadata"},
      {"thrift bad type", with_footer(std::string("\x1e", 1)), "Invalid Thrift field type"},
      {"thrift truncated", with_footer(std::string("\x15", 1)), "truncated"},
      {"thrift deep nesting", with_footer(std::string(200, '\xfc')), "nested too deeply"},
      {"dictionary index out of range",
       craft({{"s", PhysicalType::ByteArray, true, Codec::Uncompressed, dict_chunk(std::string("\x03", 1) + rle_run(3, 5, 3)), 4}}, 4),
       "out of range"},
      {"index bit width 33",
       craft({{"s", PhysicalType::ByteArray, true, Codec::Uncompressed, dict_chunk(std::string("\x21", 1) + rle_run(3, 0, 8)), 4}}, 4),
       "bit width 33"},
      {"index bit width 200",
       craft({{"s", PhysicalType::ByteArray, true, Codec::Uncompressed, dict_chunk(std::string("\xc8", 1) + rle_run(3, 0, 8)), 4}}, 4),
       "bit width 200"},
      {"delta bit width 65",
       craft({{"v", PhysicalType::Int64, false, Codec::Uncompressed, page(PageType::DataPage, delta_body, 3, Encoding::DeltaBinaryPacked), 3}}, 3),
       "bit width 65"},
      {"definition level above 1",
       craft({{"s", PhysicalType::ByteArray, true, Codec::Uncompressed, dict_chunk(kGoodIndices, 2, 4, 3), 4}}, 4),
       "out of range"},
      {"dictionary larger than its page",
       craft({{"s", PhysicalType::ByteArray, true, Codec::Uncompressed, dict_chunk(kGoodIndices, 1000000), 4}}, 4),
       "truncated"},
      {"page values above the row group",
       craft({{"s", PhysicalType::ByteArray, true, Codec::Uncompressed, dict_chunk(kGoodIndices, 2, 40), 4}}, 4),
       "more values than the row group"},
      {"rows above the chunk", craft({{"s", PhysicalType::ByteArray, true, Codec::Uncompressed, dict_chunk(kGoodIndices), 4}}, 40),
       "4 values for 40 rows"},
      {"declared rows above the limit",
       craft({{"s", PhysicalType::ByteArray, true, Codec::Uncompressed, dict_chunk(kGoodIndices), 1ll << 40}}, 1ll << 40),
       "more than"},
      {"snappy size lie", craft({{"v", PhysicalType::Int64, false, Codec::Snappy, huge_snappy, 4}}, 4), "SNAPPY"},
      {"gzip size lie",
       craft({{"v", PhysicalType::Int64, false, Codec::Gzip,
               page(PageType::DataPage, std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x03\x00", 12), 4, Encoding::Plain, 0x7fffffff), 4}}, 4),
       "GZIP"},
      {"zstd size lie",
       craft({{"v", PhysicalType::Int64, false, Codec::Zstd,
               page(PageType::DataPage, std::string("\x28\xb5\x2f\xfd\x00\x58\x01\x00\x00", 9), 4, Encoding::Plain, 0x7fffffff), 4}}, 4),
       "ZSTD"},
      {"brotli garbage",
       craft({{"v", PhysicalType::Int64, false, Codec::Brotli, page(PageType::DataPage, std::string(16, '\xff'), 4, Encoding::Plain, 0x7fffffff), 4}}, 4),
       "BROTLI"},
      {"lz4 raw garbage",
       craft({{"v", PhysicalType::Int64, false, Codec::Lz4Raw, page(PageType::DataPage, std::string(16, '\xff'), 4, Encoding::Plain, 32), 4}}, 4),
       "LZ4_RAW"},
      {"page size past the chunk",
       [&] {
         std::string c = dict_chunk(kGoodIndices);
         // Dropping the chunk's last 3 bytes leaves a page header whose declared size reaches past
         // the end of the chunk.
         return craft({{"s", PhysicalType::ByteArray, true, Codec::Uncompressed, c.substr(0, c.size() - 3), 4}}, 4);
       }(),
       "runs past the column chunk"},
      {"byte array length past the page",
       craft({{"s", PhysicalType::ByteArray, false, Codec::Uncompressed,
               page(PageType::DataPage, le32(1000) + "abc", 1, Encoding::Plain), 1}}, 1),
       "exceeds the page"},
      {"text that is not UTF-8",
       craft({{"s", PhysicalType::ByteArray, false, Codec::Uncompressed,
               page(PageType::DataPage, plain_strings({"ok", "caf\xc3", "\xff"}), 3, Encoding::Plain), 3}}, 3),
       "Column 's': value is not UTF-8 text"},
      {"plain values short",
       craft({{"v", PhysicalType::Int64, false, Codec::Uncompressed, page(PageType::DataPage, std::string(12, '\0'), 2, Encoding::Plain), 2}}, 2),
       "fewer than 2 values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = load(c.bytes);
    EXPECT_FALSE(r.ok);
    // The case's name is in the trace, so a failed search shows both the case and the actual
    // error.
    EXPECT_NE(r.error.find(c.needle), std::string::npos) << r.error;
  }
}

// Faults in PLAIN text pages fail with the same full text whether or not
// the page has NULLs: the first fault of the page's layout wins over a value
// that is not UTF-8, and the byte limit counts the pages before.
TEST(ParquetCrafted, PlainTextPageFaultsFailWithTheirText) {
  // Definition levels marking the rows of `present` (1 = value).
  auto levels = [](const std::vector<int>& present) {
    std::string d;
    for (int v : present) d += rle_run(1, static_cast<uint32_t>(v), 1);
    // A version-1 page stores its definition levels behind a 4-byte little-endian byte count, with
    // one run per row here.
    return le32(static_cast<uint32_t>(d.size())) + d;
  };
  // The two values take 3 + 3 = 6 bytes. One such page fits the 10-byte limit of the last case,
  // but two pages reach 12 and fail. This shows that the count carries over from one page to the
  // next.
  const std::string ok_page = page(PageType::DataPage, plain_strings({"abc", "def"}), 2, Encoding::Plain);
  struct Case {
    std::string name;
    bool optional;
    std::string chunk;
    int64_t rows;
    uint64_t max_bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"length past the page", false, page(PageType::DataPage, le32(1000) + "abc", 1, Encoding::Plain), 1, 64u << 20,
       "Column 's': Byte array value exceeds the page"},
      {"length cut short", false, page(PageType::DataPage, plain_strings({"ab"}) + std::string("\x01\x00", 2), 2, Encoding::Plain), 2,
       64u << 20, "Column 's': Byte array length truncated"},
      {"fewer bytes than lengths", false, page(PageType::DataPage, "abcdefgh", 3, Encoding::Plain), 3, 64u << 20,
       "Column 's': Byte array values truncated"},
      {"bad text before a bad length", false,
       page(PageType::DataPage, plain_strings({"caf\xc3"}) + le32(99), 2, Encoding::Plain), 2, 64u << 20,
       "Column 's': Byte array value exceeds the page"},
      {"bad text", false, page(PageType::DataPage, plain_strings({"ok", "caf\xc3", "\xff"}), 3, Encoding::Plain), 3,
       64u << 20, "Column 's': value is not UTF-8 text (incomplete utf-8 byte sequence from index 3)"},
      {"bad text among NULLs", true,
       page(PageType::DataPage, levels({0, 1, 0, 1}) + plain_strings({"\xc3\xa9t\xc3\xa9", "x\x80"}), 4, Encoding::Plain),
       4, 64u << 20, "Column 's': value is not UTF-8 text (invalid utf-8 sequence of 1 bytes from index 1)"},
      {"bytes over the limit", false, page(PageType::DataPage, plain_strings({"abcdefgh", "ij"}), 2, Encoding::Plain), 2, 9,
       "Column 's': values exceed 9 bytes in one row group"},
      {"second page over the limit", false, ok_page + ok_page, 4, 10,
       "Column 's': values exceed 10 bytes in one row group"},
  };
  // Unlike the corrupt-file table, each case here must match the full error text exactly. The byte
  // limit comes from the case, so "bytes over the limit" fails with 8 + 2 = 10 bytes against a
  // limit of 9.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = craft({{"s", PhysicalType::ByteArray, c.optional, Codec::Uncompressed, c.chunk, c.rows}}, c.rows);
    ReadOptions opt;
    opt.max_column_bytes = c.max_bytes;
    auto frame = read_parquet_bytes(reinterpret_cast<const uint8_t*>(file.data()), file.size(), opt);
    ASSERT_FALSE(frame.ok());
    EXPECT_EQ(frame.error(), c.error);
  }
}

TEST(ParquetCrafted, EveryTruncationAndByteFlipIsHandled) {
  // No crash and no sanitizer report for any prefix or any single-byte damage.
  std::string values;
  // Only the first 32 bytes, the values 0 to 3, go into the 4-row page.
  for (int64_t i = 0; i < 20; ++i) values.append(reinterpret_cast<const char*>(&i), 8);
  const std::string file = craft({{"s", PhysicalType::ByteArray, true, Codec::Uncompressed, dict_chunk(kGoodIndices), 4},
                                  {"v", PhysicalType::Int64, false, Codec::Uncompressed, page(PageType::DataPage, values.substr(0, 32), 4, Encoding::Plain), 4}},
                                 4);
  ASSERT_TRUE(load(file).ok);
  // Every prefix of the file is refused.
  for (std::size_t n = 0; n < file.size(); ++n) EXPECT_FALSE(load(file.substr(0, n)).ok) << n;
  int loaded = 0;
  for (std::size_t i = 0; i < file.size(); ++i) {
    // The three masks change the lowest bit, the highest bit and all eight bits of each byte in
    // turn.
    for (uint8_t x : {0x01, 0x80, 0xff}) {
      std::string bad = file;
      bad[i] = static_cast<char>(bad[i] ^ x);
      auto r = load(bad);
      if (r.ok) ++loaded;
      else EXPECT_FALSE(r.error.empty());
    }
  }
  // A flip that lands inside stored values leaves the file's structure intact, so at least one
  // damaged copy is expected to load.
  EXPECT_GT(loaded, 0);  // damage to values only still loads
}

}  // namespace crafted
}  // namespace sorvan::test
