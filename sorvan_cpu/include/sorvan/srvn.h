/* SRVN columnar files: writing, loading and file queries. Included by sorvan.h. */
#ifndef SORVAN_SRVN_H
#define SORVAN_SRVN_H
SORVAN_C_BEGIN

/* Writes the frame to one SRVN file: 1 written; 0 no rows (no file); -1 NULL
 * handle; -2 unusable path; -3 writer not created; -4 a block failed; -5 finish failed. */
SORVAN_API int64_t sorvan_to_srvn(const sorvan_frame* h, const char* path) SORVAN_NOEXCEPT;
/* Writes the staged frame as an SRVN file (despite the name): its row count;
 * -1 unusable path; -2 nothing staged (no file); -3 / -4 / -5 create / block / finish failed. */
SORVAN_API int64_t sorvan_write_parquet(const char* path) SORVAN_NOEXCEPT;
/* Writes the frame as SRVN shards {stem}_{i}.{ext} of whole blocks (despite the
 * name): rows written; 0 no rows; -1 NULL handle; -2 unusable path; -3 a shard
 * could not be closed; -4 a shard could not be created; -5 a block failed. */
SORVAN_API int64_t sorvan_write_sharded_parquet(const sorvan_frame* h, const char* base_path, int64_t rows_per_shard) SORVAN_NOEXCEPT;
/* New frame (caller frees with sorvan_free_manager) of the first `limit` rows
 * (limit < 1: all); NULL on failure. */
SORVAN_API sorvan_frame* sorvan_load_manager_srvn(const char* path, int64_t limit) SORVAN_NOEXCEPT;
/* The file's row count from its footer; -1 on failure. */
SORVAN_API int64_t sorvan_srvn_count(const char* path) SORVAN_NOEXCEPT;
/* The statistics below read Int64, Float64 and Decimal columns (a Decimal by value: its unscaled
 * integers over 10^scale, summed exactly); NULL rows are left out and no valid value gives 0.0. A column
 * of another type gives 0.0 and one stderr line ("[SorvaN SRVN] sorvan_srvn_min: Column 's' is Utf8; ...");
 * the other failures are silent. */
/* Minimum of the column; -1.0 on failure. */
SORVAN_API double sorvan_srvn_min(const char* path, const char* column) SORVAN_NOEXCEPT;
/* Maximum of the column; -1.0 on failure. */
SORVAN_API double sorvan_srvn_max(const char* path, const char* column) SORVAN_NOEXCEPT;
/* Mean of the column; -1.0 on failure. */
SORVAN_API double sorvan_srvn_mean(const char* path, const char* column) SORVAN_NOEXCEPT;
/* Sum of the column; 0.0 for a missing column or a bad chunk; -1.0 when the file cannot be opened. */
SORVAN_API double sorvan_column_sum(const char* path, const char* column) SORVAN_NOEXCEPT;
/* [thread-local] JSON records of the first n rows; NULL on failure. */
SORVAN_API const char* sorvan_read_head(const char* path, uint64_t n) SORVAN_NOEXCEPT;
/* [thread-local] Same text as sorvan_read_head. */
SORVAN_API const char* sorvan_read_head_json(const char* path, uint64_t n) SORVAN_NOEXCEPT;
/* [thread-local] [{"name": "a", "type": "Int64"},...] of the file; NULL on failure. */
SORVAN_API const char* sorvan_read_schema(const char* path) SORVAN_NOEXCEPT;

SORVAN_C_END
#endif
