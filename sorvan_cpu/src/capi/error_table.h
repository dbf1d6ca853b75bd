// The failure table of the C interface: for every stage at which an exported
// function can fail (and, where it matters, the kind of the error), the value
// the function returns and the one stderr line it prints.
//
// An export that fails returns `fail<Stage::X>(...)`:
//
//   auto r = slice_frame(*h, start, len);
//   if (!r) return fail<Stage::Slice>(r.error_value());     // prints, returns NULL
//   if (!name) return fail<Stage::FillNaName>();             // silent, returns -2
//   return fail<Stage::GroupByAggUnknown>(fn, column);       // line with arguments
//
// The line format holds one "{}" per argument: first the arguments given after
// the error, then (for rows that show it) the error's message. The number of
// placeholders is checked against the call at compile time, so a row and its
// callers cannot disagree. `fail` returns int64_t for rows that return a code,
// double for rows that return a number, nullptr for rows that return NULL and
// std::string for rows that return a text (an export's fallback text, such as
// "[]", which the export hands out as its owned or thread-local result).
//
// A failure the export survives (it falls back to another road and goes on)
// prints its row's line through `note_failure<Stage::X>(...)`, which returns
// nothing; such rows are notes, and `fail` refuses them (and `note_failure`
// every other row) at compile time.
//
// A stage has one row for any error kind and may add rows for single kinds; a
// kind row shares the stage's return type and arguments and overrides its
// value, text and line.
//
// Lines are printed through the engine's report writer (base/report.h), one
// write each; control characters are escaped, newlines too unless the row
// keeps them (rows whose line has always been several lines when the error
// text is).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "engine/base/result.h"

namespace sorvan {

// The stages, grouped by the exports that use them (one comment line per
// family names the exports).
enum class Stage : uint16_t {
  // Any export returning a pointer: an argument is null or not usable text.
  NullArgument,

  // sorvan_legacy_ping
  PingSender,
  // sorvan_get_row_count
  RowCountFrame,
  // sorvan_get_f64_buffer (after the arguments: missing column, wrong type, several blocks)
  F64Buffer,
  // sorvan_slice_manager, sorvan_tail_manager
  Slice,

  // sorvan_series_add / _sub / _mul / _div / _mod
  SeriesAddAlign,
  SeriesAlign,
  SeriesAddColumn,
  SeriesColumn,
  SeriesCompute,
  // sorvan_math_add / _sub / _minmax
  MathColumn,
  MathLength,
  // sorvan_fill_na
  FillNaFrame,
  FillNaName,
  FillNaColumn,
  // sorvan_round
  RoundFrame,
  RoundName,
  RoundColumn,

  // sorvan_agg_count / _sum / _mean / _min / _max / _std, sorvan_math_stddev
  AggArgument,
  AggColumn,
  // sorvan_filter_compare, sorvan_filter_compare_scalar
  Filter,
  // sorvan_apply_filter
  MaskColumn,
  MaskFilter,
  // sorvan_sort_values
  Sort,

  // sorvan_load_manager_csv
  CsvOptions,
  CsvInference,
  CsvSchema,
  CsvLoad,      // the file does not open or map
  CsvLoadText,  // a fault of the text (the error names its line)
  // sorvan_scan_csv
  ScanPath,
  ScanSchema,
  ScanOptions,      // the options text is unusable
  ScanOptionsJson,  // the options text does not read as options
  ScanRead,
  ScanAppend,
  // sorvan_to_csv
  CsvWriteFrame,
  CsvWriteEmpty,  // no rows: no file is made, 0
  CsvWritePath,
  CsvWriteCreate,
  CsvWriteHeader,
  CsvWriteRows,
  CsvWriteFlush,
  // sorvan_add_column
  AddColumnFrame,
  AddColumnName,
  AddColumn,
  // sorvan_cast_column
  CastArgument,
  Cast,
  // sorvan_create_block
  CreateBlock,
  // sorvan_append_block
  AppendBlockNull,
  AppendBlock,

  // sorvan_gpu_abs / _exp / _log / _sqrt / _add / _sub / _mul / _div
  GpuColumn,
  // sorvan_gpu_sort
  GpuSort,
  GpuSortFallback,  // note: the GPU library's sort failed, the processor sorts

  // sorvan_groupby_agg
  GroupByGroupsText,
  GroupByGroupsJson,
  GroupByAggText,
  GroupByAggJson,
  GroupByAggFunction,
  GroupByAggUnknown,
  GroupBy,
  // sorvan_hash_join
  Join,

  // sorvan_load_manager_parquet
  ParquetOpen,
  ParquetMetadata,
  ParquetData,
  ParquetAppend,
  // sorvan_read_json_bytes (the reader's error kind picks the line)
  Ndjson,
  // sorvan_export_to_parquet
  ExportSource,
  ExportTarget,
  Export,

  // sorvan_sql_query
  SqlFrame,
  SqlText,
  SqlQuery,
  // sorvan_query_sql, sorvan_read_head, sorvan_read_head_json, sorvan_read_schema
  FileQuery,
  // sorvan_query_sql: the rows of a file that opened cannot be read: "[]"
  FileQueryRows,

