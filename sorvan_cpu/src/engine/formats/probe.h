// File inspection: the column schema and an estimated row count of a file,
// read from its first lines (CSV text) or its footer (SRVN files) without
// loading it.
#pragma once

#include <cstdint>
#include <string>

#include "engine/base/result.h"
#include "engine/frame/frame.h"

namespace sorvan {

struct FileInspection {
  uint64_t rows_estimated = 0;
  SchemaPtr schema;
};

// Kinds by lower-cased extension: csv, txt, dat are CSV text (schema as
// infer_csv_schema gives it, rows estimated from the first record's length);
// srvn is a native file.
Result<FileInspection> inspect_file(const std::string& path, bool has_header, bool infer_types, uint8_t delimiter);

// The JSON text of an inspection result or of its failure.
std::string inspection_json(const Result<FileInspection>& r);

}  // namespace sorvan
