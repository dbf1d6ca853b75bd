/*
 * SorvaN — the C interface of the in-process columnar data-frame engine.
 *
 * Conventions shared by every function:
 *  - A frame is an opaque handle (sorvan_frame*). A function that returns a new
 *    frame hands it over: the caller releases it exactly once with
 *    sorvan_free_manager. Functions that take a frame only borrow it, unless
 *    their line below says they consume it.
 *  - Text arguments are NUL-terminated UTF-8. NULL or invalid UTF-8 gives the
 *    function's own failure value.
 *  - Text results are of two kinds, fixed per function:
 *      [thread-local]  points into the calling thread's result slot; never free
 *                      it; valid until the same thread's next call that
 *                      returns thread-local text.
 *      [owned]         release with sorvan_free_string.
 *  - Failures show in the return value (NULL, a negative code, 0.0 or NaN),
 *    usually with one line on stderr that starts with a bracketed area tag.
 *  - Everything the library hands out comes from its own allocator; never
 *    release it with the host's free().
 *
 * Functions are grouped by family; each family lives in its own header below.
 */
#ifndef SORVAN_H
#define SORVAN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
namespace sorvan { class Frame; }
typedef sorvan::Frame sorvan_frame;
#define SORVAN_C_BEGIN extern "C" {
#define SORVAN_C_END }
/* Exports never throw: a C++ host sees them as noexcept. */
#define SORVAN_NOEXCEPT noexcept
#else
typedef struct sorvan_frame sorvan_frame;
#define SORVAN_C_BEGIN
#define SORVAN_C_END
#define SORVAN_NOEXCEPT
#endif

#if defined(SORVAN_BUILDING)
#define SORVAN_API __attribute__((visibility("default")))
#else
#define SORVAN_API
#endif

#include "sorvan/handles.h"
#include "sorvan/system.h"
#include "sorvan/csv.h"
#include "sorvan/render.h"
#include "sorvan/compute.h"
#include "sorvan/srvn.h"
#include "sorvan/arith.h"
#include "sorvan/gpu.h"
#include "sorvan/groupby.h"
#include "sorvan/sql.h"
#include "sorvan/parquet.h"
#include "sorvan/date.h"
#include "sorvan/decimal.h"
#include "sorvan/strings.h"
#include "sorvan/encryption.h"
#include "sorvan/arrow_c_data.h"
#include "sorvan/ingest.h"
#include "sorvan/linalg.h"
#include "sorvan/nested.h"
#include "sorvan/window.h"
#include "sorvan/reshape.h"
#include "sorvan/spill.h"
#include "sorvan/versions.h"
#include "sorvan/contracts.h"
#include "sorvan/postgres.h"
#include "sorvan/lazy.h"
#include "sorvan/live.h"
#include "sorvan/mysql.h"
#include "sorvan/cloud.h"
#include "sorvan/mongodb.h"
#include "sorvan/exchange.h"
#include "sorvan/cluster.h"
#include "sorvan/sqlserver.h"
#include "sorvan/rest.h"

#endif /* SORVAN_H */
