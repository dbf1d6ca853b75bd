// Exported live queries over SRVN files.
#include "sorvan.h"

#include "engine/plan/live_query.h"
#include "capi/error_table.h"
#include "capi/helper.h"

using namespace sorvan;

SORVAN_EXPORT sorvan_live_query* sorvan_live_query_start(const char* path, const char* sql,
                                                         int64_t interval_ms) noexcept {
  auto p = c_str_to_string(path);
  if (!p) return fail<Stage::LiveQueryPath>(p.error_value());
  auto s = c_str_to_string(sql);
  if (!s) return fail<Stage::LiveQuerySql>(s.error_value());
  // The path and the SQL text move into the new LiveQuery, and interval_ms is passed as given. The
  // caller holds the handle until sorvan_live_query_free.
  return new LiveQuery(std::move(p).value(), std::move(s).value(), interval_ms);
}

SORVAN_EXPORT sorvan_frame* sorvan_live_query_take(sorvan_live_query* q) noexcept {
  if (!q) return fail<Stage::NullArgument>();
  // take gives an empty result when no frame is waiting. That case is reported as
  // LiveQueryNoResult rather than returned as an empty frame.
  auto frame = q->take();
  if (!frame) return fail<Stage::LiveQueryNoResult>();
  return into_handle(std::move(*frame));
}

SORVAN_EXPORT int64_t sorvan_live_query_version(const sorvan_live_query* q) noexcept {
  if (!q) return fail<Stage::LiveQueryHandle>();
  return static_cast<int64_t>(q->version());
}

// A null handle is accepted, since delete of null does nothing.
SORVAN_EXPORT void sorvan_live_query_free(sorvan_live_query* q) noexcept { delete q; }
