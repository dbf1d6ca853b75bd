// A CSV file scanned into the process-wide staged frame (runtime/staging.h).
#pragma once

#include <cstdint>
#include <string>

#include "engine/base/result.h"
#include "engine/frame/schema.h"

namespace sorvan {

// The step of a scan that failed.
enum class StagedScanStep : uint8_t {
  Read,    // the file could not be read (or its thread failed)
  Append,  // the staged frame refused a block
};

// Reads the file on a thread of its own (its chunks on the data-parallel
// pool), then appends its blocks to the staged frame under one hold of the
// staging lock, and returns the staged frame's rows. On failure `step` tells
// which step failed; blocks appended before a refused one stay staged.
// Errors: the reader's, "CSV scan thread failed: {}", or add_block's.
Result<uint64_t> scan_csv_into_staging(const std::string& path, const SchemaPtr& schema,
                                       const CsvReaderConfig& config, StagedScanStep& step);

}  // namespace sorvan
