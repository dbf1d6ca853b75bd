/* Window functions and gap fills over one column of a frame. Included by sorvan.h.
 * Each returns a new frame (release with sorvan_free_manager) or NULL. A NULL frame handle gives NULL
 * without a line; every other failure prints one "[SorvaN <function>] ..." line on stderr. NULL rows are
 * missing values: they take no rank or row number, a lag or lead that lands on one is NULL, rolling means
 * average the valid rows of each window, and the fills treat them as gaps. */
#ifndef SORVAN_WINDOW_H
#define SORVAN_WINDOW_H
SORVAN_C_BEGIN

/* Int64 column "rank": competition rank from 1 (ties share the lowest position), ascending when `ascending`
 * is nonzero. -0.0 ties with 0.0; NaN ties with NaN and sorts last ascending, first descending. Zero rows:
 * an empty column. A NULL or unusable name gives NULL without a line. */
SORVAN_API sorvan_frame* sorvan_rank(const sorvan_frame* frame, const char* column, int32_t ascending) SORVAN_NOEXCEPT;
/* Int64 column "row_number": 1-based position in the same order; ties keep their row order. */
SORVAN_API sorvan_frame* sorvan_row_number(const sorvan_frame* frame, const char* column, int32_t ascending) SORVAN_NOEXCEPT;
/* Float64 column "lag": the value `offset` rows earlier, `fill_value` where none; offset >= 0 (at least the
 * row count gives the fill value everywhere). */
SORVAN_API sorvan_frame* sorvan_lag(const sorvan_frame* frame, const char* column, int64_t offset,
                                    double fill_value) SORVAN_NOEXCEPT;
/* Float64 column "lead": the value `offset` rows later, `fill_value` where none. */
SORVAN_API sorvan_frame* sorvan_lead(const sorvan_frame* frame, const char* column, int64_t offset,
                                     double fill_value) SORVAN_NOEXCEPT;
/* Float64 column "rolling_mean": the mean of the last `window_size` (>= 1) rows up to each row (fewer at
 * the top); a NaN affects only the windows holding it. */
SORVAN_API sorvan_frame* sorvan_rolling_mean(const sorvan_frame* frame, const char* column,
                                             int64_t window_size) SORVAN_NOEXCEPT;
/* The named column alone, each gap (NULL; NaN for Float64; empty text for Utf8/Json) taking the last
 * present value above it; gaps no value reaches stay as they were. Json comes back as Utf8. Zero rows: a
 * frame without columns. */
SORVAN_API sorvan_frame* sorvan_ffill(const sorvan_frame* frame, const char* column) SORVAN_NOEXCEPT;
/* The same with the next present value below. */
SORVAN_API sorvan_frame* sorvan_bfill(const sorvan_frame* frame, const char* column) SORVAN_NOEXCEPT;
/* A Float64 column alone with each gap between two present values filled on the straight line between
 * them (by row position); gaps at the top or bottom stay. Other types fail. */
SORVAN_API sorvan_frame* sorvan_interpolate(const sorvan_frame* frame, const char* column) SORVAN_NOEXCEPT;

SORVAN_C_END
#endif
