// The CSV reader: whole-file loads over the CSV block source.
//
// Fields follow RFC 4180 as the field splitter (scanner.h) reads them; values
// convert as fields.h says; an unquoted empty field, a missing field and a
// field that does not read as its column's type are NULL (the last ones
// counted and reported per column at the end of the load).
#pragma once

#include <string>
#include <vector>

#include "engine/base/result.h"
#include "engine/formats/csv/block_source.h"
#include "engine/frame/schema.h"
#include "engine/frame/frame.h"

namespace sorvan {

// Every block of the file, in file order (blocks without rows left out).
Result<std::vector<Block>> read_csv_blocks(const std::string& path, const SchemaPtr& schema,
                                                const CsvReaderConfig& config);

// A frame of the given schema holding the file's rows in file order.
Result<Frame> load_csv_frame(const std::string& path, const SchemaPtr& schema, const CsvReaderConfig& config);

}  // namespace sorvan
