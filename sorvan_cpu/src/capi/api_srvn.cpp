// Exported SRVN file functions: writing frames, loading files and the file
// queries (row count, statistics, head, schema).
#include <string>

#include "engine/formats/srvn/frame_writer.h"
#include "engine/formats/srvn/reader.h"
#include "engine/formats/srvn/writer.h"
#include "engine/pipeline/block_stream.h"
#include "engine/render/json_cells.h"
#include "capi/helper.h"
#include "sorvan.h"

using namespace sorvan;

// Returns 1 on success and 0 for a frame without rows. Otherwise returns -1 for a null frame or -2
// for an unusable path, both silent, then -3, -4 or -5 by the write step that failed, each with
// its "[SorvaN Native]" line.
SORVAN_EXPORT int64_t sorvan_to_srvn(const sorvan_frame* h, const char* path) noexcept {
  if (!h) return fail<Stage::SrvnWriteFrame>();
  auto p = c_str_to_string(path);
  if (!p) return fail<Stage::SrvnWritePath>(p.error_value());
  if (h->total_rows == 0) return fail<Stage::SrvnWriteEmpty>();  // nothing to write; no file is made
  // The writer records the step it reached. After a failed write, step() picks the row: Create
  // gives -3, Block gives -4, and Finish (or the fall-through after the switch) gives -5.
  SrvnFrameWriter writer;
  auto st = writer.write(*h, *p);
  if (st) return 1;
  switch (writer.step()) {
    case SrvnWriteStep::Create: return fail<Stage::SrvnWriteCreate>(st.error_value());
    case SrvnWriteStep::Block: return fail<Stage::SrvnWriteBlock>(st.error_value());
    case SrvnWriteStep::Finish: break;
  }
  return fail<Stage::SrvnWriteFinish>(st.error_value());
}

// Takes no frame: write_staged writes to the path and returns a row count. Every failure row here
// is silent: -1 for the path, -2 for zero rows, then -3 to -5 by step.
SORVAN_EXPORT int64_t sorvan_write_parquet(const char* path) noexcept {
  auto p = c_str_to_string(path);
  if (!p) return fail<Stage::StagedWritePath>(p.error_value());
  SrvnFrameWriter writer;
  auto rows = writer.write_staged(*p);
  // The zero check must come before the success return; otherwise 0 rows would be returned as a
  // count of 0 instead of the -2 code.
  if (rows && *rows == 0) return fail<Stage::StagedWriteEmpty>();
  if (rows) return static_cast<int64_t>(*rows);
  switch (writer.step()) {
    case SrvnWriteStep::Create: return fail<Stage::StagedWriteCreate>(rows.error_value());
    case SrvnWriteStep::Block: return fail<Stage::StagedWriteBlock>(rows.error_value());
    case SrvnWriteStep::Finish: break;
  }
  return fail<Stage::StagedWriteFinish>(rows.error_value());
}

// Returns the writer's row count. A frame without rows returns 0 before any shard is created,
// unlike the -2 of sorvan_write_parquet.
SORVAN_EXPORT int64_t sorvan_write_sharded_parquet(const sorvan_frame* h, const char* base_path,
                                                   int64_t rows_per_shard) noexcept {
  if (!h) return fail<Stage::ShardFrame>();
  auto p = c_str_to_string(base_path);
  if (!p) return fail<Stage::ShardPath>(p.error_value());
  // An empty base path names no file (shards would land in the working
  // directory as "_0.parquet").
  if (p->empty()) return fail<Stage::ShardPath>(make_error("Empty base path"));
  if (h->total_rows == 0) return 0;
  SrvnFrameWriter writer;
  auto rows = writer.write_sharded(*h, *p, rows_per_shard);
  if (rows) return static_cast<int64_t>(*rows);
  switch (writer.step()) {
    // writer.shard() fills the first placeholder of "Failed closing shard {}: {}", so the line
    // names the shard that failed to close. A failed block write returns -5 with no line.
    case SrvnWriteStep::Finish: return fail<Stage::ShardFinish>(rows.error_value(), writer.shard());
    case SrvnWriteStep::Create: return fail<Stage::ShardCreate>(rows.error_value());
    case SrvnWriteStep::Block: break;
  }
  return fail<Stage::ShardBlock>(rows.error_value());
}

SORVAN_EXPORT sorvan_frame* sorvan_load_manager_srvn(const char* path, int64_t limit) noexcept {
  auto p = c_str_to_string(path);
  if (!p) return fail<Stage::NullArgument>(p.error_value());
  auto file = open_srvn_file(*p);
  if (!file) return fail<Stage::SrvnLoadOpen>(file.error_value(), *p);
  // Read before the file is moved into the source, because the moved-from file cannot be asked
  // afterwards.
  const bool no_columns = file->columns.empty();
  // A limit below 1 means no limit: limit 0 or -5 becomes UINT64_MAX, while limit 10 reads at most
  // 10 rows.
  auto source = open_srvn_source(std::move(file).value(), limit < 1 ? UINT64_MAX : static_cast<uint64_t>(limit));
  if (!source) return fail<Stage::SrvnLoadRead>(source.error_value());
  // A file without columns holds nothing to load; a file with columns and no
  // rows loads as an empty frame of its schema.
  if (no_columns) return fail<Stage::SrvnLoadEmpty>();
  // A source that fails to open is reported before an empty column set, so a file that is both
  // unreadable and columnless prints the read line.
  auto frame = collect_frame(**source);
  if (!frame) return fail<Stage::SrvnLoadRead>(frame.error_value());
  return into_handle(std::move(frame).value());
}

