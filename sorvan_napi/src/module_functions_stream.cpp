// Module functions that stream a file through the engine without loading it
// as a frame: one C call each.
#include "addon.h"

namespace sorvan::addon {
namespace {

// The group-by of an SRVN file, streamed row group by row group. The group
// columns go to the engine as a compact JSON array text, the aggregations as
// the JSON object text the caller gives ({"<column>":"<aggregation>"}).
napi_value groupby_agg_srvn(napi_env env, napi_callback_info info) {
  return with_args<std::string, std::vector<std::string>, std::string>(
      env, info,
      [&](const Call&, const std::string& path, const std::vector<std::string>& groups, const std::string& agg_json) {
        std::string c_path = to_c_string(path);
        std::string c_groups = to_c_string(json_string_array(groups));
        std::string c_agg = to_c_string(agg_json);
        return frame_result(env, sorvan_groupby_agg_srvn(c_path.c_str(), c_groups.c_str(), c_agg.c_str()),
                            "groupby_agg_srvn failed");
      });
}

const ModuleFunction kStreamModuleFunctions[] = {
    {"groupbyAggSrvn", 3, groupby_agg_srvn},
};

}  // namespace

std::span<const ModuleFunction> stream_module_functions() { return kStreamModuleFunctions; }

}  // namespace sorvan::addon
