// Module functions of the ingest family: the parallel CSV-to-SRVN copy.
#include "addon.h"

namespace sorvan::addon {
namespace {

// Every failure of the copy arrives as its negative code, never as a throw.
napi_value vasta_copy_v3(napi_env env, napi_callback_info info) {
  return with_args<std::string, std::string, std::string, std::string>(
      env, info,
      [&](const Call&, const std::string& pattern, const std::string& target, const std::string& schema,
          const std::string& options) {
        const std::string c_pattern = to_c_string(pattern), c_target = to_c_string(target),
                          c_schema = to_c_string(schema), c_options = to_c_string(options);
        return js_int64(env, sorvan_vasta_copy_v3(c_pattern.c_str(), c_target.c_str(), c_schema.c_str(),
                                                  c_options.c_str()));
      });
}

const ModuleFunction kIngestModuleFunctions[] = {
    {"vastaCopyV3", 4, vasta_copy_v3},
};

}  // namespace

std::span<const ModuleFunction> ingest_module_functions() { return kIngestModuleFunctions; }

}  // namespace sorvan::addon
