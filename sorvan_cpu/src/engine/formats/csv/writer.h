// The CSV writer: a header line, then every row of every block, comma
// separated, through a 64 KiB buffer. Every column type is written so that the
// CSV reader reads it back to the same value: a NULL cell is an empty field,
// an empty text is "" (quoted), Float64 is the shortest decimal text that
// reads back to the same value, without exponent; a column name that begins
// or ends with white space is quoted.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/result.h"
#include "engine/frame/frame.h"
#include "engine/pipeline/block_stream.h"

namespace sorvan {

// Writes a frame as CSV in the order header, rows, finish; each step reports
// its own failure (an Io error with the system's description), so a caller can
// tell which one failed. Blocks may come one at a time (a block sink).
class CsvFileWriter final : public BlockSink {
 public:
  // Creates or truncates the file.
  static Result<std::unique_ptr<CsvFileWriter>> create(const std::string& path);
  ~CsvFileWriter() override;

  Status write_header(const std::vector<std::string>& names);
  Status write_rows(const Block& block);
  Status push(Block block) override { return write_rows(block); }
  // Writes out what is buffered and closes the file.
  Status finish() override;

 private:
  CsvFileWriter() = default;
  Status maybe_flush();
  Status flush();

  int fd_ = -1;
  std::string buf_;
};

}  // namespace sorvan
