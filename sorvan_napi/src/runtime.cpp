// Module registration, the shared addon runtime and the environment count.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "addon.h"

namespace sorvan::addon {
namespace {

// The runtime every JavaScript call enters. Nothing schedules work on it: a
// call only marks it current on its thread for the call's duration. One
// exists while at least one environment has the addon registered.
struct AddonRuntime {
  uint64_t generation;
};

std::shared_mutex g_runtime_lock;
std::unique_ptr<AddonRuntime> g_runtime;  // guarded by g_runtime_lock
uint64_t g_generation = 0;                // guarded by g_runtime_lock
std::atomic<uint64_t> g_environments{0};

thread_local const AddonRuntime* t_current_runtime = nullptr;

void ensure_runtime() {
  std::unique_lock lock(g_runtime_lock);
  if (!g_runtime) {
    g_runtime.reset(new (std::nothrow) AddonRuntime{++g_generation});
    if (!g_runtime) {
      std::fputs("[SorvaN Addon] creating the async runtime failed\n", stderr);
      std::abort();
    }
  }
}

void environment_cleanup(void*) {
  if (g_environments.fetch_sub(1) != 1) return;
  std::unique_lock lock(g_runtime_lock);
  std::unique_ptr<AddonRuntime> gone = std::move(g_runtime);
  gone.reset();  // shut down while the lock is held
}

void register_functions(napi_env env, napi_value exports) {
  const std::span<const ModuleFunction> tables[] = {
      module_functions(),
      text_module_functions(),
      encryption_module_functions(),
      ingest_module_functions(),
      linalg_module_functions(),
      window_module_functions(),
      spill_module_functions(),
      versions_module_functions(),
      db_module_functions(),
      cloud_module_functions(),
      mongodb_module_functions(),
      exchange_module_functions(),
      cluster_module_functions(),
      sqlserver_module_functions(),
      rest_module_functions(),
  };
  for (std::span<const ModuleFunction> table : tables)
  for (const ModuleFunction& f : table) {
    napi_value fn = nullptr;
    napi_status st = napi_create_function(env, f.name, std::strlen(f.name), f.callback, nullptr, &fn);
    if (st != napi_ok) {
      throw_error(env, st, "Failed to register function `" + registration_name(f.name) + "`");
      continue;
    }
    st = napi_set_named_property(env, exports, f.name, fn);
    if (st != napi_ok) throw_error(env, st, std::string("Failed to register export `") + f.name + "`");
  }
}

}  // namespace

RuntimeScope::RuntimeScope() : previous_(t_current_runtime) {
  const AddonRuntime* rt;
  {
    std::shared_lock lock(g_runtime_lock);
    rt = g_runtime.get();
  }
  if (!rt) {
    std::fputs("[SorvaN Addon] no async runtime: the addon's environment is gone\n", stderr);
    std::abort();
  }
  t_current_runtime = rt;
}

RuntimeScope::~RuntimeScope() { t_current_runtime = static_cast<const AddonRuntime*>(previous_); }

std::string registration_name(std::string_view js_name) {
  std::string out;
  out.reserve(js_name.size() + 4);
  for (char ch : js_name) {
    if (ch >= 'A' && ch <= 'Z') {
      out.push_back('_');
      out.push_back(static_cast<char>(ch - 'A' + 'a'));
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

napi_property_attributes attributes_of(PropertyKind kind) {
  if (kind == PropertyKind::Static) return napi_static;
  return static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);
}

const char* status_name(int status) {
  static const char* const names[] = {
      "Ok",
      "InvalidArg",
      "ObjectExpected",
      "StringExpected",
      "NameExpected",
      "FunctionExpected",
      "NumberExpected",
      "BooleanExpected",
      "ArrayExpected",
      "GenericFailure",
      "PendingException",
      "Cancelled",
      "EscapeCalledTwice",
      "HandleScopeMismatch",
      "CallbackScopeMismatch",
      "QueueFull",
      "Closing",
      "BigintExpected",
      "DateExpected",
      "ArrayBufferExpected",
      "DetachableArraybufferExpected",
      "WouldDeadlock",
      "NoExternalBuffersAllowed",
  };
  if (status >= 1 && status < static_cast<int>(sizeof names / sizeof names[0])) return names[status];
  return "Unknown";
}

void throw_error(napi_env env, napi_status status, std::string_view message) {
  if (status == napi_pending_exception) return;
  throw_error_code(env, status_name(status), message);
}

void throw_error_code(napi_env env, const char* code, std::string_view message) {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value ex = nullptr;
    if (napi_get_and_clear_last_exception(env, &ex) == napi_ok && ex) napi_throw(env, ex);
    return;
  }
  napi_value code_v = nullptr;
  if (code && napi_create_string_utf8(env, code, NAPI_AUTO_LENGTH, &code_v) != napi_ok) return;
  napi_value msg_v = nullptr;
  if (napi_create_string_utf8(env, message.data(), message.size(), &msg_v) != napi_ok) return;
  napi_value err = nullptr;
  if (napi_create_error(env, code_v, msg_v, &err) != napi_ok) return;
  napi_throw(env, err);
}

void throw_type_error(napi_env env, std::string_view message) {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) return;
  napi_value msg_v = nullptr;
  if (napi_create_string_utf8(env, message.data(), message.size(), &msg_v) != napi_ok) return;
  napi_value err = nullptr;
  if (napi_create_type_error(env, nullptr, msg_v, &err) != napi_ok) return;
  napi_throw(env, err);
}

}  // namespace sorvan::addon

using namespace sorvan::addon;

// The module entry Node.js calls once per environment that loads the addon.
extern "C" __attribute__((visibility("default"))) napi_value napi_register_module_v1(napi_env env,
                                                                                     napi_value exports) {
  register_functions(env, exports);
  define_classes(env, exports);
  ensure_runtime();
  g_environments.fetch_add(1);
  napi_add_env_cleanup_hook(env, environment_cleanup, nullptr);
  return exports;
}
