// SQL Server module functions: a query read into a DataFrame and the
// connection-string check, one C call each. The reason of a failed read is on
// stderr (printed by the C function); the thrown Error only names the database.
#include "addon.h"

namespace sorvan::addon {
namespace {

napi_value read_sqlserver(napi_env env, napi_callback_info info) {
  return with_args<std::string, std::string>(
      env, info, [env](const Call&, const std::string& conn, const std::string& query) {
        std::string c_conn = to_c_string(conn), c_query = to_c_string(query);
        return frame_result(env, sorvan_read_sqlserver(c_conn.c_str(), c_query.c_str()),
                            "Failed to read from SQL Server");
      });
}

napi_value sqlserver_config_ok(napi_env env, napi_callback_info info) {
  return with_args<std::string>(env, info, [env](const Call&, const std::string& conn) {
    std::string c_conn = to_c_string(conn);
    return js_int32(env, sorvan_sqlserver_config_ok(c_conn.c_str()));
  });
}

const ModuleFunction kSqlserverModuleFunctions[] = {
    {"readSqlserver", 2, read_sqlserver},
    {"sqlserverConfigOk", 1, sqlserver_config_ok},
};

}  // namespace

std::span<const ModuleFunction> sqlserver_module_functions() { return kSqlserverModuleFunctions; }

}  // namespace sorvan::addon