// Returns total_rows from the opened file without collecting any rows. Every failure returns -1
// silently.
SORVAN_EXPORT int64_t sorvan_srvn_count(const char* path) noexcept {
  auto p = c_str_to_string(path);
  if (!p) return fail<Stage::SrvnCount>(p.error_value());
  auto file = open_srvn_file(*p);
  if (!file) return fail<Stage::SrvnCount>(file.error_value());
  return static_cast<int64_t>(file->total_rows);
}

namespace {

// The opened file and the column name of a per-column export; an error when
// either text is unusable or the file does not open.
struct FileColumn {
  SrvnFile file;
  std::string column;
};
// SV_ASSIGN returns the first error met, in this order: path text, column text, file open. An
// unusable column name is therefore reported before the file is opened.
Result<FileColumn> open_file_column(const char* path, const char* column) {
  SV_ASSIGN(auto p, c_str_to_string(path));
  SV_ASSIGN(auto c, c_str_to_string(column));
  SV_ASSIGN(auto file, open_srvn_file(p));
  return FileColumn{std::move(file), std::move(c)};
}

// Shared by min and max; want_min picks which statistic is read. Failure values: -1.0 for an
// argument or open failure, 0.0 with a "[SorvaN SRVN] sorvan_srvn_min: <message>" line for a
// column of a type not read, and -1.0 with no line for any other failure.
double extreme(const char* path, const char* column, bool want_min) {
  auto fc = open_file_column(path, column);
  if (!fc) return fail<Stage::SrvnStatOpen>(fc.error_value());
  auto r = want_min ? srvn_column_min(fc->file, fc->column) : srvn_column_max(fc->file, fc->column);
  // The type case is tested first, so it gets its named line and 0.0 instead of the generic -1.0.
  if (!r && r.error_kind() == ErrorKind::Type)
    return fail<Stage::SrvnStatType>(r.error_value(), want_min ? "sorvan_srvn_min" : "sorvan_srvn_max");
  if (!r) return fail<Stage::SrvnExtreme>(r.error_value());
  return *r;
}

}  // namespace

SORVAN_EXPORT double sorvan_srvn_min(const char* path, const char* column) noexcept {
  return extreme(path, column, true);
}

SORVAN_EXPORT double sorvan_srvn_max(const char* path, const char* column) noexcept {
  return extreme(path, column, false);
}

// Mean is sum divided by the count that srvn_column_sum reports, e.g. sum 10.0 over count 4 gives
// 2.5. A count of 0 returns 0.0 silently instead of dividing by zero.
SORVAN_EXPORT double sorvan_srvn_mean(const char* path, const char* column) noexcept {
  auto fc = open_file_column(path, column);
  if (!fc) return fail<Stage::SrvnStatOpen>(fc.error_value());
  auto r = srvn_column_sum(fc->file, fc->column);
  if (!r && r.error_kind() == ErrorKind::Type) return fail<Stage::SrvnStatType>(r.error_value(), "sorvan_srvn_mean");
  if (!r) return fail<Stage::SrvnMean>(r.error_value());
  if (r->count == 0) return fail<Stage::SrvnMeanEmpty>();
  return r->sum / static_cast<double>(r->count);
}

// Same opening and type handling as the mean, but returns the sum itself. Any non-type failure
// returns 0.0 without a line.
SORVAN_EXPORT double sorvan_column_sum(const char* path, const char* column) noexcept {
  auto fc = open_file_column(path, column);
  if (!fc) return fail<Stage::SrvnStatOpen>(fc.error_value());
  auto r = srvn_column_sum(fc->file, fc->column);
  if (!r && r.error_kind() == ErrorKind::Type) return fail<Stage::SrvnStatType>(r.error_value(), "sorvan_column_sum");
  if (!r) return fail<Stage::ColumnSum>(r.error_value());
  return r->sum;
}

// Reads at most n rows into a frame and renders all of them as JSON records in the default layout;
// sorvan_query_sql uses the indented one. Every failure returns NULL through the silent FileQuery
// row.
SORVAN_EXPORT const char* sorvan_read_head(const char* path, uint64_t n) noexcept {
  auto p = c_str_to_string(path);
  if (!p) return fail<Stage::FileQuery>(p.error_value());
  auto file = open_srvn_file(*p);
  if (!file) return fail<Stage::FileQuery>(file.error_value());
  auto source = open_srvn_source(std::move(file).value(), n);
  if (!source) return fail<Stage::FileQuery>(source.error_value());
  auto frame = collect_frame(**source);
  if (!frame) return fail<Stage::FileQuery>(frame.error_value());
  return set_result_string(frame_to_json_records(*frame, 0, UINT64_MAX));
}

SORVAN_EXPORT const char* sorvan_read_head_json(const char* path, uint64_t n) noexcept {
  return sorvan_read_head(path, n);
}

// The schema text is built by srvn_schema_json from the opened file alone; no rows are read.
SORVAN_EXPORT const char* sorvan_read_schema(const char* path) noexcept {
  auto p = c_str_to_string(path);
  if (!p) return fail<Stage::FileQuery>(p.error_value());
  auto file = open_srvn_file(*p);
  if (!file) return fail<Stage::FileQuery>(file.error_value());
  return set_result_string(srvn_schema_json(*file));
}
