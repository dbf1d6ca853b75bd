// The CSV reader: a memory-mapped file cut into newline-aligned chunks (the
// cut never falls inside a quoted field), chunks parsed in parallel into typed
// blocks, blocks joined in file order.
//
// Fields follow RFC 4180: a field that starts with the quote character runs
// to its closing quote, may hold delimiters and newlines, and a doubled quote
// inside it is one quote character. Empty or unreadable values become the
// type's default value (never NULL).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/result.h"
#include "engine/frame/schema.h"
#include "engine/frame/vastablock.h"

namespace sorvan {

// One byte range [start, end) of the file; `first` marks the chunk at offset 0.
struct CsvChunk {
  uint64_t start = 0;
  uint64_t end = 0;
  bool first = false;
};

// Chunks of about `chunk_size` bytes, each ending just after a newline that
// lies outside quotes (or at the end of the text). A chunk size of 0 gives
// one chunk per record. `quote` < 0 disables quote awareness.
std::vector<CsvChunk> plan_csv_chunks(std::string_view bytes, uint64_t chunk_size, int quote);

// Parses one chunk into a block with one column per schema column and one
// row per record. With skip_first_record the chunk's first record (the
// header) is dropped.
VastaBlock parse_csv_chunk(std::string_view bytes, const VastaSchema& schema, const CsvReaderConfig& config,
                           bool skip_first_record);

// Parses a whole in-memory text: chunks planned and parsed as for a file.
// Blocks without rows are left out; the rest come in text order.
std::vector<VastaBlock> parse_csv_text(std::string_view bytes, const VastaSchema& schema,
                                       const CsvReaderConfig& config);

// Maps the file and parses it. Errors: "Failed to open CSV file '{}': {}",
// "Failed to mmap CSV file '{}': {}". An empty file gives no blocks.
Result<std::vector<VastaBlock>> read_csv_blocks(const std::string& path, const VastaSchema& schema,
                                                const CsvReaderConfig& config);

// A frame of the given schema holding the file's rows in file order.
Result<Frame> load_csv_frame(const std::string& path, const SchemaPtr& schema, const CsvReaderConfig& config);

// --- field conversions (exposed for tests) -----------------------------------
// Optional '-', then the leading digits up to the first other byte; no digits
// or a value beyond the 64-bit range gives 0.
int64_t parse_csv_int64(std::string_view text);
// "YYYY-MM-DD" (ISO, expanded years with a sign) gives its day count;
// anything else is read as an Int64 count of days.
int64_t parse_csv_date(std::string_view text);
// Microseconds since the epoch: "YYYY-MM-DD HH:MM:SS[.ffffff]" (any one
// separator byte between date and time), "MM/DD/YYYY HH:MM" and, when that
// fails, "DD/MM/YYYY HH:MM", or a plain integer count of microseconds.
// Anything else gives 0.
int64_t parse_csv_timestamp(std::string_view text);
// Fixed-point text at `scale`: "12.34" at scale 2 is 1234; more fraction
// digits round half away from zero; overflow gives 0.
int64_t parse_csv_decimal(std::string_view text, unsigned scale);
// A complete decimal floating-point literal (optional sign, "inf", "nan"...);
// anything else gives 0.0.
double parse_csv_float(std::string_view text);

}  // namespace sorvan
