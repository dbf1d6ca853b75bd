// Legacy ".dat" exports: comma-separated text without a header line, read
// under a schema the caller gives and written straight into an SRVN file
// (through the CSV-to-SRVN copy, so a failed import leaves no target file).
#pragma once

#include <cstdint>
#include <string>

#include "engine/base/result.h"
#include "engine/formats/copy/csv_to_srvn.h"

namespace sorvan {

// The fixed reader options of DAT files: ',' and '"', no header line, 16 MiB
// chunks.
CsvReaderConfig dat_reader_config();

// Imports one DAT file; returns the rows written. `copy` tells the failing
// step afterwards (Read, Create, Block or Finish).
Result<uint64_t> import_dat_file(CsvToSrvnCopy& copy, const std::string& source, const std::string& target,
                                 SchemaPtr schema);

}  // namespace sorvan
