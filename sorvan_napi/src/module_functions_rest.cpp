// The REST reader as a module function: readRest(url, options) -> DataFrame.
// The reason of a failure is on stderr ("[SorvaN REST] ..."); the thrown
// Error says only "read_rest failed".
#include "addon.h"

namespace sorvan::addon {
namespace {

napi_value read_rest(napi_env env, napi_callback_info info) {
  return with_args<std::string, std::string>(
      env, info, [env](const Call&, const std::string& url, const std::string& options) {
        std::string c_url = to_c_string(url), c_options = to_c_string(options);
        return frame_result(env, sorvan_read_rest(c_url.c_str(), c_options.c_str()), "read_rest failed");
      });
}

const ModuleFunction kRestModuleFunctions[] = {
    {"readRest", 2, read_rest},
};

}  // namespace

std::span<const ModuleFunction> rest_module_functions() { return kRestModuleFunctions; }

}  // namespace sorvan::addon
