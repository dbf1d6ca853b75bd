// The LazyFrameWrapper class: a lazy scan plan built step by step and run by
// `collect`. A successful step moves the plan into the wrapper it returns and
// leaves this one empty; a failed step leaves the plan where it was.
#include "addon.h"

namespace sorvan::addon {

void release_lazy_plan(void* handle) { sorvan_lazy_free(static_cast<sorvan_lazy_plan*>(handle)); }

namespace {

constexpr ClassId kLazy = ClassId::LazyFrameWrapper;

// A member with arguments Args...: unwraps `this`, converts the arguments,
// enters the runtime and returns body(c, record, args...).
template <class... Args, class Body>
napi_value lazy_member(napi_env env, napi_callback_info info, Body body) {
  Call c(env, info, sizeof...(Args));
  if (!c.ok()) return nullptr;
  NativeRecord* record = c.self_record(kLazy);
  if (!record) return nullptr;
  return detail::convert_and_run<Args...>(c, std::index_sequence_for<Args...>{}, body, record);
}

// A step's result: the plan moves into a new wrapper, or the member throws
// and this wrapper keeps its plan.
napi_value step_result(const Call& c, NativeRecord* record, sorvan_lazy_plan* plan, std::string_view message) {
  if (!plan) return c.fail(message);
  record->handle = nullptr;
  return wrap_handle(c.env(), kLazy, plan);
}

napi_value lazy_scan_csv(napi_env env, napi_callback_info info) {
  return with_args<std::string, int32_t, bool>(
      env, info, [&](const Call& c, const std::string& path, int32_t delimiter, bool has_header) {
        const std::string p = to_c_string(path);
        sorvan_lazy_plan* plan = sorvan_lazy_scan_csv(p.c_str(), delimiter, has_header ? 1 : 0);
        if (!plan) return c.fail("Failed to scan CSV lazily");
        return wrap_handle(env, kLazy, plan);
      });
}

napi_value lazy_scan_srvn(napi_env env, napi_callback_info info) {
  return with_args<std::string>(env, info, [&](const Call&, const std::string& path) {
    const std::string p = to_c_string(path);
    return wrap_handle(env, kLazy, sorvan_lazy_scan_srvn(p.c_str()));
  });
}

napi_value lazy_filter(napi_env env, napi_callback_info info) {
  return lazy_member<std::string, std::string, double>(
      env, info,
      [&](const Call& c, NativeRecord* record, const std::string& column, const std::string& op, double value) {
        const std::string col = to_c_string(column), o = to_c_string(op);
        auto* plan = static_cast<sorvan_lazy_plan*>(record->handle);
        return step_result(c, record, sorvan_lazy_filter(plan, col.c_str(), o.c_str(), value), "Lazy filter failed");
      });
}

napi_value lazy_select(napi_env env, napi_callback_info info) {
  return lazy_member<std::vector<std::string>>(
      env, info, [&](const Call& c, NativeRecord* record, const std::vector<std::string>& columns) {
        const std::string text = to_c_string(json_string_array(columns));
        auto* plan = static_cast<sorvan_lazy_plan*>(record->handle);
        return step_result(c, record, sorvan_lazy_select(plan, text.c_str()), "Lazy select failed");
      });
}

napi_value lazy_limit(napi_env env, napi_callback_info info) {
  return lazy_member<int64_t>(env, info, [&](const Call& c, NativeRecord* record, int64_t n) {
    auto* plan = static_cast<sorvan_lazy_plan*>(record->handle);
    if (!plan) return c.fail("Lazy limit failed");
    return step_result(c, record, sorvan_lazy_limit(plan, n), "Lazy limit failed");
  });
}

napi_value lazy_collect(napi_env env, napi_callback_info info) {
  return lazy_member<>(env, info, [&](const Call&, NativeRecord* record) {
    auto* plan = static_cast<sorvan_lazy_plan*>(record->handle);
    record->handle = nullptr;  // consumed whatever the outcome
    return frame_result(env, sorvan_lazy_collect(plan), "Lazy collect failed");
  });
}

napi_value lazy_free(napi_env env, napi_callback_info info) { return free_member(env, info, kLazy); }

using K = PropertyKind;

const ClassProperty kLazyFrameProperties[] = {
    {"collect", K::Method, lazy_collect},
    {"filter", K::Method, lazy_filter},
    {"free", K::Method, lazy_free},
    {"limit", K::Method, lazy_limit},
    {"scanCsv", K::Static, lazy_scan_csv},
    {"scanSrvn", K::Static, lazy_scan_srvn},
    {"select", K::Method, lazy_select},
};

}  // namespace

std::span<const ClassProperty> lazy_frame_properties() { return kLazyFrameProperties; }

}  // namespace sorvan::addon
