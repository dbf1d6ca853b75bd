// Parquet file writer: flat columns, PLAIN values in version-1 data pages,
// SNAPPY pages, one Parquet row group per call of write_row_group. A field
// marked optional is written OPTIONAL with definition levels from the
// columns' NULL marks; the others are REQUIRED.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/base/result.h"
#include "engine/frame/frame.h"
#include "engine/formats/parquet/metadata.h"

namespace sorvan::parquet {

struct WriteField {
  std::string name;
  ColumnType dtype;
  bool optional = false;  // OPTIONAL with definition levels
};

class ParquetWriter {
 public:
  ParquetWriter() = default;
  ParquetWriter(const ParquetWriter&) = delete;
  ParquetWriter& operator=(const ParquetWriter&) = delete;
  ~ParquetWriter();

  // Checks the fields, creates (truncates) the file and writes the leading
  // magic. `root_name` names the schema root.
  Status open(const std::string& path, std::vector<WriteField> fields, std::string root_name = "schema");
  // Writes one row group. Columns are taken in field order; their types must
  // match the fields. A column with a NULL for a field that is not optional
  // is an error.
  Status write_row_group(const std::vector<const Column*>& columns, uint64_t rows);
  // Writes the footer and closes the file.
  Status finish();

  // Largest uncompressed page body in bytes.
  std::size_t page_bytes = 1 << 20;

 private:
  Status write_bytes(const void* p, std::size_t n);

  std::FILE* file_ = nullptr;
  std::string path_;
  uint64_t pos_ = 0;
  std::vector<WriteField> fields_;
  FileMetaData meta_;
};

}  // namespace sorvan::parquet