  // sorvan_to_srvn
  SrvnWriteFrame,
  SrvnWriteEmpty,  // no rows: no file is made, 0
  SrvnWritePath,
  SrvnWriteCreate,
  SrvnWriteBlock,
  SrvnWriteFinish,
  // sorvan_write_parquet (the staged frame to an SRVN file)
  StagedWritePath,
  StagedWriteEmpty,
  StagedWriteCreate,
  StagedWriteBlock,
  StagedWriteFinish,
  // sorvan_write_sharded_parquet
  ShardFrame,
  ShardPath,
  ShardFinish,
  ShardCreate,
  ShardBlock,
  // sorvan_load_manager_srvn
  SrvnLoadOpen,
  SrvnLoadRead,
  SrvnLoadEmpty,
  // sorvan_srvn_count
  SrvnCount,
  // sorvan_srvn_min / _max / _mean, sorvan_column_sum: unusable argument or file
  SrvnStatOpen,
  // sorvan_srvn_min / _max
  SrvnExtreme,
  // sorvan_srvn_mean
  SrvnMean,
  SrvnMeanEmpty,  // no valid value
  // sorvan_column_sum
  ColumnSum,
  // sorvan_srvn_min / _max / _mean, sorvan_column_sum: a column of a type they do not read
  SrvnStatType,

  // sorvan_date_*, sorvan_decimal_* (returning frames), sorvan_str_*: the
  // function's name, then the error
  ColumnFunction,
  // sorvan_decimal_sum
  DecimalSumArgument,
  DecimalSum,
  // sorvan_decimal_get_scale
  DecimalScaleArgument,
  DecimalScaleColumn,  // a missing column or one of another type

