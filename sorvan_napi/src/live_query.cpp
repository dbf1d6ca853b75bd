// The LiveQueryHandle class: a running live query over an SRVN file. `free`
// (and the finalizer) stops its watcher thread and releases the query.
#include "addon.h"

namespace sorvan::addon {

// Casts the untyped handle stored for a LiveQueryHandle back to its query type before freeing it.
void release_live_query(void* handle) { sorvan_live_query_free(static_cast<sorvan_live_query*>(handle)); }

namespace {

constexpr ClassId kLive = ClassId::LiveQueryHandle;

// `ok` reports whether `this` unwrapped, separately from the returned handle. The handle can be
// null even when `ok` is true, namely after the query was freed.
sorvan_live_query* self_query(const Call& c, bool& ok) {
  NativeRecord* record = c.self_record(kLive);
  ok = record != nullptr;
  return record ? static_cast<sorvan_live_query*>(record->handle) : nullptr;
}

napi_value live_start(napi_env env, napi_callback_info info) {
  return with_args<std::string, std::string, int64_t>(
      env, info, [&](const Call& c, const std::string& path, const std::string& sql, int64_t interval_ms) {
        const std::string p = to_c_string(path), s = to_c_string(sql);
        sorvan_live_query* q = sorvan_live_query_start(p.c_str(), s.c_str(), interval_ms);
        if (!q) return c.fail("Failed to start live query");
        return wrap_handle(env, kLive, q);
      });
}

napi_value live_take(napi_env env, napi_callback_info info) {
  Call c(env, info, 0);
  if (!c.ok()) return nullptr;
  bool ok = false;
  sorvan_live_query* q = self_query(c, ok);
  if (!ok) return nullptr;
  // The runtime scope is held across the engine call and the conversion of its result.
  RuntimeScope rt;
  // A null result from sorvan_live_query_take is passed to frame_result with the message "No new
  // data available".
  return frame_result(env, sorvan_live_query_take(q), "No new data available");
}

napi_value live_version(napi_env env, napi_callback_info info) {
  Call c(env, info, 0);
  if (!c.ok()) return nullptr;
  bool ok = false;
  sorvan_live_query* q = self_query(c, ok);
  if (!ok) return nullptr;
  RuntimeScope rt;
  // The version counter is returned as an int64 with no failure check.
  return js_int64(env, sorvan_live_query_version(q));
}

napi_value live_free(napi_env env, napi_callback_info info) { return free_member(env, info, kLive); }

using K = PropertyKind;

// Only `start` is static; the other entries act on an existing handle.
const ClassProperty kLiveQueryProperties[] = {
    {"free", K::Method, live_free},
    {"start", K::Static, live_start},
    {"take", K::Method, live_take},
    {"version", K::Method, live_version},
};

}  // namespace

std::span<const ClassProperty> live_query_properties() { return kLiveQueryProperties; }

}  // namespace sorvan::addon
