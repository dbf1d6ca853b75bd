/* SQL SELECT over frames and SRVN files. Included by sorvan.h. */
#ifndef SORVAN_SQL_H
#define SORVAN_SQL_H
SORVAN_C_BEGIN

/* Runs one SQL SELECT over the frame (only read); returns a new frame the
 * caller releases with sorvan_free_manager, or NULL with one stderr line. */
SORVAN_API sorvan_frame* sorvan_sql_query(const sorvan_frame* h, const char* sql) SORVAN_NOEXCEPT;
/* [thread-local] JSON rows of an SRVN file for "SELECT COUNT(*) FROM t" or
 * "SELECT * FROM t [LIMIT n]" (first 1000 rows without LIMIT); NULL on failure. */
SORVAN_API const char* sorvan_query_sql(const char* path, const char* sql) SORVAN_NOEXCEPT;

SORVAN_C_END
#endif
