// Module functions on spill files, the external sort and the chunked
// group-by: one C call each. A DataFrame whose `free` has run passes a null
// handle, which every engine call here refuses, so the call throws.
#include "addon.h"

namespace sorvan::addon {
namespace {

napi_value spill_to_disk(napi_env env, napi_callback_info info) {
  return with_args<sorvan_frame*, std::string>(env, info, [&](const Call& c, sorvan_frame* h, const std::string& path) {
    std::string c_path = to_c_string(path);
    const int64_t size = sorvan_spill_to_disk(h, c_path.c_str());
    if (size < 0) return c.fail("spill_to_disk failed");
    return js_int64(env, size);
  });
}

napi_value spill_from_disk(napi_env env, napi_callback_info info) {
  return with_args<std::string>(env, info, [&](const Call&, const std::string& path) {
    std::string c_path = to_c_string(path);
    return frame_result(env, sorvan_spill_from_disk(c_path.c_str()), "spill_from_disk failed");
  });
}

napi_value external_sort(napi_env env, napi_callback_info info) {
  return with_args<sorvan_frame*, std::string, bool, int64_t>(
      env, info, [&](const Call&, sorvan_frame* h, const std::string& column, bool ascending, int64_t chunk_rows) {
        std::string c_column = to_c_string(column);
        return frame_result(env, sorvan_external_sort(h, c_column.c_str(), ascending ? 1 : 0, chunk_rows),
                            "external_sort failed");
      });
}

// The group columns go to the engine as a compact JSON array text ("[]" for
// none).
napi_value chunked_groupby(napi_env env, napi_callback_info info) {
  return with_args<sorvan_frame*, std::vector<std::string>, std::string, int64_t>(
      env, info,
      [&](const Call&, sorvan_frame* h, const std::vector<std::string>& groups, const std::string& agg_json,
          int64_t chunk_rows) {
        std::string c_groups = to_c_string(json_string_array(groups));
        std::string c_agg = to_c_string(agg_json);
        return frame_result(env, sorvan_chunked_groupby(h, c_groups.c_str(), c_agg.c_str(), chunk_rows),
                            "chunked_groupby failed");
      });
}

const ModuleFunction kSpillModuleFunctions[] = {
    {"spillToDisk", 2, spill_to_disk},
    {"spillFromDisk", 1, spill_from_disk},
    {"externalSort", 4, external_sort},
    {"chunkedGroupby", 4, chunked_groupby},
};

}  // namespace

std::span<const ModuleFunction> spill_module_functions() { return kSpillModuleFunctions; }

}  // namespace sorvan::addon
