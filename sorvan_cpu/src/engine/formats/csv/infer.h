// Schema inference for CSV files: column names from the header (or col_0..)
// and column types from a sample of the first records, split exactly as the
// reader splits them.
#pragma once

#include <cstdint>
#include <string>

#include "engine/base/result.h"
#include "engine/frame/schema.h"

namespace sorvan {

struct CsvSample {
  Schema schema;
  uint64_t file_size = 0;
  uint64_t first_record_bytes = 0;  // 0 for a file without records
};

// Records sampled for types (after the header; without a header the first
// record is one of them).
inline constexpr std::size_t kCsvSampleRecords = 50;

// Names: the header's fields (unquoted ones without the quote characters
// they hold, which are stray, and trimmed of white space; a UTF-8 byte-order
// mark is not part of the first) or col_0.. numbered over the first record. Types, with infer_types: every column starts as Int64, becomes
// Float64 at the first sampled value that reads as a number but not as an
// Int64, and Utf8 at the first value that reads as neither or is not UTF-8;
// empty values change nothing. Without infer_types every column is Utf8.
// Errors: "File not found: {}", a header that is not UTF-8, a first record
// longer than 256 MiB.
Result<CsvSample> infer_csv_schema(const std::string& path, bool has_header, bool infer_types,
                                   const CsvReaderConfig& config);

}  // namespace sorvan
