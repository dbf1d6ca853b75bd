// Module functions of the cloud object stores: cloudReadCsv, cloudReadSrvn
// and cloudWriteSrvn, one C call each. They block the calling thread for the
// whole transfer. The reason of a failure is on stderr (printed by the C
// function); the thrown Error carries the fixed message.
#include "addon.h"

namespace sorvan::addon {
namespace {

napi_value cloud_read_csv(napi_env env, napi_callback_info info) {
  return with_args<std::string, std::string, std::string, std::string>(
      env, info,
      [env](const Call&, const std::string& url, const std::string& schema, const std::string& config,
            const std::string& options) {
        const std::string u = to_c_string(url), s = to_c_string(schema), c = to_c_string(config),
                          o = to_c_string(options);
        return frame_result(env, sorvan_cloud_read_csv(u.c_str(), s.c_str(), c.c_str(), o.c_str()),
                            "cloud_read_csv failed");
      });
}

napi_value cloud_read_srvn(napi_env env, napi_callback_info info) {
  return with_args<std::string, std::string>(
      env, info, [env](const Call&, const std::string& url, const std::string& options) {
        const std::string u = to_c_string(url), o = to_c_string(options);
        return frame_result(env, sorvan_cloud_read_srvn(u.c_str(), o.c_str()), "cloud_read_srvn failed");
      });
}

napi_value cloud_write_srvn(napi_env env, napi_callback_info info) {
  return with_args<sorvan_frame*, std::string, std::string>(
      env, info, [env](const Call& c, sorvan_frame* h, const std::string& url, const std::string& options) {
        const std::string u = to_c_string(url), o = to_c_string(options);
        const int64_t r = sorvan_cloud_write_srvn(h, u.c_str(), o.c_str());
        if (r < 0) return c.fail("cloud_write_srvn failed");
        return js_int64(env, r);
      });
}

const ModuleFunction kCloudModuleFunctions[] = {
    {"cloudReadCsv", 4, cloud_read_csv},
    {"cloudReadSrvn", 2, cloud_read_srvn},
    {"cloudWriteSrvn", 3, cloud_write_srvn},
};

}  // namespace

std::span<const ModuleFunction> cloud_module_functions() { return kCloudModuleFunctions; }

}  // namespace sorvan::addon
