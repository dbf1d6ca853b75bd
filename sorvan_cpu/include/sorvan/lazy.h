/* Lazy scan plans (CSV text or SRVN files: filters, a column selection, a row
 * limit, run in one read). Included by sorvan.h. */
#ifndef SORVAN_LAZY_H
#define SORVAN_LAZY_H

#ifdef __cplusplus
namespace sorvan { struct LazyFrame; }
typedef sorvan::LazyFrame sorvan_lazy_plan;
#else
typedef struct sorvan_lazy_plan sorvan_lazy_plan;
#endif

SORVAN_C_BEGIN

/* New CSV plan (caller owns; release with sorvan_lazy_free, or hand it to
 * sorvan_lazy_optimize / sorvan_lazy_collect). A delimiter outside 1..127 means
 * the comma; has_header != 0 means the first line names the columns. NULL for
 * an unusable path. The file is not touched. */
SORVAN_API sorvan_lazy_plan* sorvan_lazy_scan_csv(const char* path, int32_t delimiter, int32_t has_header) SORVAN_NOEXCEPT;
/* New SRVN-file plan (caller owns); never NULL (an unusable path gives an empty
 * path, which fails at collect). */
SORVAN_API sorvan_lazy_plan* sorvan_lazy_scan_srvn(const char* path) SORVAN_NOEXCEPT;
/* Appends the filter `column op value` (op: = == eq, != <> neq, > gt, >= gte,
 * < lt, <= lte) and returns the same plan; NULL (plan unchanged, still owned)
 * for a NULL plan, an unusable text or an unknown op. */
SORVAN_API sorvan_lazy_plan* sorvan_lazy_filter(sorvan_lazy_plan* plan, const char* column, const char* op, double value) SORVAN_NOEXCEPT;
/* Keeps the columns named by the strings of a JSON array, in that order (an
 * array without strings keeps the earlier selection); returns the same plan, or
 * NULL (plan unchanged) for a NULL plan or a text that is not a JSON array. */
SORVAN_API sorvan_lazy_plan* sorvan_lazy_select(sorvan_lazy_plan* plan, const char* cols_json) SORVAN_NOEXCEPT;
/* Sets the row limit (a later call replaces it); returns the same plan, or NULL
 * (plan unchanged) for a NULL plan or n <= 0. */
SORVAN_API sorvan_lazy_plan* sorvan_lazy_limit(sorvan_lazy_plan* plan, int64_t n) SORVAN_NOEXCEPT;
/* Consumes the plan and returns a new one with its filters reordered (eq first,
 * then neq, then the rest, each keeping its order); never NULL (NULL gives an
 * SRVN plan with an empty path). */
SORVAN_API sorvan_lazy_plan* sorvan_lazy_optimize(sorvan_lazy_plan* plan) SORVAN_NOEXCEPT;
/* Releases a plan. NULL is ignored. */
SORVAN_API void sorvan_lazy_free(sorvan_lazy_plan* plan) SORVAN_NOEXCEPT;
/* Consumes the plan and runs it: new frame (caller frees with
 * sorvan_free_manager) holding the matching rows in file order; NULL on
 * failure (a line on stderr, none for a NULL plan). */
SORVAN_API sorvan_frame* sorvan_lazy_collect(sorvan_lazy_plan* plan) SORVAN_NOEXCEPT;
/* [owned] The plan as JSON (source, format, delimiter, has_header, select,
 * filters, limit); NULL for a NULL plan. */
SORVAN_API char* sorvan_lazy_describe(const sorvan_lazy_plan* plan) SORVAN_NOEXCEPT;
/* [owned] Row count, columns and the minimum / maximum of numeric columns of an
 * SRVN plan's file, as JSON; "{}" for a CSV plan or a file that does not open;
 * NULL for a NULL plan. */
SORVAN_API char* sorvan_lazy_stats(const sorvan_lazy_plan* plan) SORVAN_NOEXCEPT;

SORVAN_C_END
#endif
