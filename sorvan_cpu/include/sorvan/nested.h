/* Nested JSON columns (Utf8 or Json holding JSON text) and the distinct values of any column. Included by
 * sorvan.h. JSON null, a missing key and a NULL cell give NULL cells; strings give their content without
 * quotes, other values their compact JSON text. The frame functions return a new frame (release with
 * sorvan_free_manager), or NULL: silently for a NULL frame, otherwise with one "[SorvaN explode] ...",
 * "[SorvaN unnest] ..." or "[SorvaN json_extract] ..." line on stderr. */
#ifndef SORVAN_NESTED_H
#define SORVAN_NESTED_H
SORVAN_C_BEGIN

/* One row per element of each row's JSON array, the other columns repeated; the column moves to the end as
 * Utf8. An empty array or null gives one NULL row; text that is not JSON stays as it is. */
SORVAN_API sorvan_frame* sorvan_explode(const sorvan_frame* frame, const char* column) SORVAN_NOEXCEPT;
/* The other columns, then one Utf8 column "<column>_<key>" per object key (first appearance order). */
SORVAN_API sorvan_frame* sorvan_unnest(const sorvan_frame* frame, const char* column) SORVAN_NOEXCEPT;
/* One Utf8 column "<column>_<path, '.' as '_'>": each row's value at the dotted key path. */
SORVAN_API sorvan_frame* sorvan_json_extract(const sorvan_frame* frame, const char* column,
                                             const char* path) SORVAN_NOEXCEPT;
/* [owned] JSON array of the column's distinct values in order of first appearance (one null for NULL, NaN
 * and infinities); "[]" for an unknown column; NULL for a NULL frame or name. */
SORVAN_API char* sorvan_unique(const sorvan_frame* frame, const char* column) SORVAN_NOEXCEPT;
/* [owned] JSON object from each value's text to its count, largest first, ties by text; NULL cells are
 * not counted. {"error": "Column '<name>' not found"} for an unknown column; NULL for a NULL frame or
 * name. */
SORVAN_API char* sorvan_value_counts(const sorvan_frame* frame, const char* column) SORVAN_NOEXCEPT;

SORVAN_C_END
#endif
