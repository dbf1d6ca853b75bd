/* MongoDB: collections read into frames, frames written into collections,
 * database commands. Included by sorvan.h.
 *
 * `uri` is a MongoDB connection string (mongodb:// or mongodb+srv://, with
 * the driver's options: credentials, TLS, replica sets ...), used as given;
 * server selection and connecting time out after 10 s unless the string
 * sets serverSelectionTimeoutMS / connectTimeoutMS. `ns` is
 * "database.collection", split at the first dot (the collection may hold
 * dots). Each call creates its own client and destroys it before
 * returning. */
#ifndef SORVAN_MONGODB_H
#define SORVAN_MONGODB_H
SORVAN_C_BEGIN

/* New frame of one block (caller frees with sorvan_free_manager) holding every
 * document of the collection, in cursor order. Columns are the first
 * document's keys except "_id", typed by its values (double -> Float64,
 * int32/int64 -> Int64, boolean -> Boolean, datetime -> Timestamp, document
 * or array -> Json (compact JSON, Extended JSON for other types nested),
 * anything else -> Utf8 (ObjectId as 24 hex digits)); keys later documents
 * add are ignored. A missing key or BSON null is a NULL cell, as is a value
 * the column's type cannot take. An empty collection gives a frame without
 * columns. NULL on failure: silent for a NULL or non-UTF-8 argument, else
 * one stderr line. */
SORVAN_API sorvan_frame* sorvan_read_mongodb(const char* uri, const char* ns) SORVAN_NOEXCEPT;
/* Inserts one document per row (keys = column names; Int64 -> int64, Float64
 * -> double, Boolean -> bool, Date -> "YYYY-MM-DD", Timestamp -> datetime
 * (ms, floored), Decimal -> Decimal128 (exact), Utf8/Json -> string; NULL
 * cells -> null) in unordered batches of 10000: documents inserted (>= 0);
 * -1 NULL frame; -2..-4 unusable uri, ns, mode (silent); -100 failure (stderr
 * line). mode "replace" (exact) replaces the collection's contents only once
 * every insert has succeeded (a failure leaves it as it was); any other mode
 * appends. */
SORVAN_API int64_t sorvan_write_mongodb(const sorvan_frame* h, const char* uri, const char* ns,
                                        const char* mode) SORVAN_NOEXCEPT;
/* Runs one database command given as a JSON object (keys in text order, the
 * first names the command; integers become int64) on `database`: the reply's
 * "n" if it is a number, else its "ok", else 0 (doubles truncated). -1..-3
 * unusable uri, database, command (silent); -100 failure (stderr line).
 * Reply values of -1..-3 or -100 look like failure codes. */
SORVAN_API int64_t sorvan_execute_mongodb(const char* uri, const char* database,
                                          const char* command) SORVAN_NOEXCEPT;

SORVAN_C_END
#endif
