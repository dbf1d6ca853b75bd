// Parsing of one chunk of CSV text (a run of whole records) into a typed block
// of the schema's columns.
//
// NULLs: an unquoted empty field, a missing field (a short record) and a
// field that does not read as its column's type are NULL. A quoted empty
// field is the empty text in Utf8/Json columns and NULL elsewhere. Fields that
// did not read are counted per column. Columns without NULLs get no validity.
// Text (Utf8/Json) that is not UTF-8 is stored repaired, each maximal invalid
// part replaced by U+FFFD, and the cells so repaired are counted per column.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/formats/csv/chunks.h"
#include "engine/frame/schema.h"
#include "engine/frame/frame.h"

namespace sorvan::csv {

enum class ChunkStop : uint8_t {
  End,            // every record of the chunk was read
  OpenQuote,      // the last record holds a quoted field still open at the chunk's end
  TooManyFields,  // a record holds more fields than the limit (the schema's columns, or the header's fields)
};

struct ChunkResult {
  Block block;                // the records read (never a partial one)
  std::vector<uint64_t> misfits;   // per column: fields that did not read as the type (empty: none)
  std::vector<uint64_t> repaired;  // per column: text fields repaired into UTF-8 (empty: none)
  ChunkStop stop = ChunkStop::End;
  std::size_t record_at = 0;       // chunk offset of the record that stopped the parse
  std::size_t quote_at = 0;        // OpenQuote: offset of the quote that opened the field
  std::size_t fields = 0;          // TooManyFields: the fields of that record
  bool header_read = false;        // skip_first_record: the header was in the chunk
};

// Parses `bytes` with the schema's paired columns. With skip_first_record the
// first record (the header) is not read. `progress`, when given, hears chunk
// offsets as the parse moves on (never past the records it has read). A
// record may hold up to max(max_fields, the schema's columns) fields; the
// fields past the schema's columns are not read.
ChunkResult parse_chunk(std::string_view bytes, const Schema& schema, const CsvReaderConfig& config,
                        bool skip_first_record, const ReadProgress* progress = nullptr, std::size_t max_fields = 0);

}  // namespace sorvan::csv
