/* Text functions on Utf8 columns (Json columns are refused). Included by sorvan.h. Each returns a new
 * one-column frame named as the input (release with sorvan_free_manager) or NULL on failure with one
 * "[SorvaN str_*] ..." line on stderr (NULL handle or unusable text: NULL, no line). A cell that is not
 * valid UTF-8 counts as the empty text; NULL rows stay NULL. */
#ifndef SORVAN_STRINGS_H
#define SORVAN_STRINGS_H
SORVAN_C_BEGIN

/* Int64: characters (Unicode scalar values), not bytes. */
SORVAN_API sorvan_frame* sorvan_str_len(const sorvan_frame* frame, const char* column) SORVAN_NOEXCEPT;
/* Utf8: full Unicode lower case (final sigma included). */
SORVAN_API sorvan_frame* sorvan_str_lower(const sorvan_frame* frame, const char* column) SORVAN_NOEXCEPT;
/* Utf8: full Unicode upper case (sharp s becomes SS). */
SORVAN_API sorvan_frame* sorvan_str_upper(const sorvan_frame* frame, const char* column) SORVAN_NOEXCEPT;
/* Utf8: leading and trailing Unicode White_Space removed. */
SORVAN_API sorvan_frame* sorvan_str_trim(const sorvan_frame* frame, const char* column) SORVAN_NOEXCEPT;
/* Boolean: 1 where `pattern` occurs byte for byte (always for the empty pattern). */
SORVAN_API sorvan_frame* sorvan_str_contains(const sorvan_frame* frame, const char* column, const char* pattern) SORVAN_NOEXCEPT;
/* Utf8: every non-overlapping `from` replaced by `to`, left to right; an empty `from` puts `to` before
 * every character and at the end. */
SORVAN_API sorvan_frame* sorvan_str_replace(const sorvan_frame* frame, const char* column, const char* from,
                                            const char* to) SORVAN_NOEXCEPT;

SORVAN_C_END
#endif
