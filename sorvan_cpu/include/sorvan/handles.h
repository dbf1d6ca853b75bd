/* Frame handles and returned strings. Included by sorvan.h. */
#ifndef SORVAN_HANDLES_H
#define SORVAN_HANDLES_H
SORVAN_C_BEGIN

/* Releases a frame. NULL is ignored. */
SORVAN_API void sorvan_free_manager(sorvan_frame* h) SORVAN_NOEXCEPT;
/* Releases an [owned] string of this library. NULL is ignored. */
SORVAN_API void sorvan_free_string(char* s) SORVAN_NOEXCEPT;
/* Same function as sorvan_free_string, second name. */
SORVAN_API void sorvan_lazy_free_str(char* s) SORVAN_NOEXCEPT;
/* Total row count; -1 for NULL. */
SORVAN_API int64_t sorvan_get_row_count(const sorvan_frame* h) SORVAN_NOEXCEPT;
/* [thread-local] {"columns":[{"name":..,"type":..}]}; NULL for a NULL handle. */
SORVAN_API const char* sorvan_get_schema_json(const sorvan_frame* h) SORVAN_NOEXCEPT;
/* Borrowed pointer into a single-block frame's Float64 column (valid while the
 * frame lives; do not free); *out_len receives the row count. NULL on failure. */
SORVAN_API const double* sorvan_get_f64_buffer(const sorvan_frame* h, const char* column, uint64_t* out_len) SORVAN_NOEXCEPT;
/* New frame with rows [start, start+len) clipped to the frame; NULL for NULL. */
SORVAN_API sorvan_frame* sorvan_slice_manager(const sorvan_frame* h, uint64_t start, uint64_t len) SORVAN_NOEXCEPT;
/* New frame with the last min(n, rows) rows; NULL for NULL. */
SORVAN_API sorvan_frame* sorvan_tail_manager(const sorvan_frame* h, uint64_t n) SORVAN_NOEXCEPT;

SORVAN_C_END
#endif
