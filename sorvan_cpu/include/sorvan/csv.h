/* CSV loading, scanning and writing; block staging and frame edits; file inspection. Included by sorvan.h. */
#ifndef SORVAN_CSV_H
#define SORVAN_CSV_H
SORVAN_C_BEGIN

/* A block handle of the staging functions: made by sorvan_create_block, consumed by sorvan_append_block. */
#ifdef __cplusplus
}
namespace sorvan { struct Block; }
typedef sorvan::Block sorvan_block;
extern "C" {
#else
typedef struct sorvan_block sorvan_block;
#endif

/* New frame of a CSV file (schema JSON, or "" / "{}" to infer it; options JSON), released by
 * sorvan_free_manager; NULL on failure (one stderr line). */
SORVAN_API sorvan_frame* sorvan_load_manager_csv(const char* path, const char* schema_json, const char* options_json) SORVAN_NOEXCEPT;
/* Appends a CSV file's rows to the staged frame; its total row count afterwards. -1 path, -2 schema,
 * -3 options unusable; -4 file unreadable; -5 schema differs from the staged frame's. */
SORVAN_API int64_t sorvan_scan_csv(const char* path, const char* schema_json, const char* options_json) SORVAN_NOEXCEPT;
/* Writes a frame as CSV: 1 written, 0 no rows (no file), -1 NULL frame, -2 path unusable,
 * -3 create, -4 header, -5 row, -6 flush failed. */
SORVAN_API int64_t sorvan_to_csv(const sorvan_frame* h, const char* path) SORVAN_NOEXCEPT;
/* Adds the single column of `source` to `target` as `name` (source stays the caller's):
 * 1 added, -1 NULL frame, -2 name unusable, -3 failed. */
SORVAN_API int64_t sorvan_add_column(sorvan_frame* target, const sorvan_frame* source, const char* name) SORVAN_NOEXCEPT;
/* Casts a column in place to "Int64", "Float64", "Boolean", "Utf8", "Date", "Timestamp" or "Json":
 * 1 done, -1 failed (the frame is unchanged). */
SORVAN_API int32_t sorvan_cast_column(sorvan_frame* h, const char* column, const char* type_name) SORVAN_NOEXCEPT;
/* New empty block from a JSON array of names and a JSON array of type names of equal length;
 * released only by handing it to sorvan_append_block. NULL on failure. */
SORVAN_API sorvan_block* sorvan_create_block(const char* names_json, const char* types_json) SORVAN_NOEXCEPT;
/* Consumes the block and adds it to the staged frame: its total row count afterwards,
 * -1 NULL block, -2 rejected (schema differs). */
SORVAN_API int64_t sorvan_append_block(sorvan_block* block) SORVAN_NOEXCEPT;
/* Empties the staged frame. */
SORVAN_API void sorvan_reset(void) SORVAN_NOEXCEPT;
/* [thread-local] JSON text of a file's schema and estimated rows, or of the error; NULL when
 * the path is unusable. The format hint is ignored and may be NULL. */
SORVAN_API const char* sorvan_inspect_file_lazy(const char* path, const char* format_hint) SORVAN_NOEXCEPT;

SORVAN_C_END
#endif
