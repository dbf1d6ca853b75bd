/* Linear algebra on frames seen as dense matrices of doubles (one matrix column per frame column, one row
 * per frame row). Included by sorvan.h. Numbers are read by value (Int64, Date and Timestamp counts,
 * Float64, Boolean as 1/0, Decimal at its scale); a Utf8 or Json column is refused with one
 * "[SorvaN linalg] <function>: ..." line on stderr. NULLs: sums skip the terms involving a NULL; a result
 * cell with no valid term is NULL. Frames returned are new (release with sorvan_free_manager); a frame
 * with no blocks and no columns is returned where there is nothing to compute. */
#ifndef SORVAN_LINALG_H
#define SORVAN_LINALG_H
SORVAN_C_BEGIN

/* Cosine similarity of the first rows of a and b over their first min(columns) columns; 0.0 for a NULL
 * handle, a frame without rows, a zero norm or a refused column. */
SORVAN_API double sorvan_cosine_sim(const sorvan_frame* a, const sorvan_frame* b) SORVAN_NOEXCEPT;
/* Every row divided by its L1 norm (sum of |x|); a row of norm 0 becomes 0.0. NULL for a NULL handle. */
SORVAN_API sorvan_frame* sorvan_l1_normalize(const sorvan_frame* frame) SORVAN_NOEXCEPT;
/* Every row divided by its Euclidean norm; a row of norm 0 becomes 0.0. NULL for a NULL handle. */
SORVAN_API sorvan_frame* sorvan_l2_normalize(const sorvan_frame* frame) SORVAN_NOEXCEPT;
/* A x B: A's rows, one Float64 column per column of B (named as B's). NULL for a NULL handle, or with a
 * line when A's column count differs from B's row count. */
SORVAN_API sorvan_frame* sorvan_matmul(const sorvan_frame* a, const sorvan_frame* b) SORVAN_NOEXCEPT;
/* Scores on the leading min(components, columns, rows) principal components (power iteration with
 * deflation): columns "pc1", "pc2", ... NULL, without a line, for a NULL handle or components < 1. */
SORVAN_API sorvan_frame* sorvan_pca(const sorvan_frame* frame, int32_t components) SORVAN_NOEXCEPT;

SORVAN_C_END
#endif
