/* Element-wise arithmetic, fill and round. Included by sorvan.h.
 * Columns read as numbers: Int64 and Float64 as they are, Decimal as its value (unscaled / 10^scale); any other
 * type (Boolean, Date, Timestamp, Utf8, Json) is refused with one stderr line "Column '<name>' is <type>; a
 * numeric column is required". */
#ifndef SORVAN_ARITH_H
#define SORVAN_ARITH_H
SORVAN_C_BEGIN

/* New frame, Float64 column "result_add": left + right row by row (both Float64, equal row counts); NULL on failure. */
SORVAN_API sorvan_frame* sorvan_series_add(const sorvan_frame* left, const char* left_col, const sorvan_frame* right, const char* right_col) SORVAN_NOEXCEPT;
/* New frame, "result_sub": left - right; NULL on failure. */
SORVAN_API sorvan_frame* sorvan_series_sub(const sorvan_frame* left, const char* left_col, const sorvan_frame* right, const char* right_col) SORVAN_NOEXCEPT;
/* New frame, "result_mul": left * right; NULL on failure. */
SORVAN_API sorvan_frame* sorvan_series_mul(const sorvan_frame* left, const char* left_col, const sorvan_frame* right, const char* right_col) SORVAN_NOEXCEPT;
/* New frame, "result_div": left / right (IEEE); NULL on failure. */
SORVAN_API sorvan_frame* sorvan_series_div(const sorvan_frame* left, const char* left_col, const sorvan_frame* right, const char* right_col) SORVAN_NOEXCEPT;
/* New frame, "result_mod": fmod(left, right); NULL on failure. */
SORVAN_API sorvan_frame* sorvan_series_mod(const sorvan_frame* left, const char* left_col, const sorvan_frame* right, const char* right_col) SORVAN_NOEXCEPT;
/* New frame, "result_math_add": a + b of two columns of one frame read as doubles; NULL on failure. */
SORVAN_API sorvan_frame* sorvan_math_add(const sorvan_frame* frame, const char* col_a, const char* col_b) SORVAN_NOEXCEPT;
/* New frame, "result_math_sub": a - b; NULL on failure. */
SORVAN_API sorvan_frame* sorvan_math_sub(const sorvan_frame* frame, const char* col_a, const char* col_b) SORVAN_NOEXCEPT;
/* New frame, "result_minmax": the column scaled to 0..1; NULL on failure. */
SORVAN_API sorvan_frame* sorvan_math_minmax(const sorvan_frame* frame, const char* column) SORVAN_NOEXCEPT;
/* Fills NULL rows of a Float64/Int64/Decimal column in place (a Decimal takes the value at its scale): 1, -1
 * NULL frame, -2 bad name, -3 no such column, -4 a column that is not numeric or a value a Decimal cannot hold
 * (one stderr line for -3 and -4). */
SORVAN_API int64_t sorvan_fill_na(sorvan_frame* frame, const char* column, double value) SORVAN_NOEXCEPT;
/* Rounds a Float64 or Decimal column in place (halves away from zero; Int64 is left as it is): 1, -1, -2, -3,
 * -4 as sorvan_fill_na. */
SORVAN_API int64_t sorvan_round(sorvan_frame* frame, const char* column, int32_t decimals) SORVAN_NOEXCEPT;

SORVAN_C_END
#endif
