// Frame-exchange module functions: register a DataFrame under a name, start
// and stop the server, fetch a dataset. One C call each; only flightRead
// throws on an engine failure (the reason is on stderr), the others return the
// export's number.
#include "addon.h"

namespace sorvan::addon {
namespace {

napi_value flight_register(napi_env env, napi_callback_info info) {
  // The frame comes first here, the name first in the export.
  return with_args<sorvan_frame*, std::string>(
      env, info, [env](const Call&, sorvan_frame* h, const std::string& name) {
        std::string c_name = to_c_string(name);
        return js_int32(env, sorvan_flight_register(c_name.c_str(), h));
      });
}

napi_value flight_start(napi_env env, napi_callback_info info) {
  return with_args<uint16_t>(env, info, [&](const Call&, uint16_t port) { return js_int32(env, sorvan_flight_start(port)); });
}

napi_value flight_stop(napi_env env, napi_callback_info info) {
  return with_args<>(env, info, [&](const Call&) { return js_int32(env, sorvan_flight_stop()); });
}

napi_value flight_read(napi_env env, napi_callback_info info) {
  Call c(env, info, 3);
  if (!c.ok()) return nullptr;
  std::string host, name;
  uint16_t port = 0;
  if (!c.str(0, host) || !c.u16(1, port) || !c.str(2, name)) return nullptr;
  RuntimeScope rt;
  std::string c_host = to_c_string(host), c_name = to_c_string(name);
  return frame_result(env, sorvan_flight_read(c_host.c_str(), port, c_name.c_str()), "flight_read failed");
}

const ModuleFunction kExchangeModuleFunctions[] = {
    {"flightRegister", 2, flight_register},
    {"flightStart", 1, flight_start},
    {"flightStop", 0, flight_stop},
    {"flightRead", 3, flight_read},
};

}  // namespace

std::span<const ModuleFunction> exchange_module_functions() { return kExchangeModuleFunctions; }

}  // namespace sorvan::addon
