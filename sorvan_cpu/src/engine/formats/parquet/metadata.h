// Parquet file and page metadata: the fields the reader and writer use, read
// from and written as Thrift compact structs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/result.h"

namespace sorvan::parquet {

// The numbers are the Thrift wire values: the readers cast the read i32 straight to the enum, and
// the writers cast it back.
enum class PhysicalType : int32_t {
  Boolean = 0, Int32 = 1, Int64 = 2, Int96 = 3, Float = 4, Double = 5,
  ByteArray = 6, FixedLenByteArray = 7,
};

enum class Codec : int32_t {
  Uncompressed = 0, Snappy = 1, Gzip = 2, Lzo = 3, Brotli = 4, Lz4 = 5, Zstd = 6, Lz4Raw = 7,
};

// Value 1 has no enumerator, so a page that declares it becomes an unnamed Encoding that
// decode_values rejects as unsupported.
enum class Encoding : int32_t {
  Plain = 0, PlainDictionary = 2, Rle = 3, BitPacked = 4, DeltaBinaryPacked = 5,
  DeltaLengthByteArray = 6, DeltaByteArray = 7, RleDictionary = 8, ByteStreamSplit = 9,
};

enum class PageType : int32_t { DataPage = 0, IndexPage = 1, DictionaryPage = 2, DataPageV2 = 3 };

// Converted (legacy) type annotations.
enum ConvertedType : int32_t {
  kUtf8 = 0, kMap = 1, kMapKeyValue = 2, kList = 3, kEnum = 4, kDecimal = 5, kDate = 6,
  kTimeMillis = 7, kTimeMicros = 8, kTimestampMillis = 9, kTimestampMicros = 10,
  kUint8 = 11, kUint16 = 12, kUint32 = 13, kUint64 = 14, kInt8 = 15, kInt16 = 16,
  kInt32 = 17, kInt64 = 18, kJson = 19, kBson = 20, kInterval = 21,
};

// Internal values, not wire ids. The reader and writer map them to union member ids 1, 2 and 3.
enum class TimeUnit : uint8_t { Millis, Micros, Nanos };

// Internal order, not union member ids. None means no logical annotation, and the writer then
// writes no field 10.
enum class LogicalKind : uint8_t {
  None, String, Map, List, Enum, Decimal, Date, Time, Timestamp, Integer, Unknown, Json, Bson, Uuid, Float16,
};

struct LogicalType {
  LogicalKind kind = LogicalKind::None;
  int32_t scale = 0, precision = 0;   // Decimal
  bool adjusted_to_utc = false;       // Time, Timestamp
  TimeUnit unit = TimeUnit::Micros;   // Time, Timestamp
  int bit_width = 0;                  // Integer
  bool is_signed = true;              // Integer
};

struct SchemaElement {
  // Empty for group nodes. The writer uses that to decide whether to write num_children.
  std::optional<PhysicalType> type;
  int32_t type_length = 0;
  std::optional<int32_t> repetition;  // 0 required, 1 optional, 2 repeated
  std::string name;
  int32_t num_children = 0;
  std::optional<int32_t> converted_type;
  int32_t scale = 0, precision = 0;
  LogicalType logical;
};

struct ColumnMetaData {
  PhysicalType type = PhysicalType::Int32;
  std::vector<std::string> path;
  Codec codec = Codec::Uncompressed;
  int64_t num_values = 0;
  int64_t total_uncompressed_size = 0;
  int64_t total_compressed_size = 0;
  int64_t data_page_offset = 0;
  std::optional<int64_t> dictionary_page_offset;
};

struct ColumnChunk {
  std::string file_path;
  int64_t file_offset = 0;
  // Empty unless the footer carries field 3. write_file_metadata requires it to be set.
  std::optional<ColumnMetaData> meta;
};

struct RowGroup {
  std::vector<ColumnChunk> columns;
  int64_t total_byte_size = 0;
  int64_t num_rows = 0;
};

struct KeyValue {
  std::string key, value;
};

struct FileMetaData {
  // 1 is the version written when no other value is set.
  int32_t version = 1;
  std::vector<SchemaElement> schema;
  int64_t num_rows = 0;
  std::vector<RowGroup> row_groups;
  std::vector<KeyValue> key_value;
  std::string created_by;
};

struct DataPageHeader {
  int32_t num_values = 0;
  Encoding encoding = Encoding::Plain;
  Encoding def_encoding = Encoding::Rle;
  Encoding rep_encoding = Encoding::Rle;
};

struct DictionaryPageHeader {
  int32_t num_values = 0;
  Encoding encoding = Encoding::Plain;
};

struct DataPageHeaderV2 {
  int32_t num_values = 0, num_nulls = 0, num_rows = 0;
  Encoding encoding = Encoding::Plain;
  int32_t def_levels_length = 0, rep_levels_length = 0;
  // Stays true when a v2 header leaves out field 7.
  bool is_compressed = true;
};

struct PageHeader {
  PageType type = PageType::DataPage;
  int32_t uncompressed_size = 0;
  int32_t compressed_size = 0;
  // Each optional is set only when the header carries the matching struct field: 5, 7 or 8.
  std::optional<DataPageHeader> v1;
  std::optional<DictionaryPageHeader> dict;
  std::optional<DataPageHeaderV2> v2;
};

// Reads the footer metadata struct.
Result<FileMetaData> read_file_metadata(const uint8_t* p, std::size_t n);
// Reads one page header; `header_len` receives the bytes it took.
Result<PageHeader> read_page_header(const uint8_t* p, std::size_t n, std::size_t& header_len);

// Writer side.
std::string write_file_metadata(const FileMetaData& m);
std::string write_page_header(const PageHeader& h);

}  // namespace sorvan::parquet
