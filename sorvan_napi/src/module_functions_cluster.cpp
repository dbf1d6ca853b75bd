// Module functions of the cluster worker: start and stop this process's
// listener and place a frame into its partition store. Engine failures come
// back as -1 (the reason on stderr), never as a throw.
#include "addon.h"

namespace sorvan::addon {
namespace {

napi_value cluster_worker_start(napi_env env, napi_callback_info info) {
  return with_args<uint16_t>(env, info, [&](const Call&, uint16_t port) { return js_int32(env, sorvan_cluster_worker_start(port)); });
}

napi_value cluster_worker_stop(napi_env env, napi_callback_info info) {
  return with_args<>(env, info, [&](const Call&) { return js_int32(env, sorvan_cluster_worker_stop()); });
}

napi_value cluster_worker_register(napi_env env, napi_callback_info info) {
  return with_args<std::string, sorvan_frame*>(env, info, [&](const Call&, const std::string& name, sorvan_frame* h) {
    const std::string n = to_c_string(name);
    return js_int32(env, sorvan_cluster_worker_register(n.c_str(), h));
  });
}

const ModuleFunction kClusterModuleFunctions[] = {
    {"clusterWorkerStart", 1, cluster_worker_start},
    {"clusterWorkerStop", 0, cluster_worker_stop},
    {"clusterWorkerRegister", 2, cluster_worker_register},
};

}  // namespace

std::span<const ModuleFunction> cluster_module_functions() { return kClusterModuleFunctions; }

}  // namespace sorvan::addon
