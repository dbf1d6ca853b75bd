/* PostgreSQL: query results as frames, statements, frame and SRVN-file writes.
 * Included by sorvan.h.
 *
 * `conn` is a libpq connection string (key=value pairs or a postgresql:// URI);
 * connect_timeout defaults to 30 s and sslmode to libpq's default (prefer).
 * Table, column and key names are quoted identifiers (case-sensitive); a
 * table may be schema.table, and a part written in double quotes may hold dots.
 * Each call opens its own connection and closes it before returning. */
#ifndef SORVAN_POSTGRES_H
#define SORVAN_POSTGRES_H
SORVAN_C_BEGIN

/* New frame of one block (caller frees with sorvan_free_manager) holding every
 * row of one query; SQL NULL reads as a NULL cell. NULL on failure: silent for
 * a NULL or non-UTF-8 argument, else one stderr line. */
SORVAN_API sorvan_frame* sorvan_scan_sql(const char* conn, const char* query) SORVAN_NOEXCEPT;
/* Runs one statement in autocommit: rows affected (>= 0); -1 unusable conn;
 * -2 unusable statement (both silent); -100 any other failure (stderr line). */
SORVAN_API int64_t sorvan_execute_sql(const char* conn, const char* statement) SORVAN_NOEXCEPT;
/* Writes every row of the frame into an existing table: rows sent (>= 1); 0 no
 * columns or no rows (after connecting); -1 NULL frame; -2..-5 unusable conn,
 * table, mode, conflict-columns text (silent); -100 failure (stderr line; the
 * table is unchanged). mode "append" above 10000 rows streams COPY; "upsert"
 * with a JSON array of conflict columns adds ON CONFLICT; other modes INSERT.
 * NULL cells are written as SQL NULL. */
SORVAN_API int64_t sorvan_write_sql(const sorvan_frame* h, const char* conn, const char* table, const char* mode,
                                    const char* conflict_columns) SORVAN_NOEXCEPT;
/* Streams the rows of an SRVN file into an existing table through COPY (mode
 * "append" only): rows streamed; 0 no rows or no columns (no connection);
 * -1..-5 unusable path, conn, table, mode, key-columns text; -10 path not found;
 * -20 empty conn; -100 failure (stderr line; the table is unchanged). */
SORVAN_API int64_t sorvan_write_sql_srvn(const char* path, const char* conn, const char* table, const char* mode,
                                         const char* key_columns) SORVAN_NOEXCEPT;

SORVAN_C_END
#endif
