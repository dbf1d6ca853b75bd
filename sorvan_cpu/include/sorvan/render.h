/* Rendering frames as ASCII tables and JSON text. Included by sorvan.h.
 * JSON records hold one member per column: where names repeat (a join keeps both sides' names) the first
 * column of a name keys by the name, each later one by the first free "{name}_2", "{name}_3", ... */
#ifndef SORVAN_RENDER_H
#define SORVAN_RENDER_H
SORVAN_C_BEGIN

/* [thread-local] Boxed ASCII table of the first max_rows rows (NULL cells
 * empty); NULL for a NULL handle. */
SORVAN_API const char* sorvan_manager_to_ascii(const sorvan_frame* h, uint64_t max_rows) SORVAN_NOEXCEPT;
/* [thread-local] JSON records of the first max_rows rows; NULL for a NULL handle. */
SORVAN_API const char* sorvan_manager_to_json(const sorvan_frame* h, uint64_t max_rows) SORVAN_NOEXCEPT;
/* [thread-local] JSON records of rows [start, start+len) clipped to the frame;
 * NULL for a NULL handle. */
SORVAN_API const char* sorvan_manager_to_json_range(const sorvan_frame* h, uint64_t start, uint64_t len) SORVAN_NOEXCEPT;
/* [owned] JSON records of all rows; NULL for a NULL handle. */
SORVAN_API char* sorvan_to_json_records(const sorvan_frame* h) SORVAN_NOEXCEPT;
/* [owned] JSON array of row arrays (one value per schema column); NULL for a NULL handle. */
SORVAN_API char* sorvan_to_json_arrays(const sorvan_frame* h) SORVAN_NOEXCEPT;

SORVAN_C_END
#endif
