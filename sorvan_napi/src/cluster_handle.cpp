// The ClusterHandle class: a coordinator connection to cluster workers.
// `free` (and the finalizer) releases the connection; a released handle
// answers ping and scatter with -1 and makes sql throw.
#include "addon.h"

namespace sorvan::addon {

// The void* signature lets this be stored as a generic release function for a ClusterHandle
// record.
void release_cluster(void* handle) { sorvan_cluster_free(static_cast<sorvan_cluster*>(handle)); }

namespace {

constexpr ClassId kCluster = ClassId::ClusterHandle;

// `ok` reports whether `this` carries a ClusterHandle record. The handle inside that record is
// returned without further checks.
sorvan_cluster* self_cluster(const Call& c, bool& ok) {
  NativeRecord* record = c.self_record(kCluster);
  ok = record != nullptr;
  return record ? static_cast<sorvan_cluster*>(record->handle) : nullptr;
}

napi_value cluster_connect(napi_env env, napi_callback_info info) {
  return with_args<std::vector<std::string>>(env, info, [&](const Call& c, const std::vector<std::string>& nodes) {
    // The node list becomes a JSON array text, for example ["h1:7000","h2:7000"]. str_array has
    // already refused NUL characters and the escaping adds none, so to_c_string keeps the text
    // whole.
    const std::string json = to_c_string(json_string_array(nodes));
    sorvan_cluster* h = sorvan_cluster_connect(json.c_str());
    if (!h) return c.fail("Failed to connect to cluster");
    return wrap_handle(env, kCluster, h);
  });
}

napi_value cluster_sql(napi_env env, napi_callback_info info) {
  Call c(env, info, 2);
  if (!c.ok()) return nullptr;
  bool ok = false;
  sorvan_cluster* h = self_cluster(c, ok);
  if (!ok) return nullptr;
  std::string table, sql;
  // `str` refuses NUL characters, so neither string can be emptied by to_c_string.
  if (!c.str(0, table) || !c.str(1, sql)) return nullptr;
  RuntimeScope rt;
  const std::string t = to_c_string(table), s = to_c_string(sql);
  // A null frame from the engine throws "Cluster SQL failed"; otherwise the result is wrapped as a
  // new DataFrame.
  return frame_result(env, sorvan_cluster_sql(h, t.c_str(), s.c_str()), "Cluster SQL failed");
}

napi_value cluster_scatter(napi_env env, napi_callback_info info) {
  Call c(env, info, 2);
  if (!c.ok()) return nullptr;
  bool ok = false;
  sorvan_cluster* h = self_cluster(c, ok);
  if (!ok) return nullptr;
  std::string table;
  sorvan_frame* frame = nullptr;
  if (!c.str(0, table) || !c.frame(1, frame)) return nullptr;
  RuntimeScope rt;
  const std::string t = to_c_string(table);
  // The engine's int status is returned to JavaScript unchanged.
  return js_int32(env, sorvan_cluster_scatter(h, t.c_str(), frame));
}

napi_value cluster_ping(napi_env env, napi_callback_info info) {
  Call c(env, info, 0);
  if (!c.ok()) return nullptr;
  bool ok = false;
  sorvan_cluster* h = self_cluster(c, ok);
  if (!ok) return nullptr;
  RuntimeScope rt;
  return js_int32(env, sorvan_cluster_ping(h));
}

napi_value cluster_free(napi_env env, napi_callback_info info) { return free_member(env, info, kCluster); }

using K = PropertyKind;

// One static factory and four instance methods, each entry naming its callback and kind.
const ClassProperty kClusterProperties[] = {
    {"connect", K::Static, cluster_connect},
    {"free", K::Method, cluster_free},
    {"ping", K::Method, cluster_ping},
    {"scatter", K::Method, cluster_scatter},
    {"sql", K::Method, cluster_sql},
};

}  // namespace

std::span<const ClassProperty> cluster_properties() { return kClusterProperties; }

}  // namespace sorvan::addon