  // Encrypted SRVN files
  // sorvan_write_srvn_encrypted (unusable frame, path or password; then a failed write)
  EncryptedWriteArgument,
  EncryptedWrite,
  // sorvan_read_srvn_encrypted
  EncryptedRead,
  // Arrow C data: sorvan_ingest_arrow_stream
  ArrowIngest,
  // Ingest family: sorvan_ingest_buffer
  IngestBufferArgument,
  IngestBuffer,
  // sorvan_import_mainframe_dat
  DatSource,
  DatTarget,
  DatSchema,
  DatRead,
  DatCreate,
  DatBlock,
  DatFinish,
  // sorvan_vasta_copy_v3
  CopyPattern,
  CopyTarget,
  CopySchema,
  CopyOptions,
  CopyExpand,
  CopyRead,
  CopyCreate,
  CopyBlock,
  CopyFinish,
  CopyStart,
  // linear algebra and nested JSON columns
  // sorvan_l1_normalize, sorvan_l2_normalize, sorvan_matmul, sorvan_pca: the function's name, then the error
  Linalg,
  // sorvan_cosine_sim
  LinalgValueArgument,
  LinalgValue,
  // sorvan_explode, sorvan_unnest, sorvan_json_extract: the function's name, then the error
  Nested,
  // sorvan_unique: an unreadable column gives "[]"
  Unique,
  // sorvan_value_counts: an unknown column gives {"error": "..."}, any other failure "{}"
  ValueCounts,
  // window functions and fills: sorvan_rank, _row_number, _lag, _lead,
  // _rolling_mean, _ffill, _bfill, _interpolate; reshaping: sorvan_pivot_table, _melt
  WindowOffset,
  WindowSize,
  Window,
  PivotArgument,
  PivotAggUnknown,
  Pivot,
  MeltArgument,
  MeltList,
  Melt,
  // spill family
  // sorvan_spill_to_disk
  SpillToDiskFrame,
  SpillToDiskPath,
  SpillToDisk,
  // sorvan_spill_from_disk
  SpillFromDisk,
  // sorvan_external_sort
  ExternalSort,
  // sorvan_chunked_groupby
  ChunkedGroupBy,
  // sorvan_groupby_agg_srvn
  SrvnGroupByPath,
  SrvnGroupByGroupsText,
  SrvnGroupByGroupsJson,
  SrvnGroupByAggText,
  SrvnGroupByAggJson,
  SrvnGroupByAggFunction,
  SrvnGroupByAggUnknown,
  SrvnGroupBy,
  // Versions, contracts and quarantine:
  // sorvan_validate_contract (after its arguments)
  Contract,
  // sorvan_version_write, sorvan_version_delete: a NULL or non-UTF-8 argument
  VersionArgument,
  // sorvan_version_write
  VersionWrite,
  // sorvan_version_read (after its arguments)
  VersionRead,
  // sorvan_version_list: no store or an unreadable index gives "[]"
  VersionList,
  // sorvan_version_delete
  VersionDelete,
  // PostgreSQL: sorvan_scan_sql (a NULL argument answers through NullArgument)
  PgScan,
  // sorvan_execute_sql
  PgExecuteConn,
  PgExecuteStatement,
  PgExecute,
  // sorvan_write_sql
  PgWriteFrame,
  PgWriteConn,
  PgWriteTable,
  PgWriteMode,
  PgWriteConflict,
  PgWrite,
  // sorvan_write_sql_srvn
  PgSrvnPath,
  PgSrvnConn,
  PgSrvnTable,
  PgSrvnMode,
  PgSrvnKeys,
  PgSrvnMissing,
  PgSrvnEmptyConn,
  PgSrvn,
  // lazy plans and live queries
  // sorvan_lazy_scan_csv
  LazyScanPath,
  // sorvan_lazy_filter, _select, _limit, _collect, _describe, _stats: a NULL plan
  LazyPlanNull,
  // sorvan_lazy_filter
  LazyFilterColumn,
  LazyFilterOpText,
  LazyFilterOp,
  // sorvan_lazy_select
  LazySelectText,
  LazySelectJson,
  LazySelectArray,
  // sorvan_lazy_limit
  LazyLimit,
  // sorvan_lazy_collect
  LazyCollect,
  // sorvan_live_query_start
  LiveQueryPath,
  LiveQuerySql,
  // sorvan_live_query_take: no result newer than the last one taken
  LiveQueryNoResult,
  // sorvan_live_query_version
  LiveQueryHandle,
  // MySQL: sorvan_read_mysql (a NULL argument answers through NullArgument)
  MysqlRead,
  // sorvan_execute_mysql
  MysqlExecuteUrl,
  MysqlExecuteSql,
  MysqlExecute,
  // sorvan_write_mysql
  MysqlWriteFrame,
  MysqlWriteUrl,
  MysqlWriteTable,
  MysqlWriteMode,
  MysqlWriteKeys,
  MysqlWrite,
  MysqlBulkFallback,  // note: LOAD DATA LOCAL was refused by the server or rolled back; the rows go as inserts
  // cloud object stores: sorvan_cloud_read_csv, sorvan_cloud_read_srvn, sorvan_cloud_write_srvn
  CloudReadCsv,
  CloudReadSrvn,
  CloudWriteFrame,
  CloudWriteUrl,
  CloudWrite,
  // MongoDB: sorvan_read_mongodb (a NULL argument answers through NullArgument)
  MongoRead,
  // sorvan_write_mongodb
  MongoWriteFrame,
  MongoWriteUri,
  MongoWriteNamespace,
  MongoWriteMode,
  MongoWrite,
  // sorvan_execute_mongodb
  MongoExecuteUri,
  MongoExecuteDatabase,
  MongoExecuteCommand,
  MongoExecute,
  // Frame exchange: sorvan_flight_register (a NULL or non-UTF-8 name, a NULL frame)
  FlightRegisterArgument,
  FlightRegister,
  // sorvan_flight_start
  FlightStart,
  // sorvan_flight_read (a NULL or non-UTF-8 argument answers through NullArgument)
  FlightRead,
  // cluster: sorvan_cluster_worker_* and sorvan_cluster_* (a NULL or non-UTF-8
  // argument answers silently through ClusterArgument or NullArgument)
  ClusterArgument,
  ClusterWorkerStart,
  ClusterWorkerRegister,
  ClusterConnectJson,
  ClusterScatter,
  ClusterScatterResilient,
  ClusterCheckpoint,
  ClusterSql,
  ClusterSqlResilient,
  // notes of the resilient calls: a worker found dead by a scatter (the
  // coordinator's line), a dead worker skipped, a worker that failed a query
  ClusterScatterWorkerDown,
  ClusterWorkerSkipped,
  ClusterWorkerFailed,
  // SQL Server: sorvan_sqlserver_config_ok
  SqlServerConfigArgument,
  SqlServerConfig,
  // sorvan_read_sqlserver (a NULL argument answers through NullArgument)
  SqlServerRead,
  // sorvan_execute_sqlserver
  SqlServerExecuteConn,
  SqlServerExecuteStatement,
  SqlServerExecute,
  // sorvan_write_sqlserver
  SqlServerWriteFrame,
  SqlServerWriteConn,
  SqlServerWriteTable,
  SqlServerWriteMode,
  SqlServerWriteKeys,
  SqlServerWrite,
  // REST: sorvan_read_rest
  RestRead,
};

// What a failing export returns.
enum class Ret : uint8_t {
  Code,   // a signed 64-bit status
  Null,   // NULL
  Value,  // a double
  Text,   // a text (the row's `text`)
  Note,   // nothing: the export goes on (note_failure)
};

// A row applies to errors of one kind, or of any kind.
enum class KindMatch : uint8_t {
  InvalidInput,
  Io,
  NotFound,
  Type,
  Corrupt,
  Unsupported,
  Internal,
  OutOfMemory,
  Budget,
  Any,
};

static_assert(static_cast<int>(KindMatch::Budget) == static_cast<int>(ErrorKind::Budget) &&
                  static_cast<int>(KindMatch::Any) == static_cast<int>(ErrorKind::Budget) + 1,
              "KindMatch names the error kinds in their order, then Any");

struct FailRow {
  Stage stage;
  KindMatch kind;
  Ret ret;
  int64_t code;           // Ret::Code
  double value;           // Ret::Value
  std::string_view line;  // empty: the failure prints nothing
  bool shows_error;       // the error's message fills the last "{}"
  std::string_view text;  // Ret::Text: the text returned (a format: "{{" is "{")
  bool text_shows_error;  // the text's one "{}" holds the error's message as a JSON string
  bool keeps_newlines;    // newlines in the line are printed as they are
};

namespace fail_table {

constexpr FailRow code(Stage s, int64_t c, std::string_view line = {}, bool err = false) {
  return {s, KindMatch::Any, Ret::Code, c, 0.0, line, err, {}, false, false};
}
constexpr FailRow null(Stage s, std::string_view line = {}, bool err = false) {
  return {s, KindMatch::Any, Ret::Null, 0, 0.0, line, err, {}, false, false};
}
constexpr FailRow value(Stage s, double v, std::string_view line = {}, bool err = false) {
  return {s, KindMatch::Any, Ret::Value, 0, v, line, err, {}, false, false};
}
// A failure answered with a text; `returned` is a format ("{{}}" for "{}").
constexpr FailRow text(Stage s, std::string_view returned, bool err_in_text = false) {
  return {s, KindMatch::Any, Ret::Text, 0, 0.0, {}, false, returned, err_in_text, false};
}
// A failure the export survives: it prints its line and the export goes on.
constexpr FailRow note(Stage s, std::string_view line, bool err = false) {
  return {s, KindMatch::Any, Ret::Note, 0, 0.0, line, err, {}, false, false};
}
constexpr FailRow keeping_newlines(FailRow row) {
  row.keeps_newlines = true;
  return row;
}
constexpr FailRow for_kind(FailRow row, ErrorKind k) {
  row.kind = static_cast<KindMatch>(k);
  return row;
}
constexpr bool E = true;  // the line shows the error's message

// The one table. The lines are the exact text printed, without the newline.
inline constexpr FailRow kRows[] = {
    null(Stage::NullArgument),

    code(Stage::PingSender, -1),
    code(Stage::RowCountFrame, -1),
    null(Stage::F64Buffer, "[SorvaN Buffer] {}", E),
    null(Stage::Slice, "[SorvaN Core] Slice failed: {}", E),

    null(Stage::SeriesAddAlign, "[SorvaN Compute] Alignment Error: Left has {} rows, Right has {} rows."),
    null(Stage::SeriesAlign, "[SorvaN Compute] Alignment Error: Left {} vs Right {}"),
    null(Stage::SeriesAddColumn, "{}", E),
    null(Stage::SeriesColumn),
    null(Stage::SeriesCompute, "[SorvaN Compute] {} Failed: {}", E),
    null(Stage::MathColumn, "[SorvaN Math] {} error: {}", E),
    null(Stage::MathLength, "[SorvaN Math] {} error: Length mismatch: {} vs {}"),
    code(Stage::FillNaFrame, -1),
    code(Stage::FillNaName, -2),
    code(Stage::FillNaColumn, -3, "[SorvaN Core] fill_na failed for '{}': {}", E),
    // A column of a type the edit does not take is a type error, not a missing column.
    for_kind(code(Stage::FillNaColumn, -4, "[SorvaN Core] fill_na failed for '{}': {}", E), ErrorKind::Type),
    code(Stage::RoundFrame, -1),
    code(Stage::RoundName, -2),
    code(Stage::RoundColumn, -3, "[SorvaN Core] round failed for '{}': {}", E),
    for_kind(code(Stage::RoundColumn, -4, "[SorvaN Core] round failed for '{}': {}", E), ErrorKind::Type),

    value(Stage::AggArgument, 0.0),
    value(Stage::AggColumn, 0.0, "[SorvaN Aggregation] Error extracting '{}': {}", E),
    null(Stage::Filter, "[SorvaN Filter] Error: {}", E),
    null(Stage::MaskColumn, "{}", E),
    null(Stage::MaskFilter, "[SorvaN] Filter Error: {}", E),
    null(Stage::Sort, "[SorvaN Sort] {}", E),

    null(Stage::CsvOptions, "[SorvaN Core] Invalid CSV options: {}", E),
    null(Stage::CsvInference, "[SorvaN Core] CRITICAL: Inference Failed: {}", E),
    null(Stage::CsvSchema, "[SorvaN Core] CRITICAL: Invalid Schema JSON: {}", E),
    null(Stage::CsvLoad, "[SorvaN Core] CRITICAL: Failed to read blocks from CSV."),
    null(Stage::CsvLoadText, "[SorvaN Core] CRITICAL: Failed to read blocks from CSV: {}", E),
    code(Stage::ScanPath, -1),
    code(Stage::ScanSchema, -2),
    code(Stage::ScanOptions, -3),
    code(Stage::ScanOptionsJson, -3, "[SorvaN Core] Invalid CSV options: {}", E),
    code(Stage::ScanRead, -4, "[SorvaN Core] CSV scan failed: {}", E),
    code(Stage::ScanAppend, -5),
    code(Stage::CsvWriteFrame, -1),
    code(Stage::CsvWriteEmpty, 0),
    code(Stage::CsvWritePath, -2),
    code(Stage::CsvWriteCreate, -3, "[SorvaN CSV] Init Failed: {}", E),
    code(Stage::CsvWriteHeader, -4, "[SorvaN CSV] Header Write Failed: {}", E),
    code(Stage::CsvWriteRows, -5, "[SorvaN CSV] Block Write Failed: {}", E),
    code(Stage::CsvWriteFlush, -6, "[SorvaN CSV] Flush Failed: {}", E),
    code(Stage::AddColumnFrame, -1),
    code(Stage::AddColumnName, -2),
    code(Stage::AddColumn, -3, "[SorvaN Core] Failed to add column '{}': {}", E),
    code(Stage::CastArgument, -1),
    code(Stage::Cast, -1, "[SorvaN Cast Error] {}", E),
    null(Stage::CreateBlock),
    code(Stage::AppendBlockNull, -1),
    code(Stage::AppendBlock, -2),

    null(Stage::GpuColumn, "[SorvaN GPU] {} error: {}", E),
    null(Stage::GpuSort, "[SorvaN GPU Sort] {}", E),
    note(Stage::GpuSortFallback, "[SorvaN GPU Sort] GPU sort failed, continuing with CPU: {}", E),

    null(Stage::GroupByGroupsText, "[SorvaN GroupBy] Invalid group_cols_json pointer: {}", E),
    null(Stage::GroupByGroupsJson, "[SorvaN GroupBy] Failed to parse group_cols_json: {}", E),
    null(Stage::GroupByAggText, "[SorvaN GroupBy] Invalid agg_json pointer: {}", E),
    null(Stage::GroupByAggJson, "[SorvaN GroupBy] Failed to parse agg_json: {}", E),
    null(Stage::GroupByAggFunction, "[SorvaN GroupBy] Agg function for '{}' must be a string"),
    null(Stage::GroupByAggUnknown, "[SorvaN GroupBy] Unknown aggregation '{}' for column '{}'"),
    null(Stage::GroupBy, "[SorvaN GroupBy] Error: {}", E),
    null(Stage::Join, "[NATIVE ERROR] Join failed: {}", E),

    null(Stage::ParquetOpen, "[SorvaN Gap12] Failed to open Parquet '{}': {}", E),
    null(Stage::ParquetMetadata, "[SorvaN Gap12] Failed to build Parquet reader: {}", E),
    null(Stage::ParquetData, "[SorvaN Gap12] Parquet batch read error: {}", E),
    null(Stage::ParquetAppend, "[SorvaN Gap12] append_block Parquet batch failed: {}", E),
    // A line past the first lines that is no JSON object (Corrupt), a text
    // column over 4 GiB (Unsupported).
    null(Stage::Ndjson, "[SorvaN Error] JSON Parse Error: {}", E),
    // A line among the first ones is no JSON object: no column set to infer.
    for_kind(null(Stage::Ndjson, "[SorvaN Error] Schema Inference Failed: {}", E), ErrorKind::InvalidInput),
    // No record at all; the reader's message is the whole line after the tag.
    for_kind(null(Stage::Ndjson, "[SorvaN Error] {}", E), ErrorKind::NotFound),
    for_kind(null(Stage::Ndjson, "[SorvaN Error] Append Failed: {}", E), ErrorKind::Internal),
    code(Stage::ExportSource, -1),
    code(Stage::ExportTarget, -2),
    code(Stage::Export, -3, "[SorvaN Export] Parquet export failed: {}", E),

    null(Stage::SqlFrame, "[SorvaN SQL] mgr_ptr is null"),
    null(Stage::SqlText, "[SorvaN SQL] invalid sql string: {}", E),
    null(Stage::SqlQuery, "[SorvaN SQL] query error: {}", E),
    null(Stage::FileQuery),
    text(Stage::FileQueryRows, "[]"),

    code(Stage::SrvnWriteFrame, -1),
    code(Stage::SrvnWriteEmpty, 0),
    code(Stage::SrvnWritePath, -2),
    code(Stage::SrvnWriteCreate, -3, "[SorvaN Native] Init Failed: {}", E),
    code(Stage::SrvnWriteBlock, -4, "[SorvaN Native] Block Write Failed: {}", E),
    code(Stage::SrvnWriteFinish, -5, "[SorvaN Native] Finish Failed: {}", E),
    code(Stage::StagedWritePath, -1),
    code(Stage::StagedWriteEmpty, -2),
    code(Stage::StagedWriteCreate, -3),
    code(Stage::StagedWriteBlock, -4),
    code(Stage::StagedWriteFinish, -5),
    code(Stage::ShardFrame, -1),
    code(Stage::ShardPath, -2),
    code(Stage::ShardFinish, -3, "[NATIVE ERROR] Failed closing shard {}: {}", E),
    code(Stage::ShardCreate, -4, "[NATIVE ERROR] Failed creating shard: {}", E),
    code(Stage::ShardBlock, -5),
    null(Stage::SrvnLoadOpen, "[SorvaN Gap12] Failed to open SRVN '{}': {}", E),
    null(Stage::SrvnLoadRead, "[SorvaN Gap12] Failed to read SRVN: {}", E),
    null(Stage::SrvnLoadEmpty, "[SorvaN Gap12] SRVN returned 0 rows or no columns"),
    code(Stage::SrvnCount, -1),
    value(Stage::SrvnStatOpen, -1.0),
    value(Stage::SrvnExtreme, -1.0),
    value(Stage::SrvnMean, -1.0),
    value(Stage::SrvnMeanEmpty, 0.0),
    value(Stage::ColumnSum, 0.0),
    // A column the statistics do not read gives 0.0, with its line.
    value(Stage::SrvnStatType, 0.0, "[SorvaN SRVN] {}: {}", E),

    null(Stage::ColumnFunction, "[SorvaN {}] {}", E),
    value(Stage::DecimalSumArgument, std::numeric_limits<double>::quiet_NaN()),
    value(Stage::DecimalSum, std::numeric_limits<double>::quiet_NaN(), "[SorvaN decimal_sum] {}", E),
    code(Stage::DecimalScaleArgument, -1),
    code(Stage::DecimalScaleColumn, -1),

    // Encrypted SRVN files
    code(Stage::EncryptedWriteArgument, -1),
    code(Stage::EncryptedWrite, -1, "[SorvaN Encryption] write error: {}", E),
    null(Stage::EncryptedRead, "[SorvaN Encryption] read error: {}", E),
    // Arrow C data, ingest family
    null(Stage::ArrowIngest, "[SorvaN Arrow Bridge Error] {}", E),
    code(Stage::IngestBufferArgument, 0),
    // The call reads nothing: it always answers with this line and 0.
    code(Stage::IngestBuffer, 0, "[SorvaN] Warning: Layout parsing via JSON not fully wired in v0.1 API wrapper."),
    code(Stage::DatSource, -1),
    code(Stage::DatTarget, -2),
    code(Stage::DatSchema, -3),
    code(Stage::DatRead, -4, "[NATIVE ERROR] DAT Read Failed: {}", E),
    code(Stage::DatCreate, -5, "[NATIVE ERROR] Writer Initialization Failed: {}", E),
    code(Stage::DatBlock, -6, "[NATIVE ERROR] Block Write Failed: {}", E),
    code(Stage::DatFinish, -7, "[NATIVE ERROR] File Close Failed: {}", E),
    code(Stage::CopyPattern, -1),
    code(Stage::CopyTarget, -2),
    code(Stage::CopySchema, -3),
    code(Stage::CopyOptions, -4, "[SorvaN Copy] Invalid options: {}", E),
    code(Stage::CopyExpand, -5),
    code(Stage::CopyRead, -6, "[SorvaN Copy] Failed to read '{}': {}", E),
    code(Stage::CopyCreate, -7, "[SorvaN Copy] Failed to create '{}': {}", E),
    code(Stage::CopyBlock, -8, "[SorvaN Copy] Block write to '{}' failed: {}", E),
    code(Stage::CopyFinish, -9, "[SorvaN Copy] Failed to finish '{}': {}", E),
    code(Stage::CopyStart, -12, "[SorvaN Copy] {}", E),
    // linear algebra and nested JSON columns
    null(Stage::Linalg, "[SorvaN linalg] {}: {}", E),
    value(Stage::LinalgValueArgument, 0.0),
    value(Stage::LinalgValue, 0.0, "[SorvaN linalg] {}: {}", E),
    null(Stage::Nested, "[SorvaN {}] {}", E),
    text(Stage::Unique, "[]"),
    text(Stage::ValueCounts, "{{}}"),
    for_kind(text(Stage::ValueCounts, "{{\"error\": {}}}", E), ErrorKind::NotFound),
    // window functions, fills and reshaping
    null(Stage::WindowOffset, "[SorvaN {}] offset must be >= 0, got {}"),
    null(Stage::WindowSize, "[SorvaN rolling_mean] window_size must be >= 1, got {}"),
    null(Stage::Window, "[SorvaN {}] {}", E),
    null(Stage::PivotArgument, "[SorvaN pivot_table] {}: {}", E),
    null(Stage::PivotAggUnknown, "[SorvaN pivot_table] Unknown aggregation function '{}'"),
    null(Stage::Pivot, "[SorvaN pivot_table] Error: {}", E),
    null(Stage::MeltArgument, "[SorvaN melt] {}: {}", E),
    null(Stage::MeltList, "[SorvaN melt] Failed to parse {}: {}", E),
    null(Stage::Melt, "[SorvaN melt] Error: {}", E),
    // spill family
    code(Stage::SpillToDiskFrame, -1),
    code(Stage::SpillToDiskPath, -2, "[SorvaN spill_to_disk] {}", E),
    code(Stage::SpillToDisk, -3, "[SorvaN spill_to_disk] {}", E),
    null(Stage::SpillFromDisk, "[SorvaN spill_from_disk] {}", E),
    null(Stage::ExternalSort, "[SorvaN external_sort] {}", E),
    null(Stage::ChunkedGroupBy, "[SorvaN chunked_groupby] {}", E),
    null(Stage::SrvnGroupByPath, "[SorvaN Gap13] Invalid path pointer: {}", E),
    null(Stage::SrvnGroupByGroupsText, "[SorvaN Gap13] Invalid group_cols_json: {}", E),
    null(Stage::SrvnGroupByGroupsJson, "[SorvaN Gap13] Failed to parse group_cols_json: {}", E),
    null(Stage::SrvnGroupByAggText, "[SorvaN Gap13] Invalid agg_json: {}", E),
    null(Stage::SrvnGroupByAggJson, "[SorvaN Gap13] Failed to parse agg_json: {}", E),
    null(Stage::SrvnGroupByAggFunction, "[SorvaN Gap13] Agg function for '{}' must be a string"),
    null(Stage::SrvnGroupByAggUnknown, "[SorvaN Gap13] Unknown agg function '{}' for col '{}'"),
    null(Stage::SrvnGroupBy, "[SorvaN Gap13] Streaming GroupBy failed: {}", E),
    // Versions, contracts and quarantine.
    null(Stage::Contract, "[SorvaN Contract] validation error: {}", E),
    code(Stage::VersionArgument, -1),
    code(Stage::VersionWrite, -1, "[SorvaN TimeTravel] write error: {}", E),
    null(Stage::VersionRead, "[SorvaN TimeTravel] read error: {}", E),
    text(Stage::VersionList, "[]"),
    code(Stage::VersionDelete, -1, "[SorvaN TimeTravel] delete error: {}", E),
    // PostgreSQL
    null(Stage::PgScan, "[SorvaN Error] SQL Scan Failed: {}", E),
    code(Stage::PgExecuteConn, -1),
    code(Stage::PgExecuteStatement, -2),
    code(Stage::PgExecute, -100, "[SorvaN] execute_sql (postgres) error: {}", E),
    code(Stage::PgWriteFrame, -1),
    code(Stage::PgWriteConn, -2),
    code(Stage::PgWriteTable, -3),
    code(Stage::PgWriteMode, -4),
    code(Stage::PgWriteConflict, -5),
    code(Stage::PgWrite, -100, "[SorvaN] write_sql (postgres) error: {}", E),
    code(Stage::PgSrvnPath, -1),
    code(Stage::PgSrvnConn, -2),
    code(Stage::PgSrvnTable, -3),
    code(Stage::PgSrvnMode, -4),
    code(Stage::PgSrvnKeys, -5),
    code(Stage::PgSrvnMissing, -10),
    code(Stage::PgSrvnEmptyConn, -20),
    code(Stage::PgSrvn, -100, "[SorvaN] sorvan_write_sql_srvn error: {}", E),
    // lazy plans and live queries
    null(Stage::LazyScanPath, "[SorvaN lazy_scan_csv] invalid path pointer"),
    null(Stage::LazyPlanNull),
    null(Stage::LazyFilterColumn, "[SorvaN lazy_filter] invalid col_name pointer"),
    null(Stage::LazyFilterOpText, "[SorvaN lazy_filter] invalid op pointer"),
    null(Stage::LazyFilterOp, "[SorvaN lazy_filter] unknown op '{}'"),
    null(Stage::LazySelectText, "[SorvaN lazy_select] invalid cols_json pointer"),
    null(Stage::LazySelectJson, "[SorvaN lazy_select] JSON parse error: {}", E),
    null(Stage::LazySelectArray, "[SorvaN lazy_select] cols_json must be a JSON array"),
    null(Stage::LazyLimit, "[SorvaN lazy_limit] n must be > 0, got {}"),
    null(Stage::LazyCollect, "[SorvaN lazy_collect] {}", E),
    null(Stage::LiveQueryPath, "[SorvaN LiveQuery] invalid path: {}", E),
    null(Stage::LiveQuerySql, "[SorvaN LiveQuery] invalid sql: {}", E),
    null(Stage::LiveQueryNoResult),
    code(Stage::LiveQueryHandle, -1),
    // MySQL
    null(Stage::MysqlRead, "[SorvaN Error] MySQL Scan Failed: {}", E),
    code(Stage::MysqlExecuteUrl, -1),
    code(Stage::MysqlExecuteSql, -2),
    code(Stage::MysqlExecute, -100, "[SorvaN] sorvan_execute_mysql error: {}", E),
    code(Stage::MysqlWriteFrame, -1),
    code(Stage::MysqlWriteUrl, -2),
    code(Stage::MysqlWriteTable, -3),
    code(Stage::MysqlWriteMode, -4),
    code(Stage::MysqlWriteKeys, -5),
    code(Stage::MysqlWrite, -100, "[SorvaN] sorvan_write_mysql error: {}", E),
    keeping_newlines(note(Stage::MysqlBulkFallback,
                          "[SorvaN MySQL] LOAD DATA LOCAL INFILE failed ({}), falling back to chunked batch insert")),
    // cloud object stores
    null(Stage::CloudReadCsv, "[SorvaN Cloud CSV] {}", E),
    null(Stage::CloudReadSrvn, "[SorvaN Cloud SRVN] {}", E),
    code(Stage::CloudWriteFrame, -1, "[SorvaN Cloud Write] mgr_ptr is null"),
    code(Stage::CloudWriteUrl, -2, "[SorvaN Cloud Write] {}", E),
    code(Stage::CloudWrite, -3, "[SorvaN Cloud Write] {}", E),
    // MongoDB
    null(Stage::MongoRead, "[SorvaN Error] MongoDB Scan Failed: {}", E),
    code(Stage::MongoWriteFrame, -1),
    code(Stage::MongoWriteUri, -2),
    code(Stage::MongoWriteNamespace, -3),
    code(Stage::MongoWriteMode, -4),
    code(Stage::MongoWrite, -100, "[SorvaN] sorvan_write_mongodb error: {}", E),
    code(Stage::MongoExecuteUri, -1),
    code(Stage::MongoExecuteDatabase, -2),
    code(Stage::MongoExecuteCommand, -3),
    code(Stage::MongoExecute, -100, "[SorvaN] sorvan_execute_mongodb error: {}", E),
    // Frame exchange
    code(Stage::FlightRegisterArgument, -1),
    code(Stage::FlightRegister, -1, "[SorvaN Flight] register error: {}", E),
    code(Stage::FlightStart, -1, "[SorvaN Flight] start error: {}", E),
    null(Stage::FlightRead, "[SorvaN Flight] read error: {}", E),
    // cluster
    code(Stage::ClusterArgument, -1),
    code(Stage::ClusterWorkerStart, -1, "[SorvaN Cluster] worker_start error: {}", E),
    code(Stage::ClusterWorkerRegister, -1, "[SorvaN Cluster] worker_register error: {}", E),
    null(Stage::ClusterConnectJson, "[SorvaN Cluster] connect: bad nodes JSON: {}", E),
    code(Stage::ClusterScatter, -1, "[SorvaN Cluster] scatter error: {}", E),
    code(Stage::ClusterScatterResilient, -1, "[SorvaN Cluster] scatter_resilient error: {}", E),
    code(Stage::ClusterCheckpoint, -1, "[SorvaN Cluster] checkpoint error: {}", E),
    null(Stage::ClusterSql, "[SorvaN Cluster] sql error: {}", E),
    null(Stage::ClusterSqlResilient, "[SorvaN Cluster] sql_resilient error: {}", E),
    // The coordinator words this line itself ("[sorvan_cluster] scatter_resilient: ... dead: ...").
    keeping_newlines(note(Stage::ClusterScatterWorkerDown, "{}")),
    keeping_newlines(note(Stage::ClusterWorkerSkipped, "[sorvan_cluster] Skipping dead worker {}")),
    keeping_newlines(note(Stage::ClusterWorkerFailed, "[sorvan_cluster] Worker {} failed ({}). Marking dead.", E)),
    // SQL Server
    code(Stage::SqlServerConfigArgument, -1),
    code(Stage::SqlServerConfig, -1, "[SorvaN MSSQL] config parse error: {}", E),
    null(Stage::SqlServerRead, "[SorvaN Error] SQL Server Scan Failed: {}", E),
    code(Stage::SqlServerExecuteConn, -1),
    code(Stage::SqlServerExecuteStatement, -2),
    code(Stage::SqlServerExecute, -100, "[SorvaN] sorvan_execute_sqlserver error: {}", E),
    code(Stage::SqlServerWriteFrame, -1),
    code(Stage::SqlServerWriteConn, -2),
    code(Stage::SqlServerWriteTable, -3),
    code(Stage::SqlServerWriteMode, -4),
    code(Stage::SqlServerWriteKeys, -5),
    code(Stage::SqlServerWrite, -100, "[SorvaN] sorvan_write_sqlserver error: {}", E),
    // REST
    null(Stage::RestRead, "[SorvaN REST] {}", E),
};

// "{}" placeholders of a line; -1 when the line holds any other brace use
// ("{{" and "}}" are literal braces).
constexpr int placeholders(std::string_view line) {
  int n = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '{') {
      if (i + 1 < line.size() && line[i + 1] == '{') { ++i; continue; }
      if (i + 1 < line.size() && line[i + 1] == '}') { ++n; ++i; continue; }
      return -1;
    }
    if (c == '}') {
      if (i + 1 < line.size() && line[i + 1] == '}') { ++i; continue; }
      return -1;
    }
  }
  return n;
}

