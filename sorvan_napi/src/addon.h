// The Node.js addon: registries, the shared runtime, the callback frame and
// wrapped native objects.
//
// Every JavaScript call is one Node-API callback of the same shape: fetch the
// arguments (Call), convert them, enter the addon runtime (RuntimeScope), call
// one engine function, convert the result or throw an Error whose `code` is a
// Node-API status name and whose `message` is a fixed text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "napi_imports.h"
#include "sorvan.h"

namespace sorvan::addon {

// ---------------------------------------------------------------- registries

// One module function: its JavaScript name (also the property name on
// `exports`), how many arguments its callback reads, and the callback.
struct ModuleFunction {
  const char* name;
  std::size_t argc;
  napi_callback callback;
};

// The module-function registry, in registration order.
std::span<const ModuleFunction> module_functions();
// The text, date and decimal functions (module_functions_text.cpp), registered after those.
std::span<const ModuleFunction> text_module_functions();
// Encrypted SRVN files (module_functions_encryption.cpp).
std::span<const ModuleFunction> encryption_module_functions();
// The ingest functions (module_functions_ingest.cpp).
std::span<const ModuleFunction> ingest_module_functions();
// Linear algebra, nested JSON columns and distinct values (module_functions_linalg.cpp).
std::span<const ModuleFunction> linalg_module_functions();
// Window functions, gap fills and reshaping (module_functions_window.cpp).
std::span<const ModuleFunction> window_module_functions();
// The spill file, external sort and chunked group-by functions (module_functions_spill.cpp).
std::span<const ModuleFunction> spill_module_functions();
// The version store, contract and quarantine functions (module_functions_versions.cpp).
std::span<const ModuleFunction> versions_module_functions();
// The database readers (module_functions_db.cpp), registered after those.
std::span<const ModuleFunction> db_module_functions();
// The cloud object-store functions (module_functions_cloud.cpp).
std::span<const ModuleFunction> cloud_module_functions();
// The MongoDB reader (module_functions_mongodb.cpp).
std::span<const ModuleFunction> mongodb_module_functions();
// The frame-exchange functions (module_functions_exchange.cpp).
std::span<const ModuleFunction> exchange_module_functions();
// The cluster worker functions (module_functions_cluster.cpp).
std::span<const ModuleFunction> cluster_module_functions();
// The SQL Server reader and connection-string check (module_functions_sqlserver.cpp).
std::span<const ModuleFunction> sqlserver_module_functions();
// The REST reader (module_functions_rest.cpp).
std::span<const ModuleFunction> rest_module_functions();

// The snake_case registration name of a JavaScript name ("gpuAbs" -> "gpu_abs").
std::string registration_name(std::string_view js_name);

enum class PropertyKind : uint8_t { Method, Static, Getter, Constructor };

struct ClassProperty {
  const char* name;
  PropertyKind kind;
  napi_callback callback;
};

enum class ClassId : uint8_t { DataFrame = 0, LazyFrameWrapper = 1, ClusterHandle = 2, LiveQueryHandle = 3 };
inline constexpr std::size_t kClassCount = 4;

// One class: its JavaScript name, its property table (definition order) and
// how a resource held by one of its objects is released.
struct ClassEntry {
  const char* name;
  std::span<const ClassProperty> properties;
  void (*release)(void* handle);
  // Bytes of native memory a resource of the class holds (null: none counted).
  int64_t (*native_size)(const void* handle);
};

const ClassEntry& class_entry(ClassId id);
// The DataFrame property table (dataframe.cpp).
std::span<const ClassProperty> dataframe_properties();
// The LazyFrameWrapper and LiveQueryHandle property tables and how their
// resources are released (lazy_frame.cpp, live_query.cpp).
std::span<const ClassProperty> lazy_frame_properties();
void release_lazy_plan(void* handle);
std::span<const ClassProperty> live_query_properties();
void release_live_query(void* handle);
std::span<const ClassProperty> cluster_properties();
void release_cluster(void* handle);

// Node-API property attributes of each kind.
napi_property_attributes attributes_of(PropertyKind kind);

// ---------------------------------------------------------------- runtime

// Enters the addon runtime for the length of one JavaScript call. The runtime
// slot's read lock is held only while entering. Stops the process when no
// runtime exists (impossible while the calling environment is alive).
class RuntimeScope {
 public:
  RuntimeScope();
  ~RuntimeScope();
  RuntimeScope(const RuntimeScope&) = delete;
  RuntimeScope& operator=(const RuntimeScope&) = delete;

