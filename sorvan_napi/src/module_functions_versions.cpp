// Module functions of the data services: the version store, data contracts
// and the quarantine log. One C call each; a DataFrame whose `free` has run
// passes a null handle, which every engine call here answers with its
// failure value.
#include <cstring>

#include "addon.h"

namespace sorvan::addon {
namespace {

// No null check here: a freed frame's null handle goes straight to the engine, which answers with
// a negative value that becomes a throw.
napi_value version_write(napi_env env, napi_callback_info info) {
  return with_args<sorvan_frame*, std::string, std::string, int32_t>(
      env, info,
      [env](const Call& c, sorvan_frame* h, const std::string& store, const std::string& tag, int32_t max_versions) {
        std::string c_store = to_c_string(store), c_tag = to_c_string(tag);
        // max_versions is passed on as read; a non-negative result is returned to JS as the
        // number.
        const int32_t r = sorvan_version_write(h, c_store.c_str(), c_tag.c_str(), max_versions);
        if (r < 0) return c.fail("version_write failed");
        return js_int32(env, r);
      });
}

napi_value version_read(napi_env env, napi_callback_info info) {
  // Both texts are copied before the call; a null frame from the engine throws "version_read
  // failed".
  return with_args<std::string, std::string>(env, info, [env](const Call&, const std::string& store, const std::string& tag) {
    std::string c_store = to_c_string(store), c_tag = to_c_string(tag);
    return frame_result(env, sorvan_version_read(c_store.c_str(), c_tag.c_str()), "version_read failed");
  });
}

napi_value version_list(napi_env env, napi_callback_info info) {
  return with_args<std::string>(env, info, [env](const Call&, const std::string& store) {
    std::string c_store = to_c_string(store);
    // The engine's text must be converted before it is released, so the JS value is built first
    // and the buffer is freed afterwards.
    char* text = sorvan_version_list(c_store.c_str());
    // A null result and text that is not UTF-8 both read as no versions.
    napi_value v = js_text_strict(env, text, "[]");
    // Only a non-null result is handed back to sorvan_free_string.
    if (text) sorvan_free_string(text);
    return v;
  });
}

napi_value version_delete(napi_env env, napi_callback_info info) {
  return with_args<std::string, std::string>(
      env, info, [env](const Call& c, const std::string& store, const std::string& tag) {
        std::string c_store = to_c_string(store), c_tag = to_c_string(tag);
        const int32_t r = sorvan_version_delete(c_store.c_str(), c_tag.c_str());
        if (r < 0) return c.fail("version_delete failed");
        return js_int32(env, r);
      });
}

napi_value validate_contract(napi_env env, napi_callback_info info) {
  return with_args<sorvan_frame*, std::string>(
      env, info, [env](const Call&, sorvan_frame* h, const std::string& contract) {
        std::string c_contract = to_c_string(contract);
        return frame_result(env, sorvan_validate_contract(h, c_contract.c_str()), "validate_contract failed");
      });
}

napi_value get_quarantine_logs(napi_env env, napi_callback_info) {
  RuntimeScope rt;
  // The fallback is "", so a null or non-UTF-8 result reads as an empty string.
  return js_text_strict(env, sorvan_get_quarantine_logs(), "");
}

napi_value clear_quarantine(napi_env env, napi_callback_info) {
  RuntimeScope rt;
  // The call returns nothing to check, so clearQuarantine always gives undefined.
  sorvan_clear_quarantine();
  return js_undefined(env);
}

napi_value contract_violation_count(napi_env env, napi_callback_info) {
  RuntimeScope rt;
  // The count is returned as a 64-bit number, with no failure case here.
  return js_int64(env, sorvan_contract_violation_count());
}

// Entries are in alphabetical order; the three zero-argument handlers never read their callback
// info.
const ModuleFunction kVersionsModuleFunctions[] = {
    {"clearQuarantine", 0, clear_quarantine},
    {"contractViolationCount", 0, contract_violation_count},
    {"getQuarantineLogs", 0, get_quarantine_logs},
    {"validateContract", 2, validate_contract},
    {"versionDelete", 2, version_delete},
    {"versionList", 1, version_list},
    {"versionRead", 2, version_read},
    {"versionWrite", 4, version_write},
};

}  // namespace

// The span views a static table and stays valid for the whole program.
std::span<const ModuleFunction> versions_module_functions() { return kVersionsModuleFunctions; }

}  // namespace sorvan::addon
