// File inspection: the column schema and an estimated row count of a file,
// read from its first lines (CSV text) or its footer (SRVN files) without
// loading it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

// Text helpers shared with the frame edits.
// Removes Unicode white space at both ends (the bytes must be UTF-8).
std::string_view trim_unicode(std::string_view s);
// A whole decimal floating-point literal: optional sign, digits with an
// optional point, optional exponent, or inf / infinity / nan in any case.
bool parse_float_literal(std::string_view s, double& out);
// Optional '+' or '-', then one or more digits, inside the 64-bit range.
bool parse_i64_literal(std::string_view s, int64_t& out);

}  // namespace sorvan
