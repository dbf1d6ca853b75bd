// The callback frame: argument conversions, NUL-terminated copies, result
// conversions and the helpers shared by several callbacks.
#include <cmath>
#include <cstring>
#include <limits>

#include "addon.h"
#include "engine/base/json.h"
#include "engine/base/utf8.h"

namespace sorvan::addon {
namespace {

const char* type_text(napi_valuetype t) {
  switch (t) {
    case napi_undefined: return "undefined";
    case napi_null: return "null";
    case napi_boolean: return "boolean";
    case napi_number: return "number";
    case napi_string: return "string";
    case napi_symbol: return "symbol";
    case napi_object: return "object";
    case napi_function: return "function";
    case napi_external: return "external";
    case napi_bigint: return "bigint";
  }
  return "unknown";
}

std::string received(napi_env env, napi_value v) {
  napi_valuetype t = napi_undefined;
  if (!v || napi_typeof(env, v, &t) != napi_ok) return "unknown";
  return type_text(t);
}

bool read_string(napi_env env, napi_value v, std::string& out, napi_status& st) {
  std::size_t len = 0;
  st = napi_get_value_string_utf8(env, v, nullptr, 0, &len);
  if (st != napi_ok) return false;
  out.assign(len + 1, '\0');
  std::size_t copied = 0;
  st = napi_get_value_string_utf8(env, v, out.data(), len + 1, &copied);
  if (st != napi_ok) return false;
  out.resize(copied);
  return true;
}

}  // namespace

// Reads up to `argc` arguments and `this` into `argv_` and `self_`. The count is clamped to
// kMaxArgs, so no more than that many slots are ever requested. On any failure an error is thrown
// and `ok_` stays false, so every callback must check `ok()` before reading an argument.
Call::Call(napi_env env, napi_callback_info info, std::size_t argc) : env_(env) {
  argc_ = argc < kMaxArgs ? argc : kMaxArgs;
  std::size_t n = argc_;
  // `n` goes in as the number of slots and comes back as the number of arguments the caller
  // actually passed; arguments beyond the slots are not copied.
  napi_status st = napi_get_cb_info(env, info, &n, argv_, &self_, nullptr);
  if (st != napi_ok) {
    throw_error(env, st, "Failed to initialize napi function call.");
    return;
  }
  // Missing arguments read as undefined.
  napi_value undef = nullptr;
  napi_get_undefined(env, &undef);
  // For example, with argc 2 and one argument passed, `n` is 1 and `argv_[1]` becomes undefined. A
  // reader then reports "received undefined", and `opt` treats that slot as absent.
  for (std::size_t i = n; i < argc_; ++i) argv_[i] = undef;
  ok_ = true;
}

// Lets a callback throw and return in one step, as `return c.fail(...)`; the nullptr it returns
// tells Node-API that an exception is pending.
napi_value Call::fail(std::string_view message) const {
  throw_error(env_, napi_generic_failure, message);
  return nullptr;
}

// Returns false only when typeof itself fails, after throwing. Otherwise it sets `is_absent` for
// both undefined and null, so an explicit null counts the same as an omitted argument.
bool Call::absent(std::size_t i, bool& is_absent) const {
  napi_valuetype t = napi_undefined;
  napi_status st = napi_typeof(env_, argv_[i], &t);
  if (st != napi_ok) {
    throw_error(env_, st, "Failed to read the type of an optional argument");
    return false;
  }
  is_absent = t == napi_undefined || t == napi_null;
  return true;
}

// Keeps any embedded NUL characters. The DataFrame constructor reads its JSON this way because
// that text is passed on together with its length, not as a C string.
bool Call::raw_str(std::size_t i, std::string& out) const {
  napi_status st = napi_ok;
  if (read_string(env_, argv_[i], out, st)) return true;
  throw_error(env_, st, "Expected a string, received " + received(env_, argv_[i]));
  return false;
}

// Texts handed on as C strings (paths, SQL, names, passwords, options) would
// end at a NUL character; such a text is refused rather than cut short.
bool Call::str(std::size_t i, std::string& out) const {
  if (!raw_str(i, out)) return false;
  if (out.find('\0') == std::string::npos) return true;
  throw_error(env_, napi_invalid_arg, kNulTextMessage);
  return false;
}

bool Call::f64(std::size_t i, double& out) const {
  napi_status st = napi_get_value_double(env_, argv_[i], &out);
  if (st == napi_ok) return true;
  throw_error(env_, st, "Expected a number (float64), received " + received(env_, argv_[i]));
  return false;
}

bool Call::i32(std::size_t i, int32_t& out) const {
  napi_status st = napi_get_value_int32(env_, argv_[i], &out);
  if (st == napi_ok) return true;
  throw_error(env_, st, "Expected a number (int32), received " + received(env_, argv_[i]));
  return false;
}

// Node-API reads non-finite numbers as 0; an infinite count or position is
// read as the largest (or smallest) int64 instead, so Infinity means "all".
bool Call::i64(std::size_t i, int64_t& out) const {
  // Only a result of 0 needs checking, since that is what non-finite numbers read as. Re-reading
  // the value as a double separates the cases: Infinity becomes INT64_MAX, -Infinity becomes
  // INT64_MIN, and NaN stays 0 because isinf is false for it.
  napi_status st = napi_get_value_int64(env_, argv_[i], &out);
  if (st == napi_ok) {
    double d = 0;
    if (out == 0 && napi_get_value_double(env_, argv_[i], &d) == napi_ok && std::isinf(d))
      out = d > 0 ? INT64_MAX : INT64_MIN;
    return true;
  }
  throw_error(env_, st, "Expected a number (int64), received " + received(env_, argv_[i]));
  return false;
}

namespace {

// A uint32 argument that must fit T (the u8 and u16 conversions).
template <class T>
bool narrow_u32(napi_env env, napi_value v, T& out, const char* type_name) {
  // A value above T's maximum is refused rather than truncated. For example, 300 read as u8 throws
  // "Failed to convert u32 to u8" instead of wrapping to 44.
  uint32_t n = 0;
  napi_status st = napi_get_value_uint32(env, v, &n);
  if (st != napi_ok) {
    throw_error(env, st, std::string("Expected a number (") + type_name + "), received " + received(env, v));
    return false;
  }
  if (n > std::numeric_limits<T>::max()) {
    throw_error(env, napi_generic_failure, std::string("Failed to convert u32 to ") + type_name);
    return false;
  }
  out = static_cast<T>(n);
  return true;
}

}  // namespace

bool Call::u8(std::size_t i, uint8_t& out) const { return narrow_u32(env_, argv_[i], out, "u8"); }

bool Call::u16(std::size_t i, uint16_t& out) const { return narrow_u32(env_, argv_[i], out, "u16"); }

bool Call::boolean(std::size_t i, bool& out) const {
  napi_status st = napi_get_value_bool(env_, argv_[i], &out);
  if (st == napi_ok) return true;
  throw_error(env_, st, "Expected a boolean, received " + received(env_, argv_[i]));
  return false;
}

// Accepts only a real array whose elements are all strings free of NUL characters. On failure,
// `out` may already hold the elements read before the bad one.
bool Call::str_array(std::size_t i, std::vector<std::string>& out) const {
  bool is_array = false;
  if (napi_is_array(env_, argv_[i], &is_array) != napi_ok || !is_array) {
    throw_error(env_, napi_invalid_arg, "Given napi value is not an array");
    return false;
  }
  uint32_t n = 0;
  napi_status st = napi_get_array_length(env_, argv_[i], &n);
  if (st != napi_ok) {
    throw_error(env_, st, "Failed to read the array length");
    return false;
  }
  // Clearing first keeps earlier contents of `out` from mixing with the new elements.
  out.clear();
  out.reserve(n);
  for (uint32_t k = 0; k < n; ++k) {
    napi_value el = nullptr;
    st = napi_get_element(env_, argv_[i], k, &el);
    if (st != napi_ok) {
      throw_error(env_, st, "Failed to read array element " + std::to_string(k));
      return false;
    }
    std::string s;
    napi_status est = napi_ok;
    if (!read_string(env_, el, s, est)) {
      // The status from read_string is dropped in favour of napi_invalid_arg, so the message can
      // name the index, for example "element 2 is number, expected string".
      throw_error(env_, napi_invalid_arg,
                  "Array holds an inconsistent data type: element " + std::to_string(k) + " is " +
                      received(env_, el) + ", expected string");
      return false;
    }
    if (s.find('\0') != std::string::npos) {
      throw_error(env_, napi_invalid_arg, kNulTextMessage);
      return false;
    }
    out.push_back(std::move(s));
  }
  return true;
}

template <class T>
bool Call::opt(std::size_t i, std::optional<T>& out, bool (Call::*read)(std::size_t, T&) const) const {
  bool none = false;
  if (!absent(i, none)) return false;
  if (none) {
    out.reset();
    return true;
  }
  // Reading into a temporary leaves `out` untouched when `read` fails.
  T v{};
  if (!(this->*read)(i, v)) return false;
  out = std::move(v);
  return true;
}

bool Call::opt_str(std::size_t i, std::optional<std::string>& out) const { return opt(i, out, &Call::str); }
bool Call::opt_i64(std::size_t i, std::optional<int64_t>& out) const { return opt(i, out, &Call::i64); }
bool Call::opt_bool(std::size_t i, std::optional<bool>& out) const { return opt(i, out, &Call::boolean); }

// Text containing a NUL becomes an empty string rather than being cut at the NUL. For example,
// "a\0b" gives "" and not "a" when the result is later passed as c_str().
std::string to_c_string(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::string();
  return std::string(text);
}

// Escapes only the quote, the backslash and bytes below 0x20, as JSON requires. Every other byte,
// including multibyte UTF-8 sequences, is copied unchanged, so the output is valid JSON whenever
// the input is valid UTF-8.
void append_json_string(std::string& out, std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (unsigned char ch : text) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (ch < 0x20) {
          out += "\\u00";
          out.push_back(hex[ch >> 4]);
          out.push_back(hex[ch & 0xF]);
        } else {
          out.push_back(static_cast<char>(ch));
        }
    }
  }
  out.push_back('"');
}

