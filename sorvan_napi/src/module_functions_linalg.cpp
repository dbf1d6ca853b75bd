// Module functions for linear algebra, nested JSON columns and distinct
// values: one C call each. A DataFrame whose `free` has run is refused before
// the engine is reached (cosineSim then gives 0).
#include "addon.h"

namespace sorvan::addon {
namespace {

// One DataFrame -> new DataFrame.
template <class Fn>
napi_value frame_fn(napi_env env, napi_callback_info info, const char* message, Fn fn) {
  // A null handle fails with the same message as an engine failure, so the thrown text does not
  // show whether the frame was freed or the engine refused it.
  return with_args<sorvan_frame*>(env, info, [&](const Call& c, sorvan_frame* h) {
    if (!h) return c.fail(message);
    return frame_result(env, fn(h), message);
  });
}

// Two DataFrames -> new DataFrame.
template <class Fn>
napi_value frame_pair_fn(napi_env env, napi_callback_info info, const char* message, Fn fn) {
  // The pair is refused if either handle is null, so the engine only sees two live frames.
  return with_args<sorvan_frame*, sorvan_frame*>(env, info, [&](const Call& c, sorvan_frame* a, sorvan_frame* b) {
    if (!a || !b) return c.fail(message);
    return frame_result(env, fn(a, b), message);
  });
}

// DataFrame + column name -> new DataFrame.
template <class Fn>
napi_value frame_column_fn(napi_env env, napi_callback_info info, const char* message, Fn fn) {
  // The null check comes before the column copy, so a freed frame costs no conversion; the copy
  // must outlive the call because the engine gets its c_str pointer.
  return with_args<sorvan_frame*, std::string>(env, info, [&](const Call& c, sorvan_frame* h, const std::string& column) {
    if (!h) return c.fail(message);
    const std::string c_column = to_c_string(column);
    return frame_result(env, fn(h, c_column.c_str()), message);
  });
}

// DataFrame + column name -> owned JSON text.
template <class Fn>
napi_value column_text_fn(napi_env env, napi_callback_info info, const char* message, Fn fn) {
  // Same argument shape as frame_column_fn, but the engine hands back text instead of a frame, and
  // js_owned_lossy turns it into the JS result, using the message when that fails.
  return with_args<sorvan_frame*, std::string>(env, info, [&](const Call& c, sorvan_frame* h, const std::string& column) {
    if (!h) return c.fail(message);
    const std::string c_column = to_c_string(column);
    return js_owned_lossy(env, fn(h, c_column.c_str()), message);
  });
}

// Never throws once both arguments are read: a null operand yields 0.0, so a freed frame and a
// real engine result of 0 look the same to the caller.
napi_value cosine_sim(napi_env env, napi_callback_info info) {
  return with_args<sorvan_frame*, sorvan_frame*>(env, info, [&](const Call&, sorvan_frame* a, sorvan_frame* b) {
    return js_double(env, a && b ? sorvan_cosine_sim(a, b) : 0.0);
  });
}
napi_value l1_normalize(napi_env env, napi_callback_info info) {
  return frame_fn(env, info, "l1_normalize failed", sorvan_l1_normalize);
}
napi_value l2_normalize(napi_env env, napi_callback_info info) {
  return frame_fn(env, info, "l2_normalize failed", sorvan_l2_normalize);
}
napi_value matmul(napi_env env, napi_callback_info info) {
  return frame_pair_fn(env, info, "matmul failed", sorvan_matmul);
}
napi_value pca(napi_env env, napi_callback_info info) {
  // The component count reaches the engine unchanged, with no range check here; a value such as 0
  // or a negative number is left for sorvan_pca to accept or fail.
  return with_args<sorvan_frame*, int32_t>(env, info, [&](const Call& c, sorvan_frame* h, int32_t components) {
    if (!h) return c.fail("pca failed");
    return frame_result(env, sorvan_pca(h, components), "pca failed");
  });
}
napi_value explode(napi_env env, napi_callback_info info) {
  return frame_column_fn(env, info, "explode failed", sorvan_explode);
}
napi_value unnest(napi_env env, napi_callback_info info) {
  return frame_column_fn(env, info, "unnest failed", sorvan_unnest);
}
napi_value json_extract(napi_env env, napi_callback_info info) {
  // Column and path are copied in the JS argument order and passed in that order, so
  // jsonExtract(frame, column, path) maps one to one onto the export.
  return with_args<sorvan_frame*, std::string, std::string>(
      env, info, [&](const Call& c, sorvan_frame* h, const std::string& column, const std::string& path) {
        if (!h) return c.fail("json_extract failed");
        const std::string c_column = to_c_string(column), c_path = to_c_string(path);
        return frame_result(env, sorvan_json_extract(h, c_column.c_str(), c_path.c_str()), "json_extract failed");
      });
}
napi_value unique(napi_env env, napi_callback_info info) {
  return column_text_fn(env, info, "unique failed", sorvan_unique);
}
napi_value value_counts(napi_env env, napi_callback_info info) {
  return column_text_fn(env, info, "value_counts failed", sorvan_value_counts);
}

// Each entry pairs the JS name with the argument count its handler reads, e.g. jsonExtract 3 for
// frame, column and path; the entries are in alphabetical order.
const ModuleFunction kLinalgModuleFunctions[] = {
    {"cosineSim", 2, cosine_sim},
    {"explode", 2, explode},
    {"jsonExtract", 3, json_extract},
    {"l1Normalize", 1, l1_normalize},
    {"l2Normalize", 1, l2_normalize},
    {"matmul", 2, matmul},
    {"pca", 2, pca},
    {"unique", 2, unique},
    {"unnest", 2, unnest},
    {"valueCounts", 2, value_counts},
};

}  // namespace

// The span views a static table, so it stays valid for the life of the program.
std::span<const ModuleFunction> linalg_module_functions() { return kLinalgModuleFunctions; }

}  // namespace sorvan::addon
