/* Spill files, external sort, chunked and streaming group-by. Included by sorvan.h. */
#ifndef SORVAN_SPILL_H
#define SORVAN_SPILL_H
SORVAN_C_BEGIN

/* Writes the frame to a spill file at path; the file's size in bytes, -1 for a NULL frame, -2 for an unusable
 * path, -3 when writing fails (no partial file is left). The frame is only read. */
SORVAN_API int64_t sorvan_spill_to_disk(const sorvan_frame* frame, const char* path) SORVAN_NOEXCEPT;
/* New frame read from a spill file (caller owns); NULL on failure. */
SORVAN_API sorvan_frame* sorvan_spill_from_disk(const char* path) SORVAN_NOEXCEPT;
/* New frame: the rows ordered by the Int64 or Float64 column (ascending when non-zero), sorting at most
 * chunk_rows rows at a time (below 1: 10000) and spilling sorted runs to a private temporary directory;
 * NULL rows last in both directions, in their order. NULL on failure. */
SORVAN_API sorvan_frame* sorvan_external_sort(const sorvan_frame* frame, const char* column, int32_t ascending, int64_t chunk_rows) SORVAN_NOEXCEPT;
/* New frame: the group-by of sorvan_groupby_agg computed chunk_rows rows at a time (below 1: 10000) with partial
 * results spilled to a private temporary directory. group is one column name, or a JSON array of names when it
 * starts with '['. NULL on failure. */
SORVAN_API sorvan_frame* sorvan_chunked_groupby(const sorvan_frame* frame, const char* group, const char* agg_json, int64_t chunk_rows) SORVAN_NOEXCEPT;
/* New frame: the group-by of an SRVN file streamed row group by row group without loading it (group columns
 * as Utf8 key texts); NULL on failure. */
SORVAN_API sorvan_frame* sorvan_groupby_agg_srvn(const char* path, const char* group_cols_json, const char* agg_json) SORVAN_NOEXCEPT;

SORVAN_C_END
#endif
