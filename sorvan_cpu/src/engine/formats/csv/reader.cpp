/*
 * Both whole-file loads open a CSV block source for the path, schema and config and drain it. One
 * collects the blocks into a vector, the other hands the source to collect_frame.
 */
#include "engine/formats/csv/reader.h"

#include <utility>

namespace sorvan {

Result<std::vector<Block>> read_csv_blocks(const std::string& path, const SchemaPtr& schema,
                                                const CsvReaderConfig& config) {
  SV_ASSIGN(auto source, CsvBlockSource::open(path, schema, config));
  std::vector<Block> out;
  for (;;) {
    SV_ASSIGN(auto block, source->next());
    // An empty optional from next() marks the end of the file.
    if (!block) break;
    out.push_back(std::move(*block));
  }
  return out;
}

Result<Frame> load_csv_frame(const std::string& path, const SchemaPtr& schema, const CsvReaderConfig& config) {
  SV_ASSIGN(auto source, CsvBlockSource::open(path, schema, config));
  return collect_frame(*source);
}

}  // namespace sorvan
