/* Cluster: worker processes that keep named partitions and answer SQL over
 * them, and a coordinator that spreads a frame over the workers and runs one
 * query across all of them. The protocol has no authentication: workers
 * belong on a trusted network. Included by sorvan.h. */
#ifndef SORVAN_CLUSTER_H
#define SORVAN_CLUSTER_H

#ifdef __cplusplus
namespace sorvan { namespace cluster { struct ClusterConnection; } }
typedef sorvan::cluster::ClusterConnection sorvan_cluster;
#else
typedef struct sorvan_cluster sorvan_cluster;
#endif

SORVAN_C_BEGIN

/* Starts this process's worker listener on the port, on the address in
 * SORVAN_CLUSTER_BIND (default 127.0.0.1: set it to serve other machines). 1
 * when a new listener runs; -1 when one already runs or the port cannot be
 * bound (a line on stderr). A Store is acknowledged once its payload decodes;
 * stored partitions are capped by the memory profile's budget (a Store past
 * it is refused). Every transfer must move 1 KiB (or what remains of its
 * message) over each window of SORVAN_CLUSTER_TIMEOUT_MS (default 60000), on
 * the worker and on the coordinator; cluster errors name the worker. */
SORVAN_API int32_t sorvan_cluster_worker_start(uint16_t port) SORVAN_NOEXCEPT;
/* Stops the listener (open connections are ended); the stored partitions stay.
 * Always 1. */
SORVAN_API int32_t sorvan_cluster_worker_stop(void) SORVAN_NOEXCEPT;
/* Stores a copy of the frame under the name in this process's worker store
 * (replacing an earlier one), whether or not a listener runs. 1, or -1 for a
 * NULL or non-UTF-8 argument (silent) or a frame that does not encode. */
SORVAN_API int32_t sorvan_cluster_worker_register(const char* name, const sorvan_frame* frame) SORVAN_NOEXCEPT;

/* New coordinator handle (release with sorvan_cluster_free) over the workers
 * of a JSON array of "host:port" strings; no worker is contacted. NULL for a
 * NULL or non-UTF-8 text (silent) or text that is not such an array. */
SORVAN_API sorvan_cluster* sorvan_cluster_connect(const char* nodes_json) SORVAN_NOEXCEPT;
/* Releases a handle. NULL is ignored. */
SORVAN_API void sorvan_cluster_free(sorvan_cluster* c) SORVAN_NOEXCEPT;
/* Workers that answer a ping with status 1; -1 for NULL. */
SORVAN_API int32_t sorvan_cluster_ping(const sorvan_cluster* c) SORVAN_NOEXCEPT;
/* Like sorvan_cluster_ping, and marks every worker alive or down by its answer. */
SORVAN_API int32_t sorvan_cluster_ping_all(sorvan_cluster* c) SORVAN_NOEXCEPT;
/* Stores the frame's rows as equal consecutive ranges, one per worker (in
 * order; ceil(rows / workers) each), under the name. 1 when every worker
 * stored its share, else -1. The frame is only read. */
SORVAN_API int32_t sorvan_cluster_scatter(const sorvan_cluster* c, const char* name, const sorvan_frame* frame) SORVAN_NOEXCEPT;
/* Like sorvan_cluster_scatter over the workers not marked down; a worker that
 * fails is marked down and the rows are split again over the others. 1 when
 * every row was stored somewhere, -1 when no worker is left. */
SORVAN_API int32_t sorvan_cluster_scatter_resilient(sorvan_cluster* c, const char* name, const sorvan_frame* frame) SORVAN_NOEXCEPT;
/* Writes the workers and their marks as pretty JSON to the path. 1 or -1. */
SORVAN_API int32_t sorvan_cluster_checkpoint(const sorvan_cluster* c, const char* path) SORVAN_NOEXCEPT;
/* Runs one SELECT over the partition of that name on every worker and merges
 * the results exactly (aggregates, then HAVING, ORDER BY and LIMIT once). New
 * frame (caller frees), or NULL with a line on stderr. */
SORVAN_API sorvan_frame* sorvan_cluster_sql(const sorvan_cluster* c, const char* name, const char* sql) SORVAN_NOEXCEPT;
/* Like sorvan_cluster_sql, skipping workers marked down and marking down
 * those that fail; answers from the others (an empty frame when none answers). */
SORVAN_API sorvan_frame* sorvan_cluster_sql_resilient(sorvan_cluster* c, const char* name, const char* sql) SORVAN_NOEXCEPT;

SORVAN_C_END
#endif
