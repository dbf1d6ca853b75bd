// Module functions for window functions, gap fills and reshaping: one C call
// each. A DataFrame whose `free` has run is refused before the engine is
// reached, with the function's message.
#include "addon.h"

namespace sorvan::addon {
namespace {

// DataFrame, then Args...: body(handle, args...) gives the new frame; a
// freed frame or a null result throws `message`.
template <class... Args, class Body>
napi_value frame_fn(napi_env env, napi_callback_info info, const char* message, Body body) {
  return with_args<sorvan_frame*, Args...>(
      env, info, [env, message, body](const Call& c, sorvan_frame* h, const Args&... args) -> napi_value {
        if (!h) return c.fail(message);
        return frame_result(env, body(h, args...), message);
      });
}

napi_value lag(napi_env env, napi_callback_info info) {
  return frame_fn<std::string, int64_t, double>(env, info, "lag failed",
                                                [](sorvan_frame* h, const std::string& col, int64_t k, double fill) {
                                                  return sorvan_lag(h, to_c_string(col).c_str(), k, fill);
                                                });
}
napi_value lead(napi_env env, napi_callback_info info) {
  return frame_fn<std::string, int64_t, double>(env, info, "lead failed",
                                                [](sorvan_frame* h, const std::string& col, int64_t k, double fill) {
                                                  return sorvan_lead(h, to_c_string(col).c_str(), k, fill);
                                                });
}
napi_value rank(napi_env env, napi_callback_info info) {
  return frame_fn<std::string, bool>(env, info, "rank failed", [](sorvan_frame* h, const std::string& col, bool asc) {
    return sorvan_rank(h, to_c_string(col).c_str(), asc ? 1 : 0);
  });
}
napi_value row_number(napi_env env, napi_callback_info info) {
  return frame_fn<std::string, bool>(env, info, "row_number failed",
                                     [](sorvan_frame* h, const std::string& col, bool asc) {
                                       return sorvan_row_number(h, to_c_string(col).c_str(), asc ? 1 : 0);
                                     });
}
napi_value rolling_mean(napi_env env, napi_callback_info info) {
  return frame_fn<std::string, int64_t>(env, info, "rolling_mean failed",
                                        [](sorvan_frame* h, const std::string& col, int64_t w) {
                                          return sorvan_rolling_mean(h, to_c_string(col).c_str(), w);
                                        });
}
napi_value ffill(napi_env env, napi_callback_info info) {
  return frame_fn<std::string>(env, info, "ffill failed", [](sorvan_frame* h, const std::string& col) {
    return sorvan_ffill(h, to_c_string(col).c_str());
  });
}
napi_value bfill(napi_env env, napi_callback_info info) {
  return frame_fn<std::string>(env, info, "bfill failed", [](sorvan_frame* h, const std::string& col) {
    return sorvan_bfill(h, to_c_string(col).c_str());
  });
}
napi_value interpolate(napi_env env, napi_callback_info info) {
  return frame_fn<std::string>(env, info, "interpolate failed", [](sorvan_frame* h, const std::string& col) {
    return sorvan_interpolate(h, to_c_string(col).c_str());
  });
}
napi_value pivot(napi_env env, napi_callback_info info) {
  return frame_fn<std::string, std::string, std::string, std::string>(
      env, info, "pivot failed",
      [](sorvan_frame* h, const std::string& index, const std::string& columns, const std::string& values,
         const std::string& agg) {
        const std::string i = to_c_string(index), c = to_c_string(columns), v = to_c_string(values),
                          a = to_c_string(agg);
        return sorvan_pivot_table(h, i.c_str(), c.c_str(), v.c_str(), a.c_str());
      });
}
napi_value melt(napi_env env, napi_callback_info info) {
  return frame_fn<std::vector<std::string>, std::vector<std::string>, std::string, std::string>(
      env, info, "melt failed",
      [](sorvan_frame* h, const std::vector<std::string>& ids, const std::vector<std::string>& values,
         const std::string& var_name, const std::string& value_name) {
        const std::string i = to_c_string(json_string_array(ids)), v = to_c_string(json_string_array(values)),
                          n = to_c_string(var_name), w = to_c_string(value_name);
        return sorvan_melt(h, i.c_str(), v.c_str(), n.c_str(), w.c_str());
      });
}

const ModuleFunction kWindowModuleFunctions[] = {
    {"bfill", 2, bfill},
    {"ffill", 2, ffill},
    {"interpolate", 2, interpolate},
    {"lag", 4, lag},
    {"lead", 4, lead},
    {"melt", 5, melt},
    {"pivot", 5, pivot},
    {"rank", 3, rank},
    {"rollingMean", 3, rolling_mean},
    {"rowNumber", 3, row_number},
};

}  // namespace

std::span<const ModuleFunction> window_module_functions() { return kWindowModuleFunctions; }

}  // namespace sorvan::addon
