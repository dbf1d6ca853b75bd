/* SQL Server: connection strings, query results as frames, statements, frame
 * writes, over the engine's own TDS 7.4 client. Included by sorvan.h.
 *
 * The connection string holds key=value pairs separated by ';' (no quoting):
 * Server (or Data Source) host[,port] or host:port (default port 1433; "."
 * is localhost), Database (Initial Catalog), User ID (UID, User) and
 * Password (PWD) for SQL Server authentication, Encrypt (false / no / 0 turn
 * TLS off entirely; any other value requires TLS for the whole connection),
 * TrustServerCertificate (true / 1: accept any certificate and send no
 * server name; otherwise the chain must lead to a system root and the
 * certificate must match the host), Connect Timeout (Connection Timeout;
 * seconds for connect, TLS and login; default 15) and Command Timeout (the
 * longest wait for the server during a request; default 600; 0 = none). Keys
 * are matched without regard to case and spaces; other keys are ignored. A
 * routing answer (redirection to another server) fails the connection. Each
 * call opens its own connection and closes it before returning. */
#ifndef SORVAN_SQLSERVER_H
#define SORVAN_SQLSERVER_H
SORVAN_C_BEGIN

/* 1 when the connection string parses; -1 otherwise (silent for NULL or
 * non-UTF-8 text, else one stderr line). Opens no connection. */
SORVAN_API int32_t sorvan_sqlserver_config_ok(const char* connection_string) SORVAN_NOEXCEPT;
/* New frame of one block (caller frees with sorvan_free_manager) holding every
 * row of the first result set of `query` (run through sp_executesql); SQL
 * NULL reads as a NULL cell. A query without result set, or whose first
 * result set has no rows, gives a frame without columns. NULL on failure:
 * silent for a NULL or non-UTF-8 argument, else one stderr line. */
SORVAN_API sorvan_frame* sorvan_read_sqlserver(const char* connection_string, const char* query) SORVAN_NOEXCEPT;
/* Runs the statement text for its effect: the sum of the row counts the
 * server reports (>= 0); -1 unusable connection string; -2 unusable
 * statement (both silent); -100 any failure (stderr line). */
SORVAN_API int64_t sorvan_execute_sqlserver(const char* connection_string, const char* statement) SORVAN_NOEXCEPT;
/* Writes every row of the frame into an existing table, in batches of 500
 * rows inside one transaction: rows written (>= 0; 0 for a frame without
 * rows or columns, after a successful login); -1 NULL frame; -2..-5 unusable
 * connection string, table, mode, key-columns text (silent); -100 failure
 * (stderr line; the transaction is rolled back, the table unchanged). Mode
 * "upsert" with a JSON array of key columns writes MERGE statements; other
 * modes INSERT. Names are bracket-quoted; NULL cells are written as NULL. */
SORVAN_API int64_t sorvan_write_sqlserver(const sorvan_frame* h, const char* connection_string, const char* table,
                                          const char* mode, const char* key_columns) SORVAN_NOEXCEPT;

SORVAN_C_END
#endif
