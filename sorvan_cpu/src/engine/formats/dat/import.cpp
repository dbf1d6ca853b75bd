/*
 * Builds a copy plan for one DAT file with fixed CSV options and runs it through the caller's
 * CSV-to-SRVN copy, which keeps the failing step.
 */
#include "engine/formats/dat/import.h"

#include <algorithm>

#include "engine/runtime/profile.h"

namespace sorvan {

CsvReaderConfig dat_reader_config() {
  CsvReaderConfig c;
  c.delimiter = ',';
  c.quote_char = '"';
  c.has_header = false;
  // 16 << 20 bytes is 16 MiB.
  c.chunk_size = uint64_t{16} << 20;
  return c;
}

Result<uint64_t> import_dat_file(CsvToSrvnCopy& copy, const std::string& source, const std::string& target,
                                 SchemaPtr schema) {
  CsvCopyPlan plan;
  plan.files = {source};
  plan.target = target;
  plan.schema = std::move(schema);
  plan.csv = dat_reader_config();
  // The plan has one file and one reader.
  plan.readers = 1;
  // The profile's queue depth is used, but never below 2.
  plan.queue_blocks = std::max<uint64_t>(read_global_profile().queue_depth, 2);
  return copy.run(plan);
}

}  // namespace sorvan
