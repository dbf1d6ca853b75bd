/* Fixed-point decimal columns (unscaled Int64 values with a scale of 0..18; Int64 columns count as
 * scale 0). Included by sorvan.h. Frame results are new one-column frames (release with
 * sorvan_free_manager), NULL on failure with one "[SorvaN decimal_*] ..." line on stderr (NULL handle
 * or unusable text: NULL, no line). Integer results never wrap: an overflow fails. NULL rows stay NULL. */
#ifndef SORVAN_DECIMAL_H
#define SORVAN_DECIMAL_H
SORVAN_C_BEGIN

/* Decimal(scale) from a Float64 column: x * 10^scale rounded half away from zero, clamped to the
 * 64-bit range; NaN and infinities give NULL rows. A scale above 18 fails. */
SORVAN_API sorvan_frame* sorvan_decimal_from_float(const sorvan_frame* frame, const char* column, uint8_t scale) SORVAN_NOEXCEPT;
/* Float64 column: unscaled / 10^scale. */
SORVAN_API sorvan_frame* sorvan_decimal_to_float(const sorvan_frame* frame, const char* column) SORVAN_NOEXCEPT;
/* Column "decimal_add": a + b of two columns of equal scale and length. */
SORVAN_API sorvan_frame* sorvan_decimal_add(const sorvan_frame* frame, const char* column_a, const char* column_b) SORVAN_NOEXCEPT;
/* Column "decimal_sub": a - b. */
SORVAN_API sorvan_frame* sorvan_decimal_sub(const sorvan_frame* frame, const char* column_a, const char* column_b) SORVAN_NOEXCEPT;
/* Same scale: unscaled x factor rounded half away from zero, clamped; NaN/infinite products give NULL rows. */
SORVAN_API sorvan_frame* sorvan_decimal_mul_float(const sorvan_frame* frame, const char* column, double factor) SORVAN_NOEXCEPT;
/* Rescaled to `scale` (0..18), halves away from zero when it drops. */
SORVAN_API sorvan_frame* sorvan_decimal_round(const sorvan_frame* frame, const char* column, uint8_t scale) SORVAN_NOEXCEPT;
/* The exact total of the non-NULL rows as a double divided by 10^scale (0.0 for none); NaN on failure. */
SORVAN_API double sorvan_decimal_sum(const sorvan_frame* frame, const char* column) SORVAN_NOEXCEPT;
/* The scale of a Decimal column; -1 for any other column, a missing one or bad arguments (no line). */
SORVAN_API int32_t sorvan_decimal_get_scale(const sorvan_frame* frame, const char* column) SORVAN_NOEXCEPT;

SORVAN_C_END
#endif
