// The MongoDB reader of the addon: readMongodb(uri, database, collection)
// joins "database.collection" and makes one C call. The reason of a failure
// is on stderr (printed by the C function); the thrown Error only names the
// database.
#include "addon.h"

namespace sorvan::addon {
namespace {

napi_value read_mongodb(napi_env env, napi_callback_info info) {
  return with_args<std::string, std::string, std::string>(
      env, info, [env](const Call&, const std::string& uri, const std::string& db, const std::string& coll) {
        // No check of the two names here: the C function splits the joined
        // text at its first dot and rejects an empty part.
        std::string c_uri = to_c_string(uri), c_ns = to_c_string(db + "." + coll);
        return frame_result(env, sorvan_read_mongodb(c_uri.c_str(), c_ns.c_str()), "Failed to read from MongoDB");
      });
}

const ModuleFunction kMongodbModuleFunctions[] = {
    {"readMongodb", 3, read_mongodb},
};

}  // namespace

std::span<const ModuleFunction> mongodb_module_functions() { return kMongodbModuleFunctions; }

}  // namespace sorvan::addon