// The row for any kind of a stage; the table index, or -1.
constexpr int base_index(Stage s) {
  int found = -1;
  for (std::size_t i = 0; i < std::size(kRows); ++i)
    if (kRows[i].stage == s && kRows[i].kind == KindMatch::Any) {
      if (found >= 0) return -2;  // two base rows
      found = static_cast<int>(i);
    }
  return found;
}

// Every stage has exactly one base row; every row's line is well formed and
// shows the error only where it has a placeholder for it; a text row's text is
// well formed with one placeholder exactly when it shows the error, and only
// text rows have a text; kind rows agree with their base row on return type
// and arguments; no kind row repeats.
constexpr bool table_is_sound() {
  for (const FailRow& r : kRows) {
    int b = base_index(r.stage);
    if (b < 0) return false;
    int p = placeholders(r.line);
    if (p < 0 || (r.shows_error && p == 0) || (r.line.empty() && r.shows_error)) return false;
    if (r.ret == Ret::Text) {
      if (placeholders(r.text) != (r.text_shows_error ? 1 : 0)) return false;
    } else if (!r.text.empty() || r.text_shows_error) {
      return false;
    }
    if (r.ret == Ret::Note && r.line.empty()) return false;  // a note that prints nothing is no note
    const FailRow& base = kRows[b];
    if (r.ret != base.ret || r.shows_error != base.shows_error || p != placeholders(base.line)) return false;
    if (r.line.empty() != base.line.empty()) return false;
  }
  for (std::size_t i = 0; i < std::size(kRows); ++i)
    for (std::size_t j = i + 1; j < std::size(kRows); ++j)
      if (kRows[i].stage == kRows[j].stage && kRows[i].kind == kRows[j].kind) return false;
  return true;
}
static_assert(table_is_sound(), "failure table: a stage lacks its base row or a row disagrees with it");