 private:
  const void* previous_;
};

// ---------------------------------------------------------------- errors

// "InvalidArg", "StringExpected", ... by Node-API status number; "Unknown"
// for any other number.
const char* status_name(int status);

// Throws an Error with the status name as `code`. A pending-exception status
// throws nothing; an exception already pending stays the one thrown.
void throw_error(napi_env env, napi_status status, std::string_view message);
// The same with an explicit code text (nullptr: a plain Error without code).
void throw_error_code(napi_env env, const char* code, std::string_view message);
// Throws a TypeError without code (an exception already pending stays).
void throw_type_error(napi_env env, std::string_view message);

// ---------------------------------------------------------------- wrapped objects

// Native state of every addon object: one handle slot (null once released)
// and the native size last reported to the JavaScript engine for it. An
// object of a class with a native size also keeps a weak reference to itself
// (the one napi_wrap returns) and its place in its environment's list of
// records whose handles hold native memory.
struct NativeRecord {
  static constexpr std::size_t kNotListed = ~std::size_t{0};
  ClassId cls;
  void* handle;
  int64_t reported_bytes = 0;
  napi_ref object = nullptr;
  std::size_t listed_at = kNotListed;
};

// Releases a resource of the class (null ignored).
void release_handle(ClassId cls, void* handle);

// Tells the JavaScript engine how much native memory the record's handle
// holds now (napi_adjust_external_memory by the change since the last
// report), so that garbage collection runs as the native memory of
// unreachable objects grows. A released handle reports its size back to 0,
// at once. Growth waits for control to be back in the event loop, so an
// object freed within the same turn costs the engine nothing; growth still
// waiting when more comes is reported at once from a few tens of megabytes
// on, so that a synchronous loop is seen as well, and then the handles of
// objects the engine has collected are released on the spot (Node.js runs
// their finalizers only once control is back in the event loop).
void report_native_size(napi_env env, NativeRecord* record);

// Factory path: a new object of the class owning `handle`; nullptr after
// throwing (the handle is then released).
napi_value wrap_handle(napi_env env, ClassId cls, void* handle);
inline napi_value wrap_data_frame(napi_env env, sorvan_frame* h) { return wrap_handle(env, ClassId::DataFrame, h); }

// Attaches a new record holding `handle` to `object`, tags it with the class
// and reports the handle's native size. On failure nothing is attached and
// the status is returned.
napi_status attach_record(napi_env env, napi_value object, ClassId cls, void* handle);

// True while the factory path constructs an object on this thread.
bool factory_mode();

// Constructor of the classes that JavaScript cannot construct with `new`.
napi_value no_constructor(napi_env env, napi_callback_info info);

// `free` of any class: releases what the object holds.
napi_value free_member(napi_env env, napi_callback_info info, ClassId cls);

// Defines the four classes on `exports`; failures are thrown per class.
void define_classes(napi_env env, napi_value exports);

// ---------------------------------------------------------------- callback frame

class Call {
 public:
  // Fetches up to `argc` arguments and `this`; throws on failure (ok() false).
  Call(napi_env env, napi_callback_info info, std::size_t argc);

  bool ok() const { return ok_; }
  napi_env env() const { return env_; }
  napi_value self() const { return self_; }
  napi_value arg(std::size_t i) const { return argv_[i]; }

  // Argument conversions: false after throwing the conversion error. Texts
  // (str, str_array, opt_str) holding a NUL character are refused with
  // InvalidArg; raw_str takes any bytes (for texts passed on with their length).
  bool str(std::size_t i, std::string& out) const;
  bool raw_str(std::size_t i, std::string& out) const;
  bool f64(std::size_t i, double& out) const;
  bool i32(std::size_t i, int32_t& out) const;
  bool i64(std::size_t i, int64_t& out) const;
  bool u8(std::size_t i, uint8_t& out) const;
  bool u16(std::size_t i, uint16_t& out) const;
  bool boolean(std::size_t i, bool& out) const;
  bool str_array(std::size_t i, std::vector<std::string>& out) const;
  // A DataFrame argument: the frame handle it holds (null once freed).
  bool frame(std::size_t i, sorvan_frame*& out) const;
  // Optional arguments: undefined and null are absent.
  bool opt_str(std::size_t i, std::optional<std::string>& out) const;
  bool opt_i64(std::size_t i, std::optional<int64_t>& out) const;
  bool opt_bool(std::size_t i, std::optional<bool>& out) const;

  // The native record of `this` for a member of class `cls`; nullptr after
  // throwing the unwrap error.
  NativeRecord* self_record(ClassId cls) const;

  // Throws a "GenericFailure" Error with the message; returns nullptr.
  napi_value fail(std::string_view message) const;

 private:
  bool absent(std::size_t i, bool& is_absent) const;
  // An optional argument read with `read` when present.
  template <class T>
  bool opt(std::size_t i, std::optional<T>& out, bool (Call::*read)(std::size_t, T&) const) const;

