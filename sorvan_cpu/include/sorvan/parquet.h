/* Parquet and newline-delimited JSON loading; SRVN-to-Parquet export. Included by sorvan.h. */
#ifndef SORVAN_PARQUET_H
#define SORVAN_PARQUET_H
SORVAN_C_BEGIN

/* New frame (release with sorvan_free_manager) holding a flat Parquet file in
 * blocks of 1024 rows; NULL on failure (one stderr line). */
SORVAN_API sorvan_frame* sorvan_load_manager_parquet(const char* path) SORVAN_NOEXCEPT;
/* New frame (release with sorvan_free_manager) from newline-delimited JSON
 * objects, every record read, blocks of 1024 rows; the bytes are borrowed.
 * NULL on failure (one stderr line; none for NULL bytes or len 0). */
SORVAN_API sorvan_frame* sorvan_read_json_bytes(const uint8_t* bytes, uint64_t len) SORVAN_NOEXCEPT;
/* Converts an SRVN file into a Parquet file: 1 written; -1 srvn_path
 * unusable, -2 parquet_path unusable (nothing printed for either); -3 any
 * other failure (one stderr line). */
SORVAN_API int64_t sorvan_export_to_parquet(const char* srvn_path, const char* parquet_path) SORVAN_NOEXCEPT;

SORVAN_C_END
#endif
