// Exported SRVN file functions: writing frames, loading files and the file
// queries (row count, statistics, head, schema).
#include <mutex>
#include <optional>
#include <string>

#include "engine/runtime/staging.h"
#include "engine/formats/srvn/frame_writer.h"
#include "engine/formats/srvn/reader.h"
#include "engine/formats/srvn/writer.h"
#include "engine/pipeline/block_stream.h"
#include "engine/render/json_cells.h"
#include "capi/helper.h"
#include "sorvan.h"

using namespace sorvan;

SORVAN_EXPORT int64_t sorvan_to_srvn(const sorvan_frame* h, const char* path) noexcept {
  if (!h) return -1;
  auto p = c_str_to_string(path);
  if (!p) return -2;
  if (h->total_rows == 0) return 0;
  auto failure = write_frame_srvn(*h, *p);
  if (!failure) return 1;
  switch (failure->step) {
    case SrvnWriteStep::Create:
      print_err("[SorvaN Native] Init Failed: {}", failure->message);
      return -3;
    case SrvnWriteStep::Block:
      print_err("[SorvaN Native] Block Write Failed: {}", failure->message);
      return -4;
    case SrvnWriteStep::Finish:
      print_err("[SorvaN Native] Finish Failed: {}", failure->message);
      return -5;
  }
  return -5;
}

SORVAN_EXPORT int64_t sorvan_write_parquet(const char* path) noexcept {
  auto p = c_str_to_string(path);
  if (!p) return -1;
  std::lock_guard<std::mutex> lock(staged_frame_mutex());
  const Frame& staged = staged_frame_locked();
  if (staged.total_rows == 0) return -2;
  auto failure = write_frame_srvn(staged, *p);
  if (!failure) return static_cast<int64_t>(staged.total_rows);
  switch (failure->step) {
    case SrvnWriteStep::Create: return -3;
    case SrvnWriteStep::Block: return -4;
    case SrvnWriteStep::Finish: return -5;
  }
  return -5;
}

SORVAN_EXPORT int64_t sorvan_write_sharded_parquet(const sorvan_frame* h, const char* base_path,
                                                   int64_t rows_per_shard) noexcept {
  if (!h) return -1;
  auto p = c_str_to_string(base_path);
  // An empty base path names no file (shards would land in the working
  // directory as "_0.parquet").
  if (!p || p->empty()) return -2;
  if (h->total_rows == 0) return 0;
  auto r = write_frame_sharded(*h, *p, rows_per_shard);
  if (!r.failure) return static_cast<int64_t>(r.rows);
  switch (r.failure->step) {
    case SrvnWriteStep::Finish:
      print_err("[NATIVE ERROR] Failed closing shard {}: {}", r.failure->shard, r.failure->message);
      return -3;
    case SrvnWriteStep::Create:
      print_err("[NATIVE ERROR] Failed creating shard: {}", r.failure->message);
      return -4;
    case SrvnWriteStep::Block:
      return -5;
  }
  return -5;
}

SORVAN_EXPORT sorvan_frame* sorvan_load_manager_srvn(const char* path, int64_t limit) noexcept {
  auto p = c_str_to_string(path);
  if (!p) return nullptr;
  auto file = open_srvn_file(*p);
  if (!file) {
    print_err("[SorvaN Gap12] Failed to open SRVN '{}': {}", *p, file.error());
    return nullptr;
  }
  const bool no_columns = file->columns.empty();
  auto source = open_srvn_source(std::move(file).value(), limit < 1 ? UINT64_MAX : static_cast<uint64_t>(limit));
  if (!source) {
    print_err("[SorvaN Gap12] Failed to read SRVN: {}", source.error());
    return nullptr;
  }
  // A file without columns holds nothing to load; a file with columns and no
  // rows loads as an empty frame of its schema.
  if (no_columns) {
    print_err("[SorvaN Gap12] SRVN returned 0 rows or no columns");
    return nullptr;
  }
  auto frame = collect_frame(**source);
  if (!frame) {
    print_err("[SorvaN Gap12] Failed to read SRVN: {}", frame.error());
    return nullptr;
  }
  return into_handle(std::move(frame).value());
}

SORVAN_EXPORT int64_t sorvan_srvn_count(const char* path) noexcept {
  auto p = c_str_to_string(path);
  if (!p) return -1;
  auto file = open_srvn_file(*p);
  if (!file) return -1;
  return static_cast<int64_t>(file->total_rows);
}

namespace {

// The opened file and the column name of a per-column export; nullopt when
// either text is unusable or the file does not open.
struct FileColumn {
  SrvnFile file;
  std::string column;
};
std::optional<FileColumn> open_file_column(const char* path, const char* column) {
  auto p = c_str_to_string(path);
  auto c = c_str_to_string(column);
  if (!p || !c) return std::nullopt;
  auto file = open_srvn_file(*p);
  if (!file) return std::nullopt;
  return FileColumn{std::move(file).value(), std::move(c).value()};
}

double extreme(const char* path, const char* column, bool want_min) {
  auto fc = open_file_column(path, column);
  if (!fc) return -1.0;
  auto r = want_min ? srvn_column_min(fc->file, fc->column) : srvn_column_max(fc->file, fc->column);
  return r ? *r : -1.0;
}

}  // namespace

SORVAN_EXPORT double sorvan_srvn_min(const char* path, const char* column) noexcept {
  return extreme(path, column, true);
}

SORVAN_EXPORT double sorvan_srvn_max(const char* path, const char* column) noexcept {
  return extreme(path, column, false);
}

SORVAN_EXPORT double sorvan_srvn_mean(const char* path, const char* column) noexcept {
  auto fc = open_file_column(path, column);
  if (!fc) return -1.0;
  auto r = srvn_column_sum(fc->file, fc->column);
  if (!r) return -1.0;
  if (!r->numeric || r->count == 0) return 0.0;
  return r->sum / static_cast<double>(r->count);
}

SORVAN_EXPORT double sorvan_column_sum(const char* path, const char* column) noexcept {
  auto fc = open_file_column(path, column);
  if (!fc) return -1.0;
  auto r = srvn_column_sum(fc->file, fc->column);
  if (!r) return 0.0;
  return r->sum;
}

SORVAN_EXPORT const char* sorvan_read_head(const char* path, uint64_t n) noexcept {
  auto p = c_str_to_string(path);
  if (!p) return nullptr;
  auto file = open_srvn_file(*p);
  if (!file) return nullptr;
  auto source = open_srvn_source(std::move(file).value(), n);
  if (!source) return nullptr;
  auto frame = collect_frame(**source);
  if (!frame) return nullptr;
  return set_result_string(frame_to_json_records(*frame, 0, UINT64_MAX));
}

SORVAN_EXPORT const char* sorvan_read_head_json(const char* path, uint64_t n) noexcept {
  return sorvan_read_head(path, n);
}

SORVAN_EXPORT const char* sorvan_read_schema(const char* path) noexcept {
  auto p = c_str_to_string(path);
  if (!p) return nullptr;
  auto file = open_srvn_file(*p);
  if (!file) return nullptr;
  return set_result_string(srvn_schema_json(*file));
}
