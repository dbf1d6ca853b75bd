/* Date functions on Date, Timestamp and Int64 (day count) columns. Included by sorvan.h.
 * Each returns a new one-column frame (release with sorvan_free_manager) or NULL on failure with one
 * "[SorvaN date_*] ..." line on stderr (NULL handle or unusable text: NULL, no line). NULL rows stay
 * NULL; a date outside years -262143..262142 gives a NULL row in diff, extract and format. */
#ifndef SORVAN_DATE_H
#define SORVAN_DATE_H
SORVAN_C_BEGIN

/* Values shifted by `days` (Timestamp: days x 86,400,000,000 us); same name and type. Fails instead of wrapping. */
SORVAN_API sorvan_frame* sorvan_date_add(const sorvan_frame* frame, const char* column, int64_t days) SORVAN_NOEXCEPT;
/* Int64 column "diff": a - b by calendar date in "days" (or ""), "months" or "years" (any case); other units fail. */
SORVAN_API sorvan_frame* sorvan_date_diff(const sorvan_frame* frame, const char* column_a, const char* column_b,
                                          const char* unit) SORVAN_NOEXCEPT;
/* Int64 column of "year", "month", "day" or "weekday" (1 Monday .. 7 Sunday), any case; other parts fail. */
SORVAN_API sorvan_frame* sorvan_date_extract(const sorvan_frame* frame, const char* column, const char* part) SORVAN_NOEXCEPT;
/* Utf8 column of the dates in a strftime-style pattern of date conversions (%Y %m %d %F %j %a %B %V ...);
 * a conversion needing a time of day (%H, %S, %z ...) or an unknown one fails. Timestamps print their UTC date. */
SORVAN_API sorvan_frame* sorvan_date_format(const sorvan_frame* frame, const char* column, const char* pattern) SORVAN_NOEXCEPT;

SORVAN_C_END
#endif