  static constexpr std::size_t kMaxArgs = 8;
  napi_env env_;
  napi_value self_ = nullptr;
  napi_value argv_[kMaxArgs] = {};
  std::size_t argc_ = 0;
  bool ok_ = false;
};

inline constexpr std::string_view kNulTextMessage = "String argument must not contain a NUL character";

// A text argument taken whole, NUL characters included (its bytes and length
// go to the engine, never a C string).
struct WholeText {
  std::string bytes;
};

// The conversion of an argument by its C++ type (Call::str, Call::f64, ...).
inline bool read_arg(const Call& c, std::size_t i, std::string& out) { return c.str(i, out); }
inline bool read_arg(const Call& c, std::size_t i, WholeText& out) { return c.raw_str(i, out.bytes); }
inline bool read_arg(const Call& c, std::size_t i, double& out) { return c.f64(i, out); }
inline bool read_arg(const Call& c, std::size_t i, int32_t& out) { return c.i32(i, out); }
inline bool read_arg(const Call& c, std::size_t i, uint8_t& out) { return c.u8(i, out); }
inline bool read_arg(const Call& c, std::size_t i, uint16_t& out) { return c.u16(i, out); }
inline bool read_arg(const Call& c, std::size_t i, int64_t& out) { return c.i64(i, out); }
inline bool read_arg(const Call& c, std::size_t i, bool& out) { return c.boolean(i, out); }
inline bool read_arg(const Call& c, std::size_t i, std::vector<std::string>& out) { return c.str_array(i, out); }
inline bool read_arg(const Call& c, std::size_t i, sorvan_frame*& out) { return c.frame(i, out); }
inline bool read_arg(const Call& c, std::size_t i, std::optional<std::string>& out) { return c.opt_str(i, out); }
inline bool read_arg(const Call& c, std::size_t i, std::optional<int64_t>& out) { return c.opt_i64(i, out); }
inline bool read_arg(const Call& c, std::size_t i, std::optional<bool>& out) { return c.opt_bool(i, out); }

namespace detail {
// Converts the arguments in order (stopping at the first that throws), enters
// the runtime and returns body(c, lead..., args...).
template <class... Args, std::size_t... I, class Body, class... Lead>
napi_value convert_and_run(const Call& c, std::index_sequence<I...>, Body& body, Lead... lead) {
  std::tuple<Args...> args{};
  if (!(read_arg(c, I, std::get<I>(args)) && ...)) return nullptr;
  RuntimeScope rt;
  return body(c, lead..., std::get<I>(args)...);
}
}  // namespace detail

// One JavaScript call with arguments of types Args...: fetches and converts
// them, enters the runtime and returns body(c, args...); nullptr after a
// fetch or conversion error was thrown.
template <class... Args, class Body>
napi_value with_args(napi_env env, napi_callback_info info, Body body) {
  Call c(env, info, sizeof...(Args));
  if (!c.ok()) return nullptr;
  return detail::convert_and_run<Args...>(c, std::index_sequence_for<Args...>{}, body);
}

// NUL-terminated copy handed to the C interface: the text's bytes, or the
// empty text when the text holds a NUL character.
std::string to_c_string(std::string_view text);

// Appends text as one JSON string literal (quotes, escapes).
void append_json_string(std::string& out, std::string_view text);
// Compact JSON array text of strings ("[\"a\",\"b\"]").
std::string json_string_array(const std::vector<std::string>& items);

bool valid_utf8(std::string_view bytes);

// ---------------------------------------------------------------- results

napi_value js_undefined(napi_env env);
napi_value js_double(napi_env env, double v);
napi_value js_int64(napi_env env, int64_t v);
napi_value js_int32(napi_env env, int32_t v);
// Any bytes; invalid UTF-8 sequences become U+FFFD.
napi_value js_string(napi_env env, std::string_view text);
// Engine text read strictly: null or invalid UTF-8 gives the fallback.
napi_value js_text_strict(napi_env env, const char* text, std::string_view fallback);
// An owned engine string, decoded lossily and released; null throws `message`.
napi_value js_owned_lossy(napi_env env, char* text, std::string_view message);
napi_value js_string_array(napi_env env, const std::vector<std::string>& items);
// A new frame handle: a new DataFrame, or (null) a "GenericFailure" Error.
napi_value frame_result(napi_env env, sorvan_frame* h, std::string_view message);

// ---------------------------------------------------------------- shared helpers

// Schema JSON text of a frame ("{}" for null or unreadable text).
std::string schema_json_of(const sorvan_frame* h);
// Column names in schema order (empty when the schema text is unusable).
std::vector<std::string> column_names_of(const sorvan_frame* h);

// Frame builders behind the loaders: a new frame, or nullptr after throwing.
sorvan_frame* frame_from_json_text(napi_env env, std::string_view json);
napi_value load_csv_frame(napi_env env, const std::string& path, const std::optional<std::string>& schema);
napi_value load_parquet_frame(napi_env env, const std::string& path);
napi_value load_srvn_frame(napi_env env, const std::string& path, std::optional<int64_t> limit);

// The loaders' callbacks (path, options) -> a new DataFrame, shared by the
// DataFrame statics and the module functions of the same name.
napi_value read_csv_call(napi_env env, napi_callback_info info);
napi_value read_parquet_call(napi_env env, napi_callback_info info);
napi_value read_srvn_call(napi_env env, napi_callback_info info);

// The fixed CSV options every JavaScript CSV load passes.
inline constexpr std::string_view kDefaultCsvOptions =
    R"({"delimiter":44,"quote_char":34,"has_header":true,"chunk_size":16777216})";

}  // namespace sorvan::addon
