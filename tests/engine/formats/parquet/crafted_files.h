// Hand-made Parquet files for the reader's tests and the load export's:
// pages, column chunks over a two-entry dictionary, and a file around them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/formats/parquet/encoding.h"
#include "engine/formats/parquet/metadata.h"
#include "test_util.h"

namespace sorvan::test {
namespace crafted {

using namespace sorvan::parquet;

// Builds small Parquet files byte by byte for tests. le32 and plain_strings make
// 4-byte-length-prefixed PLAIN byte arrays, while rle_run and page wrap encoded bodies in their
// run or page headers. craft writes the "PAR1" magic, then each leaf's pages in order, recording
// each chunk's start offset in a single row group. It then appends the metadata footer, the
// footer's length and the magic again. dict_chunk builds the pages for one such leaf. le32 copies
// the value's in-memory bytes, so its output is little-endian only on little-endian hosts.
inline std::string le32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// Each string becomes its 4-byte length followed by its bytes, so {"a", "bc"} gives 4+1+4+2 = 11
// bytes.
inline std::string plain_strings(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += le32(static_cast<uint32_t>(x.size())) + x;
  return s;
}

// RLE run: header then the value in ceil(bw/8) bytes.
inline std::string rle_run(uint64_t count, uint32_t value, int bw) {
  // The run is built by encode_rle_run and copied into a std::string so that runs can be joined
  // with +.
  ByteBuffer b;
  encode_rle_run(b, value, count, bw);
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// SIZE_MAX for uncompressed means "not given", so both sizes become the body size; passing another
// value lets a test make them disagree. Both sizes are narrowed to int32_t.
inline std::string page(PageType type, const std::string& body, int32_t n, Encoding enc, std::size_t uncompressed = SIZE_MAX) {
  PageHeader h;
  h.type = type;
  h.uncompressed_size = static_cast<int32_t>(uncompressed == SIZE_MAX ? body.size() : uncompressed);
  h.compressed_size = static_cast<int32_t>(body.size());
  // Only a dictionary page gets a dictionary header with n entries; every other type gets a v1
  // data header with n values and its two remaining encodings set to Rle.
  if (type == PageType::DictionaryPage) h.dict = DictionaryPageHeader{n, enc};
  else h.v1 = DataPageHeader{n, enc, Encoding::Rle, Encoding::Rle};
  return write_page_header(h) + body;
}

// One column of a crafted file. chunk must already hold the column's encoded pages, and num_values
// goes into the metadata as given, without being checked against them.
struct Leaf {
  std::string name;
  PhysicalType type;
  bool optional;
  Codec codec = Codec::Uncompressed;
  std::string chunk;  // pages
  int64_t num_values;
  std::optional<int32_t> converted = std::nullopt;
  int32_t type_length = 0, precision = 0, scale = 0;
};

// Each chunk's file_offset and data_page_offset are the file size just before its pages are
// appended, so the first chunk starts at offset 4, right after "PAR1". All leaves go into one row
// group.
inline std::string craft(const std::vector<Leaf>& leaves, int64_t rows) {
  FileMetaData m;
  SchemaElement root;
  root.name = "schema";
  root.num_children = static_cast<int32_t>(leaves.size());
  m.schema.push_back(root);
  std::string file = "PAR1";
  RowGroup g;
  g.num_rows = rows;
  for (const auto& l : leaves) {
    SchemaElement e;
    e.name = l.name;
    e.type = l.type;
    e.repetition = l.optional ? 1 : 0;
    // A ByteArray leaf without an explicit converted type is marked as UTF8 text; an explicit
    // converted value is written instead.
    if (l.type == PhysicalType::ByteArray && !l.converted) { e.converted_type = kUtf8; e.logical.kind = LogicalKind::String; }
    if (l.converted) e.converted_type = l.converted;
    e.type_length = l.type_length;
    e.precision = l.precision;
    e.scale = l.scale;
    m.schema.push_back(e);
    ColumnChunk cc;
    cc.file_offset = static_cast<int64_t>(file.size());
    ColumnMetaData cm;
    cm.type = l.type;
    cm.path = {l.name};
    cm.codec = l.codec;
    cm.num_values = l.num_values;
    cm.total_compressed_size = static_cast<int64_t>(l.chunk.size());
    // No compression sizes are tracked, so the uncompressed total is simply set to the compressed
    // one.
    cm.total_uncompressed_size = cm.total_compressed_size;
    cm.data_page_offset = cc.file_offset;
    cc.meta = cm;
    g.columns.push_back(cc);
    file += l.chunk;
  }
  m.num_rows = rows;
  m.row_groups.push_back(g);
  std::string footer = write_file_metadata(m);
  // The footer's byte length sits between the footer and the closing magic, where a reader looks
  // first.
  return file + footer + le32(static_cast<uint32_t>(footer.size())) + "PAR1";
}

// An optional string column over a two-entry dictionary: rows "a", NULL, "bc", "bc".
inline std::string dict_chunk(const std::string& indices, int32_t dict_n = 2, int32_t page_n = 4, int def_value = 1) {
  // Three RLE runs of bit width 1 give levels def_value, 0, 1, 1. Passing def_value 0 therefore
  // makes row 0 null as well. The caller supplies the indices, so tests can feed valid or broken
  // ones.
  std::string defs = rle_run(1, def_value, 1) + rle_run(1, 0, 1) + rle_run(2, 1, 1);
  // The v1 layout puts the levels' byte length before the levels, then the dictionary indices.
  // dict_n and page_n can be set to disagree with the actual content.
  std::string body = le32(static_cast<uint32_t>(defs.size())) + defs + indices;
  return page(PageType::DictionaryPage, plain_strings({"a", "bc"}), dict_n, Encoding::Plain) +
         page(PageType::DataPage, body, page_n, Encoding::RleDictionary);
}

}  // namespace crafted
}  // namespace sorvan::test
