// The CSV reader as a block source: a memory-mapped file (or a text the caller
// keeps alive) read as blocks of whole records, in file order.
//
// Each call to next() that finds no parsed block waiting cuts the next run of
// chunks (each about chunk_size bytes, ending after a line end), parses them in
// parallel on the data-parallel pool and hands out their blocks in order. The
// first cuts ignore quotes, which costs nothing; a chunk whose last record
// holds a quoted field still open shows a cut inside quotes, and from that
// record on the cuts are found by reading whole records with the field
// splitter.
//
// The schema's columns are the file's leading fields: with a header of more
// fields than the schema has columns (a header within the first 16 MiB), a
// record may hold as many fields as the header, and the fields past the
// schema's columns are not read.
//
// Errors (ErrorKind::Corrupt): a quoted field still open at the end of the
// text ("Unterminated quoted field opened at line {}"), and a record with more
// fields than the schema has columns ("Line {} has {} fields, more than the
// {} columns of the schema") or, when the header is wider, than the header
// ("Line {} has {} fields, more than the {} fields of the header"). At the end
// of the text, one line per column in which fields did not read as the
// column's type is reported, and one per text column in which cells that were
// not UTF-8 were repaired (U+FFFD).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/result.h"
#include "engine/frame/schema.h"
#include "engine/io/mapped_file.h"
#include "engine/pipeline/block_stream.h"

namespace sorvan {

class CsvBlockSource final : public BlockSource {
 public:
  // Maps the file. Errors: "Failed to open CSV file '{}': {}" (no such file)
  // and "Failed to mmap CSV file '{}': {}" (anything else the system refused).
  static Result<std::unique_ptr<CsvBlockSource>> open(const std::string& path, SchemaPtr schema,
                                                      const CsvReaderConfig& config);
  // Reads `text`, which the caller keeps alive while the source lives.
  static std::unique_ptr<CsvBlockSource> over_text(std::string_view text, SchemaPtr schema,
                                                   const CsvReaderConfig& config);

  const SchemaPtr& schema() const override { return schema_; }
  Result<std::optional<Block>> next() override;

  // Per schema column: fields read so far that did not fit the column's type.
  const std::vector<uint64_t>& misfits() const { return misfits_; }
  // Per schema column: text cells read so far that were repaired into UTF-8.
  const std::vector<uint64_t>& repaired() const { return repaired_; }

 private:
  CsvBlockSource(MappedFile file, std::string_view text, SchemaPtr schema, const CsvReaderConfig& config);
  Status parse_batch();
  void report_misfits() const;

  MappedFile file_;
  std::string_view text_;
  SchemaPtr schema_;
  CsvReaderConfig config_;
  int quote_;
  std::size_t pos_ = 0;            // start of the next record not yet parsed
  bool header_pending_ = false;    // the header record still lies ahead
  std::size_t header_fields_ = 0;  // fields of the header record (0: no header, or none read)
  bool quote_aware_ = false;       // cuts found by reading whole records
  std::deque<Block> ready_;
  std::optional<Error> failed_;
  bool ended_ = false;
  std::vector<uint64_t> misfits_;
  std::vector<uint64_t> repaired_;
};

}  // namespace sorvan
