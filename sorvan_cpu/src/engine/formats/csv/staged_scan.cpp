/*
 * Runs the whole-file CSV read on a separate thread and waits for it. It then stages the blocks,
 * setting `step` first to Read and then to Append.
 */
#include "engine/formats/csv/staged_scan.h"

#include <exception>
#include <thread>
#include <vector>

#include "engine/formats/csv/reader.h"
#include "engine/runtime/staging.h"

namespace sorvan {

Result<uint64_t> scan_csv_into_staging(const std::string& path, const SchemaPtr& schema,
                                       const CsvReaderConfig& config, StagedScanStep& step) {
  step = StagedScanStep::Read;
  // Starts as an error, so the result is an error unless the thread stores its own.
  Result<std::vector<Block>> blocks = make_error("CSV scan thread did not finish");
  // The path is copied into the thread. Everything else is captured by reference, which holds
  // because the thread is joined before this function returns.
  std::thread csv_scan_thread([&, path_copy = path] {
    try {
      blocks = read_csv_blocks(path_copy, schema, config);
    } catch (const std::exception& e) {
      blocks = make_error(std::string("CSV scan thread failed: ") + e.what());
    }
  });
  // The thread's result is read only after join, so nothing else touches `blocks` while it runs.
  csv_scan_thread.join();
  if (!blocks) return blocks.take_error();
  // Set before staging, so a refusal from stage_blocks is reported as Append.
  step = StagedScanStep::Append;
  return stage_blocks(std::move(*blocks));
}

}  // namespace sorvan
