/* Aggregates, comparisons, filters and sorting. Included by sorvan.h. */
#ifndef SORVAN_COMPUTE_H
#define SORVAN_COMPUTE_H
SORVAN_C_BEGIN

/* Aggregates of one column. Each returns 0.0 for a NULL argument, an
 * unreadable name or a missing column (the latter also prints a line); Int64,
 * Float64 and Boolean columns aggregate, other types give 0.0. */
/* The aggregates below leave NULL rows out. Sum, mean, min, max and std read Int64, Float64, Boolean (0 / 1)
 * and Decimal columns by value (a Decimal's unscaled integers over 10^scale, summed exactly); any other type
 * (text, Date, Timestamp) gives 0.0 and one stderr line, as a missing column does. A NULL argument or a
 * name that is not UTF-8 gives 0.0 silently. */
/* Count of the column's valid cells (any type). */
SORVAN_API double sorvan_agg_count(const sorvan_frame* h, const char* column) SORVAN_NOEXCEPT;
/* Sum (Int64 and Decimal summed exactly, then converted once). */
SORVAN_API double sorvan_agg_sum(const sorvan_frame* h, const char* column) SORVAN_NOEXCEPT;
/* Sum divided by the row count; 0.0 for no rows. */
SORVAN_API double sorvan_agg_mean(const sorvan_frame* h, const char* column) SORVAN_NOEXCEPT;
/* Smallest value (NaN ignored; NaN for an empty Float64 column). */
SORVAN_API double sorvan_agg_min(const sorvan_frame* h, const char* column) SORVAN_NOEXCEPT;
/* Largest value (NaN ignored; NaN for an empty Float64 column). */
SORVAN_API double sorvan_agg_max(const sorvan_frame* h, const char* column) SORVAN_NOEXCEPT;
/* Sample standard deviation (divisor n - 1); 0.0 below two rows. */
SORVAN_API double sorvan_agg_std(const sorvan_frame* h, const char* column) SORVAN_NOEXCEPT;
/* Sample standard deviation of the column's values (types as above); 0.0 silently for a NULL argument or
 * a missing column, 0.0 and one stderr line for a column of another type. */
SORVAN_API double sorvan_math_stddev(const sorvan_frame* h, const char* column) SORVAN_NOEXCEPT;

/* New one-column Boolean frame "filter_mask": left[i] OP right[i] with op
 * 0 Eq, 1 Neq, 2 Gt, 3 Gte, 4 Lt, 5 Lte (Int64/Int64 or Float64/Float64);
 * NULL on failure. Release with sorvan_free_manager. */
SORVAN_API sorvan_frame* sorvan_filter_compare(const sorvan_frame* left, const char* left_column,
                                               const sorvan_frame* right, const char* right_column,
                                               uint32_t op) SORVAN_NOEXCEPT;
/* New one-column Boolean frame "filter_mask": column OP operand, where the
 * operand is float_value when value_kind is 1 and int_value otherwise (Int64
 * or Float64 column); NULL on failure. Release with sorvan_free_manager. */
SORVAN_API sorvan_frame* sorvan_filter_compare_scalar(const sorvan_frame* h, const char* column, int64_t int_value,
                                                      int32_t value_kind, uint32_t op, double float_value) SORVAN_NOEXCEPT;
/* New frame of the rows of data where the Boolean mask column is non-zero;
 * NULL on failure. Release with sorvan_free_manager. */
SORVAN_API sorvan_frame* sorvan_apply_filter(const sorvan_frame* data, const sorvan_frame* mask,
                                             const char* mask_column) SORVAN_NOEXCEPT;
/* New one-block frame of the rows ordered by the column (descending when
 * nonzero; ties keep their order; NULL rows last in both directions, in their
 * order); NULL on failure. Release with sorvan_free_manager. */
SORVAN_API sorvan_frame* sorvan_sort_values(const sorvan_frame* h, const char* column, int32_t descending) SORVAN_NOEXCEPT;

SORVAN_C_END
#endif
