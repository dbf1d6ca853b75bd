// The CSV road of a lazy scan: the file read through the CSV block source,
// each block filtered and narrowed as it arrives (see execute.h).
#include <memory>
#include <optional>

#include "engine/formats/csv/block_source.h"
#include "engine/formats/probe.h"
#include "engine/frame/schema.h"
#include "engine/plan/scan_parts.h"

namespace sorvan::plan_detail {

namespace {

// CSV chunk size when a limit may end the read early: a batch of chunks then
// covers a few megabytes instead of the whole file.
constexpr uint64_t kLimitedCsvChunk = uint64_t{256} << 10;
constexpr uint64_t kCsvChunk = uint64_t{16} << 20;

}  // namespace

Result<Frame> collect_csv(const LazyFrame& plan, const LazyReadOptions& options) {
  SV_ASSIGN(FileInspection info, inspect_file(plan.path, plan.has_header, true, plan.delimiter));
  const SchemaPtr schema = info.schema ? info.schema : std::make_shared<const Schema>();
  SV_ASSIGN(Resolved r, resolve(plan, *schema, {}));
  Frame out;
  out.schema = r.out_schema;
  if (schema->paired_count() == 0) return empty_frame();
  CsvReaderConfig config;
  config.delimiter = plan.delimiter;
  config.quote_char = 34;
  config.has_header = plan.has_header;
  config.chunk_size = options.csv_chunk_size ? options.csv_chunk_size : plan.limit ? kLimitedCsvChunk : kCsvChunk;
  SV_ASSIGN(auto source, CsvBlockSource::open(plan.path, schema, config));
  for (;;) {
    SV_ASSIGN(std::optional<Block> next, source->next());
    if (!next) break;
    Block& b = *next;
    std::optional<ByteBuffer> mask;
    if (!plan.filters.empty()) {
      for (std::size_t i : r.filters)
        if (i >= b.columns.size()) return make_error(ErrorKind::Internal, "Block is missing a schema column");
      SV_ASSIGN(mask, combined_mask(plan, b.rows, [&](std::size_t k) -> const Column& { return b.columns[r.filters[k]]; }));
    }
    SV_ASSIGN(auto kept, keep_rows(std::move(b), schema, mask ? &*mask : nullptr, r.distinct_out));
    if (!kept) continue;
    SV_ASSIGN(bool full, append_limited(out, spread(std::move(*kept), r), plan.limit));
    if (full) break;
  }
  return out;
}

}  // namespace sorvan::plan_detail
