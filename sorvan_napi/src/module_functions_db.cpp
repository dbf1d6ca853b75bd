// Module functions that read from databases: one C call each, with the
// connection text and the query handed over as given. The reason of a
// failure is on stderr (printed by the C function); the thrown Error only
// names the database.
#include "addon.h"

namespace sorvan::addon {
namespace {

// Two texts (connection, query) -> a new DataFrame through `fn`, or `message`.
template <class Fn>
napi_value read_query(napi_env env, napi_callback_info info, const char* message, Fn fn) {
  return with_args<std::string, std::string>(
      env, info, [env, message, fn](const Call&, const std::string& conn, const std::string& query) {
        std::string c_conn = to_c_string(conn), c_query = to_c_string(query);
        return frame_result(env, fn(c_conn.c_str(), c_query.c_str()), message);
      });
}

napi_value read_sql(napi_env env, napi_callback_info info) {
  return read_query(env, info, "Failed to read from PostgreSQL", sorvan_scan_sql);
}

napi_value read_mysql(napi_env env, napi_callback_info info) {
  return read_query(env, info, "Failed to read from MySQL", sorvan_read_mysql);
}

const ModuleFunction kDbModuleFunctions[] = {
    {"readSql", 2, read_sql},
    {"readMysql", 2, read_mysql},
};

}  // namespace

std::span<const ModuleFunction> db_module_functions() { return kDbModuleFunctions; }

}  // namespace sorvan::addon
