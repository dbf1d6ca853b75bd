// The Thrift compact reader: every fault is an error value naming what broke,
// and the metadata readers put their prefix in front of it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/formats/parquet/metadata.h"
#include "engine/formats/parquet/thrift.h"

using namespace sorvan;
using namespace sorvan::parquet;

namespace {

// Feeds hand-written byte strings to the compact Thrift reader. skip_struct wraps a string in a
// ThriftReader and skips one struct, and a table of cases pairs each input with its exact error
// text, or with an empty text for success. Further tests go through read_file_metadata and
// read_page_header to check the prefix they add to reader errors. A written page header must read
// back with a length that excludes any bytes after it.
const uint8_t* thrift_bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The bytes of a struct (its fields, then the stop byte) skipped whole.
Status skip_struct(const std::string& s) {
  // The reader views the string's bytes in place, so s must stay alive while r is used.
  ThriftReader r(thrift_bytes(s), s.size());
  return r.skip(TType::Struct);
}

}  // namespace

TEST(ThriftReader, EachFaultIsAnErrorWithItsOwnText) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;  // empty: the struct reads
  };
  // Strings with embedded zero bytes are built with explicit lengths, since a plain literal would
  // stop at the first zero.
  const std::vector<Case> cases = {
      {"i32 field and stop", std::string("\x15\x02\x00", 3), ""},
      {"empty list of no type", std::string("\x19\x0d\x00", 3), ""},
      {"map of booleans", std::string("\x1b\x01\x11\x01\x02\x00", 6), ""},
      {"varint cut short", "\x15", "Thrift metadata truncated"},
      {"varint of eleven bytes", "\x15" + std::string(10, '\xff') + std::string("\x01\x00", 2), "Thrift varint too long"},
      {"double cut short", std::string("\x17\x00\x00\x00", 4), "Thrift metadata truncated"},
      {"no stop byte", std::string("\x15\x02", 2), "Thrift metadata truncated"},
      {"field type 13", "\x1d", "Invalid Thrift field type 13"},
      {"field id above int16", std::string("\x05\x80\xf1\x04\x02\x00", 6), "Invalid Thrift field id"},
      {"binary past the end", "\x18\x05" "abc", "Thrift binary length exceeds metadata"},
      {"list element type 13", std::string("\x19\x1d\x00", 3), "Invalid Thrift list element type"},
      {"list longer than the bytes", std::string("\x19\x35\x00", 3), "Thrift list length exceeds metadata"},
      {"map longer than the bytes", std::string("\x1b\x05\x88", 3), "Thrift map length exceeds metadata"},
      {"map key type 13", std::string("\x1b\x01\xd8\x00", 4), "Invalid Thrift map types"},
      {"map key type stop", std::string("\x1b\x01\x08\x00", 4), "Invalid Thrift type"},
      {"structs 70 deep", std::string(70, '\x1c'), "Thrift structs nested too deeply"},
      {"lists 70 deep", "\x19" + std::string(70, '\x19'), "Thrift values nested too deeply"},
  };
  for (const Case& c : cases) {
    Status st = skip_struct(c.bytes);
    // An empty message marks a case whose struct must skip without error.
    if (*c.message == 0) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error();
      continue;
    }
    // ASSERT ends the test at the first fault case that wrongly succeeds, since its error text
    // would be meaningless.
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error(), c.message) << c.name;
  }
}

TEST(ThriftReader, MetadataFaultsCarryTheirPrefix) {
  // len is the header-length output of read_page_header; it is reused by each call.
  std::size_t len = 0;
  // version (field 1) sent as a binary
  const std::string meta("\x18\x00\x00", 3);
  auto m = read_file_metadata(thrift_bytes(meta), meta.size());
  ASSERT_FALSE(m.ok());
  // The metadata reader puts "Invalid file metadata: " before the Thrift reader's own text.
  EXPECT_EQ(m.error(), "Invalid file metadata: Unexpected Thrift type for an integer field");
  // uncompressed size (field 2) of 2^40, sent as an i64
  const std::string big("\x26\x80\x80\x80\x80\x80\x40\x00", 8);
  auto h = read_page_header(thrift_bytes(big), big.size(), len);
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error(), "Invalid page header: Thrift i32 out of range");
  // a v1 data page header (field 5) that is no struct
  const std::string v1("\x55\x02\x00", 3);
  auto not_struct = read_page_header(thrift_bytes(v1), v1.size(), len);
  ASSERT_FALSE(not_struct.ok());
  EXPECT_EQ(not_struct.error(), "Invalid page header: Unexpected Thrift type for a struct field");
}

TEST(ThriftReader, PageHeaderReadsBackWithItsLength) {
  PageHeader h;
  h.type = PageType::DataPage;
  h.uncompressed_size = 100;
  h.compressed_size = 60;
  h.v1.emplace();
  h.v1->num_values = 7;
  h.v1->encoding = Encoding::RleDictionary;
  // The trailing text shows the reader stops at the header's end, so len must count only the
  // header bytes.
  const std::string bytes = write_page_header(h) + "trailing page bytes";
  std::size_t len = 0;
  auto back = read_page_header(thrift_bytes(bytes), bytes.size(), len);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(len, bytes.size() - std::string("trailing page bytes").size());
  EXPECT_EQ(back.value().type, PageType::DataPage);
  EXPECT_EQ(back.value().compressed_size, 60);
  ASSERT_TRUE(back.value().v1.has_value());
  EXPECT_EQ(back.value().v1->num_values, 7);
  EXPECT_EQ(back.value().v1->encoding, Encoding::RleDictionary);
}