std::string json_string_array(const std::vector<std::string>& items) {
  // For example, {"a", "b"} gives ["a","b"], and an empty vector gives [].
  std::string out = "[";
  for (std::size_t k = 0; k < items.size(); ++k) {
    if (k) out.push_back(',');
    append_json_string(out, items[k]);
  }
  out.push_back(']');
  return out;
}

bool valid_utf8(std::string_view bytes) {
  return sorvan::utf8_valid(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// ---------------------------------------------------------------- results

napi_value js_undefined(napi_env env) {
  napi_value v = nullptr;
  napi_get_undefined(env, &v);
  return v;
}

// The shared tail of the js_* constructors: it returns the created value, or throws naming `kind`
// and returns nullptr. Callers pass that nullptr upward unchanged.
static napi_value created(napi_env env, napi_status st, const napi_value& v, const char* kind) {
  if (st == napi_ok) return v;
  throw_error(env, st, std::string("Failed to create a JavaScript ") + kind);
  return nullptr;
}

napi_value js_double(napi_env env, double d) {
  napi_value v = nullptr;
  napi_status st = napi_create_double(env, d, &v);
  return created(env, st, v, "number");
}

napi_value js_int64(napi_env env, int64_t i) {
  napi_value v = nullptr;
  napi_status st = napi_create_int64(env, i, &v);
  return created(env, st, v, "number");
}

napi_value js_int32(napi_env env, int32_t i) {
  napi_value v = nullptr;
  napi_status st = napi_create_int32(env, i, &v);
  return created(env, st, v, "number");
}

napi_value js_string(napi_env env, std::string_view text) {
  napi_value v = nullptr;
  // The length is passed explicitly, so `text` needs no terminator and any embedded NULs are kept.
  napi_status st = napi_create_string_utf8(env, text.data(), text.size(), &v);
  return created(env, st, v, "string");
}

// A null pointer or text that is not valid UTF-8 yields `fallback` instead, for example "[]" for
// the JSON renderers. The text itself is not freed here.
napi_value js_text_strict(napi_env env, const char* text, std::string_view fallback) {
  if (!text) return js_string(env, fallback);
  std::string_view s(text, std::strlen(text));
  return js_string(env, valid_utf8(s) ? s : fallback);
}

// Copies `text` into a JavaScript string and then releases it with sorvan_free_string. The release
// happens even when the copy fails. A null `text` throws `message` instead.
napi_value js_owned_lossy(napi_env env, char* text, std::string_view message) {
  if (!text) {
    throw_error(env, napi_generic_failure, message);
    return nullptr;
  }
  napi_value v = js_string(env, std::string_view(text, std::strlen(text)));
  sorvan_free_string(text);
  return v;
}

napi_value js_string_array(napi_env env, const std::vector<std::string>& items) {
  napi_value arr = nullptr;
  napi_status st = napi_create_array_with_length(env, items.size(), &arr);
  if (st != napi_ok) {
    throw_error(env, st, "Failed to create a JavaScript array");
    return nullptr;
  }
  for (std::size_t k = 0; k < items.size(); ++k) {
    napi_value s = js_string(env, items[k]);
    // js_string has already thrown, so this returns at once with the exception pending.
    if (!s) return nullptr;
    st = napi_set_element(env, arr, static_cast<uint32_t>(k), s);
    if (st != napi_ok) {
      throw_error(env, st, "Failed to set element with index `" + std::to_string(k) + "`");
      return nullptr;
    }
  }
  return arr;
}

// Turns a null engine result into a thrown `message`; a non-null frame is wrapped as a DataFrame
// object.
napi_value frame_result(napi_env env, sorvan_frame* h, std::string_view message) {
  if (!h) {
    throw_error(env, napi_generic_failure, message);
    return nullptr;
  }
  return wrap_data_frame(env, h);
}

// ---------------------------------------------------------------- shared helpers

std::string schema_json_of(const sorvan_frame* h) {
  // Falls back to "{}" when the engine returns null or text that is not valid UTF-8, so both the
  // JSON parser and JavaScript always receive object text.
  const char* text = sorvan_get_schema_json(h);
  if (!text) return "{}";
  std::string_view s(text, std::strlen(text));
  if (!valid_utf8(s)) return "{}";
  return std::string(s);
}

std::vector<std::string> column_names_of(const sorvan_frame* h) {
  std::vector<std::string> names;
  // Expects a schema shaped like {"columns":[{"name":"a"}, …]}. Column entries without a string
  // name are skipped, and a schema of any other shape yields an empty list.
  auto parsed = json::parse(schema_json_of(h));
  if (!parsed || !parsed->is_object()) return names;
  const json::Value* cols = parsed->get("columns");
  if (!cols || !cols->is_array()) return names;
  for (const json::Value& col : cols->items) {
    if (!col.is_object()) continue;
    const json::Value* name = col.get("name");
    if (name && name->is_string()) names.push_back(name->text);
  }
  return names;
}

sorvan_frame* frame_from_json_text(napi_env env, std::string_view json) {
  // Empty text is refused before it reaches the engine. On success the caller owns the returned
  // frame; the DataFrame constructor, for instance, frees it if attaching the record fails.
  if (json.empty()) {
    throw_error(env, napi_generic_failure, "Cannot create DataFrame from empty string");
    return nullptr;
  }
  sorvan_frame* h = sorvan_read_json_bytes(reinterpret_cast<const uint8_t*>(json.data()), json.size());
  if (!h) throw_error(env, napi_generic_failure, "Failed to create DataFrame from data");
  return h;
}

napi_value load_csv_frame(napi_env env, const std::string& path, const std::optional<std::string>& schema) {
  std::string c_path = to_c_string(path);
  // An absent schema is passed as an empty C string, and the options are always
  // kDefaultCsvOptions. The error message quotes the path as given.
  std::string c_schema = to_c_string(schema ? *schema : std::string());
  std::string c_options(kDefaultCsvOptions);
  sorvan_frame* h = sorvan_load_manager_csv(c_path.c_str(), c_schema.c_str(), c_options.c_str());
  return frame_result(env, h, "Failed to load CSV: " + path);
}

napi_value load_parquet_frame(napi_env env, const std::string& path) {
  std::string c_path = to_c_string(path);
  sorvan_frame* h = sorvan_load_manager_parquet(c_path.c_str());
  return frame_result(env, h, "Failed to load Parquet: " + path);
}

napi_value load_srvn_frame(napi_env env, const std::string& path, std::optional<int64_t> limit) {
  std::string c_path = to_c_string(path);
  // An absent limit is passed to the engine as 0.
  sorvan_frame* h = sorvan_load_manager_srvn(c_path.c_str(), limit.value_or(0));
  return frame_result(env, h, "Failed to load SRVN: " + path);
}

}  // namespace sorvan::addon
