// Copying CSV files into one SRVN file without building a frame.
//
// Reader threads (one for files of many chunks: parsing on the whole pool
// outruns the compression; for files of a chunk or a few, as many as give
// every thread of the pool a chunk) parse whole files (each file's chunks in
// parallel on the data-parallel pool) and hand their blocks through one
// bounded channel per file; the calling thread takes the files' blocks in list order and moves
// them into the SRVN writer, whose own thread compresses row groups on the
// compression pool. Parsing and compression therefore overlap, and the
// output holds every file's rows in file order, the files in list order.
// Blocks of files after the one being written wait in all for at most
// queue_blocks per reader (and a few blocks at most), so a reader that runs
// ahead holds about the file it parses, not file after file. The writer is told that more rows follow until the
// last block, so the file's row groups (and bytes) do not depend on how far
// the readers are ahead.
//
// The file is written under a temporary name beside the target (".{name}.
// {pid}-{n}.tmp") and renamed over the target once complete: a failed copy
// leaves no target file and nothing else behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/result.h"
#include "engine/frame/schema.h"
#include "engine/runtime/profile.h"

namespace sorvan {

struct CsvCopyPlan {
  std::vector<std::string> files;  // copied in this order
  std::string target;
  SchemaPtr schema;
  CsvReaderConfig csv;
  std::size_t readers = 1;       // files parsed at the same time (at most one of many chunks)
  std::size_t queue_blocks = 4;  // parsed blocks each reader may hold ahead of the writer (all its files together)
};

// The step of a copy that failed.
enum class CopyStep : uint8_t {
  Read,    // a file could not be opened or parsed
  Create,  // the output file could not be created
  Block,   // the writer refused a block
  Finish,  // the footer, the close or the rename failed
  Start,   // a reader thread could not be started
};

class CsvToSrvnCopy {
 public:
  // Copies the plan's files; returns the rows written.
  Result<uint64_t> run(const CsvCopyPlan& plan);

  // After a failure: the step, and for Read the file at fault.
  CopyStep step() const { return step_; }
  const std::string& failed_file() const { return failed_file_; }

 private:
  CopyStep step_ = CopyStep::Read;
  std::string failed_file_;
};

// Reader threads for a profile of `threads` threads: the cores the
// compression pool leaves free (at least one).
std::size_t copy_reader_threads(uint64_t threads);

// The plan of a copy sized by the memory profile: the files in name order,
// the reader threads of the profile's threads, and the profile's queue depth
// shared out over the readers (at least one block each).
CsvCopyPlan csv_copy_plan(std::vector<std::string> files, std::string target, SchemaPtr schema,
                          const CsvReaderConfig& csv, const MemoryProfile& profile);

// The temporary name a file is written under before it replaces `target`.
std::string temporary_sibling(const std::string& target);

}  // namespace sorvan

namespace sorvan {

// The options of a copy, read from one JSON object:
//   "delimiter", "quote_char"  a one-byte character ("," or "'") or its byte
//                              number (44, 39); required
//   "has_header"               true or false; required
//   "chunk_size"               bytes per read, a whole number; required
//   "target_ram_ratio"         optional: the share of the machine's memory the
//                              process-wide memory budget is derived from, a
//                              number above 0 and at most 1 (the profile caps
//                              it at 0.45 and keeps at least 1 GiB)
struct CopyOptions {
  CsvReaderConfig csv;
  std::optional<double> ram_ratio;
};

// Every option read and checked, nothing changed. Errors (one line each): not
// a JSON object, a missing or unknown key, a delimiter or quote that is
// neither one byte nor a byte number (or a line end as delimiter), a
// target_ram_ratio that is not a number in (0, 1], the CSV reader's refusals.
Result<CopyOptions> parse_copy_options(std::string_view options);

}  // namespace sorvan