// The row for an error of `kind` at stage `s`. A kind without a row of its
// own at the stage takes the stage's base row, except a budget refusal, which
// takes the row of an invalid input (what such refusals have always been
// answered as). An allocation failure has no rows of its own: it takes the
// base row, as it did when it was reported as a refused read or write.
const FailRow& row_for(Stage s, ErrorKind kind);

// Formats the row's line and prints it through the report writer (nothing for
// a silent row).
void print_row(const FailRow& row, fmt::format_args args);

// The row's text, its placeholder (if any) holding `error` as a JSON string.
std::string text_of(const FailRow& row, const Error* error);

template <Ret R>
auto returned(const FailRow& row, const Error* error) {
  if constexpr (R == Ret::Code) return row.code;
  else if constexpr (R == Ret::Value) return row.value;
  else if constexpr (R == Ret::Text) return text_of(row, error);
  else return nullptr;
}

template <Stage S, bool WithError, std::size_t NArgs>
constexpr const FailRow& checked_row() {
  constexpr int b = base_index(S);
  static_assert(b >= 0, "stage without a row");
  constexpr const FailRow& row = kRows[b];
  constexpr int expected = placeholders(row.line);
  constexpr int given = static_cast<int>(NArgs) + (row.shows_error ? 1 : 0);
  static_assert(expected == given, "arguments do not match the line of this stage");
  static_assert(WithError || !row.shows_error, "this stage's line shows an error: pass it");
  static_assert(WithError || !row.text_shows_error, "this stage's text shows an error: pass it");
  return row;
}

