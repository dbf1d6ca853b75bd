// Members of the DataFrame class shared between its source files.
#pragma once

#include "addon.h"

namespace sorvan::addon {

// The frame handle of `this` (null once freed); ok is false after the unwrap
// error was thrown.
sorvan_frame* self_frame(const Call& c, bool& ok);

// A DataFrame member with arguments of types Args...: unwraps `this`, then as
// with_args, returning body(c, h, args...) with h the frame of `this` (null
// once freed).
template <class... Args, class Body>
napi_value frame_member(napi_env env, napi_callback_info info, Body body) {
  Call c(env, info, sizeof...(Args));
  if (!c.ok()) return nullptr;
  bool ok = false;
  sorvan_frame* h = self_frame(c, ok);
  if (!ok) return nullptr;
  return detail::convert_and_run<Args...>(c, std::index_sequence_for<Args...>{}, body, h);
}

// Compute members (dataframe_compute.cpp).
napi_value df_eq(napi_env env, napi_callback_info info);
napi_value df_gt(napi_env env, napi_callback_info info);
napi_value df_lt(napi_env env, napi_callback_info info);
napi_value df_col_eq(napi_env env, napi_callback_info info);
napi_value df_col_gt(napi_env env, napi_callback_info info);
napi_value df_col_lt(napi_env env, napi_callback_info info);
napi_value df_filter(napi_env env, napi_callback_info info);
napi_value df_max(napi_env env, napi_callback_info info);
napi_value df_min(napi_env env, napi_callback_info info);
napi_value df_mean(napi_env env, napi_callback_info info);
napi_value df_sum(napi_env env, napi_callback_info info);
napi_value df_std(napi_env env, napi_callback_info info);
napi_value df_count(napi_env env, napi_callback_info info);
napi_value df_sort_values(napi_env env, napi_callback_info info);
napi_value df_col_add(napi_env env, napi_callback_info info);
napi_value df_col_sub(napi_env env, napi_callback_info info);
napi_value df_col_mul(napi_env env, napi_callback_info info);
napi_value df_col_div(napi_env env, napi_callback_info info);
napi_value df_join(napi_env env, napi_callback_info info);

}  // namespace sorvan::addon
