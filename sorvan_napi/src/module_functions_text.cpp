// Module functions on text, date and decimal columns: one C call each. A
// DataFrame whose `free` has run is refused before the engine is reached.
#include <cmath>

#include "addon.h"

namespace sorvan::addon {
namespace {

// DataFrame + `Strings` text arguments -> new DataFrame through `fn`.
template <std::size_t Strings, class Fn>
napi_value frame_texts_fn(napi_env env, napi_callback_info info, const char* message, Fn&& fn) {
  // The argument count is 1 + Strings, so strReplace with Strings = 3 reads four arguments,
  // matching its table entry.
  Call c(env, info, 1 + Strings);
  if (!c.ok()) return nullptr;
  sorvan_frame* h = nullptr;
  // Every argument is read before the null check, so a bad argument ends the call with nullptr
  // even when the frame was freed.
  if (!c.frame(0, h)) return nullptr;
  std::string args[Strings];
  for (std::size_t i = 0; i < Strings; ++i)
    if (!c.str(1 + i, args[i])) return nullptr;
  // Created only after every argument has been read, so an early return on a bad argument never
  // reaches it.
  RuntimeScope rt;
  if (!h) return c.fail(message);
  // The copies live until fn returns, because each lambda passes their c_str pointers straight to
  // the engine.
  std::string copies[Strings];
  for (std::size_t i = 0; i < Strings; ++i) copies[i] = to_c_string(args[i]);
  // The array decays to a pointer to its first copy, and each lambda indexes s[0] to s[Strings -
  // 1] in JS argument order.
  return frame_result(env, fn(h, copies), message);
}

napi_value str_len(napi_env env, napi_callback_info info) {
  // One text, the column name; the same shape serves strTrim, strLower and strUpper.
  return frame_texts_fn<1>(env, info, "str_len failed", [](sorvan_frame* h, std::string* s) { return sorvan_str_len(h, s[0].c_str()); });
}
napi_value str_trim(napi_env env, napi_callback_info info) {
  return frame_texts_fn<1>(env, info, "str_trim failed", [](sorvan_frame* h, std::string* s) { return sorvan_str_trim(h, s[0].c_str()); });
}
napi_value str_lower(napi_env env, napi_callback_info info) {
  return frame_texts_fn<1>(env, info, "str_lower failed", [](sorvan_frame* h, std::string* s) { return sorvan_str_lower(h, s[0].c_str()); });
}
napi_value str_upper(napi_env env, napi_callback_info info) {
  return frame_texts_fn<1>(env, info, "str_upper failed", [](sorvan_frame* h, std::string* s) { return sorvan_str_upper(h, s[0].c_str()); });
}
napi_value str_replace(napi_env env, napi_callback_info info) {
  // Three texts are forwarded as s[0], s[1] and s[2], so the engine gets them in the order the
  // caller wrote them.
  return frame_texts_fn<3>(env, info, "str_replace failed", [](sorvan_frame* h, std::string* s) {
    return sorvan_str_replace(h, s[0].c_str(), s[1].c_str(), s[2].c_str());
  });
}
napi_value str_contains(napi_env env, napi_callback_info info) {
  return frame_texts_fn<2>(env, info, "str_contains failed",
                           [](sorvan_frame* h, std::string* s) { return sorvan_str_contains(h, s[0].c_str(), s[1].c_str()); });
}
napi_value date_diff(napi_env env, napi_callback_info info) {
  return frame_texts_fn<3>(env, info, "date_diff failed", [](sorvan_frame* h, std::string* s) {
    return sorvan_date_diff(h, s[0].c_str(), s[1].c_str(), s[2].c_str());
  });
}
napi_value date_format(napi_env env, napi_callback_info info) {
  return frame_texts_fn<2>(env, info, "date_format failed",
                           [](sorvan_frame* h, std::string* s) { return sorvan_date_format(h, s[0].c_str(), s[1].c_str()); });
}
napi_value date_extract(napi_env env, napi_callback_info info) {
  return frame_texts_fn<2>(env, info, "date_extract failed",
                           [](sorvan_frame* h, std::string* s) { return sorvan_date_extract(h, s[0].c_str(), s[1].c_str()); });
}

// A frame, a column name and one number: the export's frame, or the
// function's message when the frame was freed or the export failed.
template <class Num, class Fn>
napi_value frame_column_number(napi_env env, napi_callback_info info, const char* message, Fn fn) {
  // Num sets the type the third argument is read as: int64_t for dateAdd and uint8_t for
  // decimalFromFloat; the lambda captures message and fn by value.
  return with_args<sorvan_frame*, std::string, Num>(
      env, info, [env, message, fn](const Call& c, sorvan_frame* h, const std::string& column, Num n) -> napi_value {
        if (!h) return c.fail(message);
        std::string c_column = to_c_string(column);
        return frame_result(env, fn(h, c_column.c_str(), n), message);
      });
}

napi_value date_add(napi_env env, napi_callback_info info) {
  // The number goes to the engine unchanged, with no range check here.
  return frame_column_number<int64_t>(env, info, "date_add failed", sorvan_date_add);
}

napi_value decimal_from_float(napi_env env, napi_callback_info info) {
  // The third argument is read as an 8-bit unsigned number before it reaches the engine.
  return frame_column_number<uint8_t>(env, info, "decimal_from_float failed", sorvan_decimal_from_float);
}

// decimalSum and decimalGetScale never throw once their arguments are read:
// a freed frame gives NaN and -1 without reaching the engine.
napi_value decimal_sum(napi_env env, napi_callback_info info) {
  Call c(env, info, 2);
  if (!c.ok()) return nullptr;
  sorvan_frame* h = nullptr;
  std::string column;
  if (!c.frame(0, h) || !c.str(1, column)) return nullptr;
  RuntimeScope rt;
  // NaN marks a freed frame; whatever the engine returns for a live frame is passed on unchanged.
  if (!h) return js_double(env, std::nan(""));
  std::string c_column = to_c_string(column);
  return js_double(env, sorvan_decimal_sum(h, c_column.c_str()));
}

napi_value decimal_get_scale(napi_env env, napi_callback_info info) {
  Call c(env, info, 2);
  if (!c.ok()) return nullptr;
  sorvan_frame* h = nullptr;
  std::string column;
  if (!c.frame(0, h) || !c.str(1, column)) return nullptr;
  RuntimeScope rt;
  // -1 marks a freed frame, and the engine's own result for a live frame is passed through
  // unchanged.
  if (!h) return js_int32(env, -1);
  std::string c_column = to_c_string(column);
  return js_int32(env, sorvan_decimal_get_scale(h, c_column.c_str()));
}

// Entries are in alphabetical order; each count matches the arguments its handler reads, e.g.
// strReplace 4.
const ModuleFunction kTextModuleFunctions[] = {
    {"dateAdd", 3, date_add},
    {"dateDiff", 4, date_diff},
    {"dateExtract", 3, date_extract},
    {"dateFormat", 3, date_format},
    {"decimalFromFloat", 3, decimal_from_float},
    {"decimalGetScale", 2, decimal_get_scale},
    {"decimalSum", 2, decimal_sum},
    {"strContains", 3, str_contains},
    {"strLen", 2, str_len},
    {"strLower", 2, str_lower},
    {"strReplace", 4, str_replace},
    {"strTrim", 2, str_trim},
    {"strUpper", 2, str_upper},
};

}  // namespace

// The span views a static table, so it stays valid for the whole program.
std::span<const ModuleFunction> text_module_functions() { return kTextModuleFunctions; }

}  // namespace sorvan::addon