template <class... A>
inline constexpr bool first_is_error = false;
template <class F, class... A>
inline constexpr bool first_is_error<F, A...> = std::is_same_v<std::remove_cvref_t<F>, Error>;

// Prints the line of `row` for the arguments (and the error, where it shows).
template <bool ShowsError, class... A>
void print_for(const FailRow& row, const Error& error, const A&... args) {
  if (row.line.empty()) return;
  if constexpr (ShowsError) print_row(row, fmt::make_format_args(args..., error.message));
  else print_row(row, fmt::make_format_args(args...));
}

}  // namespace fail_table

// Prints the stage's line for `error` (its kind picks the row) and returns the
// row's value.
template <Stage S, class... A>
auto fail(const Error& error, const A&... args) {
  constexpr const FailRow& base = fail_table::checked_row<S, true, sizeof...(A)>();
  static_assert(base.ret != Ret::Note, "a note's export goes on: use note_failure");
  const FailRow& row = fail_table::row_for(S, error.kind);
  fail_table::print_for<base.shows_error>(row, error, args...);
  return fail_table::returned<base.ret>(row, &error);
}

// The same for a stage whose line shows no error text.
template <Stage S, class... A>
  requires(!fail_table::first_is_error<A...>)
auto fail(const A&... args) {
  constexpr const FailRow& row = fail_table::checked_row<S, false, sizeof...(A)>();
  static_assert(row.ret != Ret::Note, "a note's export goes on: use note_failure");
  if constexpr (!row.line.empty()) fail_table::print_row(row, fmt::make_format_args(args...));
  return fail_table::returned<row.ret>(row, nullptr);
}

// A failure the export survives: prints the stage's line for `error` and
// returns; the export goes on by its other road.
template <Stage S, class... A>
void note_failure(const Error& error, const A&... args) {
  constexpr const FailRow& base = fail_table::checked_row<S, true, sizeof...(A)>();
  static_assert(base.ret == Ret::Note, "this stage ends its export: use fail");
  fail_table::print_for<base.shows_error>(fail_table::row_for(S, error.kind), error, args...);
}

// The same for a note whose line shows no error text.
template <Stage S, class... A>
  requires(!fail_table::first_is_error<A...>)
void note_failure(const A&... args) {
  constexpr const FailRow& row = fail_table::checked_row<S, false, sizeof...(A)>();
  static_assert(row.ret == Ret::Note, "this stage ends its export: use fail");
  fail_table::print_row(row, fmt::make_format_args(args...));
}

}  // namespace sorvan
