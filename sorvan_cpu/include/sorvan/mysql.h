/* MySQL / MariaDB: query results as frames, statements, frame writes.
 * Included by sorvan.h.
 *
 * `url` is mysql://user:password@host:port/database?options (percent-encoded
 * parts; options socket, connect_timeout (default 30 s), read_timeout and
 * write_timeout (default 600 s), ssl-mode, ssl-ca, ssl-cert, ssl-key,
 * compress, init_command). Error lines never show the password. Sessions use
 * utf8mb4 and time_zone '+00:00'. Table and column names are quoted with
 * backticks; a table may be database.table, and a part written in backticks
 * may hold dots. Each call opens its own connection and closes it before
 * returning. */
#ifndef SORVAN_MYSQL_H
#define SORVAN_MYSQL_H
SORVAN_C_BEGIN

/* New frame (caller frees with sorvan_free_manager) holding every row of the
 * first result set of `query`, in one block or, for a large result, in
 * several; SQL NULL reads as a NULL cell. A query without rows gives a frame
 * without columns. The result is held to the memory budget as it arrives:
 * past it the call fails. NULL on failure (a later statement of the text
 * failing included): silent for a NULL or non-UTF-8 argument, else one stderr
 * line. */
SORVAN_API sorvan_frame* sorvan_read_mysql(const char* url, const char* query) SORVAN_NOEXCEPT;
/* Runs the SQL text (several statements allowed): the affected-row count of
 * its last reply (>= 0); -1 unusable url; -2 unusable sql (both silent); -100
 * any failure, of any statement of the text (stderr line). */
SORVAN_API int64_t sorvan_execute_mysql(const char* url, const char* sql) SORVAN_NOEXCEPT;
/* Writes every row of the frame into an existing table: rows written (>= 1);
 * 0 no columns or no rows (no connection); -1 NULL frame; -2..-5 unusable url,
 * table, mode, key-columns text (silent); -100 failure (one stderr line naming
 * the frame's row at fault, counted from 1, where there is one). A value its
 * column cannot hold unchanged (2.5 into INT, 1.25 into DECIMAL(5,1), a time
 * of day into DATE, a fraction of a second the column does not keep) fails
 * the call on every engine. After a failure a table that rolls back is
 * unchanged; one that cannot (MyISAM, Aria, MEMORY) keeps the rows written
 * before the failure, and the line says how many. Rows go in batches: bulk
 * executions into a table that rolls back on a MariaDB server (a view counts
 * as the tables under it), multi-row INSERTs otherwise. mode "append" above
 * 10000 rows into a table that rolls back loads through LOAD DATA LOCAL
 * INFILE from memory (falling back to the batches, with a stderr line, when
 * the server refuses local files or the load skipped or changed rows and was
 * rolled back); "upsert" with a JSON array of key columns uses ON DUPLICATE
 * KEY UPDATE of the other columns (when every column is a key, an existing
 * row stays as it is: ON DUPLICATE KEY UPDATE k = k); other modes INSERT.
 * NULL cells are written as SQL NULL. */
SORVAN_API int64_t sorvan_write_mysql(const sorvan_frame* h, const char* url, const char* table, const char* mode,
                                      const char* key_columns) SORVAN_NOEXCEPT;

SORVAN_C_END
#endif
