/* Live queries: an SQL query over an SRVN file, run again by a watcher thread
 * whenever the file changes. Included by sorvan.h. */
#ifndef SORVAN_LIVE_H
#define SORVAN_LIVE_H

#ifdef __cplusplus
namespace sorvan { class LiveQuery; }
typedef sorvan::LiveQuery sorvan_live_query;
#else
typedef struct sorvan_live_query sorvan_live_query;
#endif

SORVAN_C_BEGIN

/* Starts a live query (caller releases it with sorvan_live_query_free): a
 * watcher thread loads the SRVN file, runs the SQL over it (blank SQL: the
 * whole file), and reloads whenever the file's modification time changes,
 * looking every interval_ms (below 1: 250; at least 50). NULL for an unusable
 * path or SQL text. */
SORVAN_API sorvan_live_query* sorvan_live_query_start(const char* path, const char* sql, int64_t interval_ms) SORVAN_NOEXCEPT;
/* The newest result not yet taken, as a new frame (caller frees); NULL when
 * there is none or for a NULL handle. */
SORVAN_API sorvan_frame* sorvan_live_query_take(sorvan_live_query* q) SORVAN_NOEXCEPT;
/* Loads so far: successful first load plus each change of the file seen; a
 * result stored by a load is takeable once its version shows. -1 for NULL. */
SORVAN_API int64_t sorvan_live_query_version(const sorvan_live_query* q) SORVAN_NOEXCEPT;
/* Stops the watcher (waking it, waiting for a load under way) and releases
 * the query with any untaken result. NULL is ignored. */
SORVAN_API void sorvan_live_query_free(sorvan_live_query* q) SORVAN_NOEXCEPT;

SORVAN_C_END
#endif
