/* Reshaping: pivot and melt. Included by sorvan.h. Each returns a new frame (release with
 * sorvan_free_manager) or NULL; any NULL argument gives NULL without a line, every other failure one
 * "[SorvaN pivot_table] ..." or "[SorvaN melt] ..." line on stderr. A frame without rows gives a frame
 * without columns. */
#ifndef SORVAN_RESHAPE_H
#define SORVAN_RESHAPE_H
SORVAN_C_BEGIN

/* One row per distinct `index_col` value (first-appearance order), then one Float64 column per distinct
 * `columns_col` value, named by its text, holding the aggregate of `values_col` over the rows of that pair:
 * agg_func "sum", "mean"/"avg"/"average", "min", "max", "count", "std"/"stddev" (any case). Cells without
 * source rows are NULL. A result whose column names would repeat (a key named like the index column, or a
 * NULL key ("null") next to the text "null") fails: "Column '...' already exists." */
SORVAN_API sorvan_frame* sorvan_pivot_table(const sorvan_frame* frame, const char* index_col, const char* columns_col,
                                            const char* values_col, const char* agg_func) SORVAN_NOEXCEPT;
/* For every row and every column named in the JSON array `value_vars_json` (in order): the columns named
 * in `id_vars_json`, then `var_name` (Utf8, the value column's name) and `value_name` (Float64 when every
 * value column is numeric, otherwise Utf8 text). An empty value list gives a frame without columns. The
 * id names, var_name and value_name must all differ, else it fails: "Column '...' already exists." */
SORVAN_API sorvan_frame* sorvan_melt(const sorvan_frame* frame, const char* id_vars_json, const char* value_vars_json,
                                     const char* var_name, const char* value_name) SORVAN_NOEXCEPT;

SORVAN_C_END
#endif
