// Module functions: plain functions on the addon's exports object, and the
// one table that registers them.
#include "addon.h"

namespace sorvan::addon {
namespace {

// ------------------------------------------------------------ loading, files, system

napi_value get_system_report(napi_env env, napi_callback_info) {
  RuntimeScope rt;
  // js_text_strict receives the engine's report text together with "{}"; read_head_json passes
  // "[]" and query_srvn passes "" in the same position.
  return js_text_strict(env, sorvan_get_system_report(), "{}");
}

napi_value memory_usage(napi_env env, napi_callback_info) {
  RuntimeScope rt;
  return js_int64(env, sorvan_memory_usage());
}

napi_value read_csv(napi_env env, napi_callback_info info) { return read_csv_call(env, info); }

napi_value read_parquet(napi_env env, napi_callback_info info) { return read_parquet_call(env, info); }

// The whole argument text goes to frame_from_json_text. A null frame returns nullptr at once
// without calling wrap_data_frame.
napi_value from_json(napi_env env, napi_callback_info info) {
  return with_args<WholeText>(env, info, [&](const Call&, const WholeText& json) -> napi_value {
    sorvan_frame* h = frame_from_json_text(env, json.bytes);
    if (!h) return nullptr;
    return wrap_data_frame(env, h);
  });
}

napi_value read_srvn(napi_env env, napi_callback_info info) { return read_srvn_call(env, info); }

napi_value srvn_count(napi_env env, napi_callback_info info) {
  return with_args<std::string>(env, info, [&](const Call&, const std::string& path) {
    std::string c_path = to_c_string(path);
    // The engine's count is returned directly as an int64 with no check for failure.
    return js_int64(env, sorvan_srvn_count(c_path.c_str()));
  });
}

using FileStatFn = double (*)(const char* path, const char* column);

// Every file statistic takes a path and a column name and returns the engine's double unchanged.
// The capture-free lambdas below convert to FileStatFn.
napi_value file_stat(napi_env env, napi_callback_info info, FileStatFn fn) {
  return with_args<std::string, std::string>(
      env, info, [&](const Call&, const std::string& path, const std::string& column) {
        std::string c_path = to_c_string(path), c_column = to_c_string(column);
        return js_double(env, fn(c_path.c_str(), c_column.c_str()));
      });
}

napi_value srvn_max(napi_env env, napi_callback_info info) {
  return file_stat(env, info, [](const char* p, const char* c) { return sorvan_srvn_max(p, c); });
}
napi_value srvn_min(napi_env env, napi_callback_info info) {
  return file_stat(env, info, [](const char* p, const char* c) { return sorvan_srvn_min(p, c); });
}
napi_value srvn_mean(napi_env env, napi_callback_info info) {
  return file_stat(env, info, [](const char* p, const char* c) { return sorvan_srvn_mean(p, c); });
}
napi_value column_sum(napi_env env, napi_callback_info info) {
  return file_stat(env, info, [](const char* p, const char* c) { return sorvan_column_sum(p, c); });
}

napi_value read_head_json(napi_env env, napi_callback_info info) {
  return with_args<std::string, int64_t>(env, info, [&](const Call&, const std::string& path, int64_t n) {
    std::string c_path = to_c_string(path);
    // `n` is converted with static_cast to the engine's unsigned type, so a non-negative count
    // such as 10 arrives as 10.
    return js_text_strict(env, sorvan_read_head_json(c_path.c_str(), static_cast<uint64_t>(n)), "[]");
  });
}

using OwnedTextFn = char* (*)(sorvan_frame* h);

// The engine returns a char* that is handed to js_owned_lossy along with the same message used
// when the frame argument has been freed.
napi_value frame_owned_text(napi_env env, napi_callback_info info, OwnedTextFn fn, const char* message) {
  return with_args<sorvan_frame*>(env, info, [&](const Call& c, sorvan_frame* h) {
    if (!h) return c.fail(message);
    return js_owned_lossy(env, fn(h), message);
  });
}

napi_value to_json_records(napi_env env, napi_callback_info info) {
  return frame_owned_text(env, info, [](sorvan_frame* h) { return sorvan_to_json_records(h); },
                          "to_json_records failed");
}
napi_value to_json_arrays(napi_env env, napi_callback_info info) {
  return frame_owned_text(env, info, [](sorvan_frame* h) { return sorvan_to_json_arrays(h); },
                          "to_json_arrays failed");
}

// ------------------------------------------------------------ frame + columns -> frame

using ColumnFn = sorvan_frame* (*)(sorvan_frame* h, const char* column);
using TwoColumnFn = sorvan_frame* (*)(sorvan_frame* h, const char* a, const char* b);

// A DataFrame and one column name to a new DataFrame. A freed frame throws
// `message` without reaching the engine.
napi_value frame_column_fn(napi_env env, napi_callback_info info, ColumnFn fn, const char* message) {
  return with_args<sorvan_frame*, std::string>(
      env, info, [&](const Call& c, sorvan_frame* h, const std::string& column) {
        if (!h) return c.fail(message);
        std::string c_column = to_c_string(column);
        return frame_result(env, fn(h, c_column.c_str()), message);
      });
}

napi_value frame_two_columns_fn(napi_env env, napi_callback_info info, TwoColumnFn fn, const char* message) {
  return with_args<sorvan_frame*, std::string, std::string>(
      env, info, [&](const Call& c, sorvan_frame* h, const std::string& a, const std::string& b) {
        if (!h) return c.fail(message);
        std::string c_a = to_c_string(a), c_b = to_c_string(b);
        return frame_result(env, fn(h, c_a.c_str(), c_b.c_str()), message);
      });
}

// Each expansion defines a named napi callback whose engine call is wrapped in a capture-free
// lambda, so the lambda converts to ColumnFn or TwoColumnFn.
#define SV_COLUMN_FN(js, engine, message)                                                              \
  napi_value js(napi_env env, napi_callback_info info) {                                               \
    return frame_column_fn(env, info, [](sorvan_frame* h, const char* c) { return engine(h, c); }, message); \
  }
#define SV_TWO_COLUMN_FN(js, engine, message)                                                                   \
  napi_value js(napi_env env, napi_callback_info info) {                                                        \
    return frame_two_columns_fn(                                                                                \
        env, info, [](sorvan_frame* h, const char* a, const char* b) { return engine(h, a, b); }, message);     \
  }

// The single-column GPU functions are registered below with 2 arguments (frame, column), and the
// two-column ones with 3.
SV_COLUMN_FN(gpu_abs, sorvan_gpu_abs, "gpu_abs failed")
SV_COLUMN_FN(gpu_exp, sorvan_gpu_exp, "gpu_exp failed")
SV_COLUMN_FN(gpu_log, sorvan_gpu_log, "gpu_log failed")
SV_COLUMN_FN(gpu_sqrt, sorvan_gpu_sqrt, "gpu_sqrt failed")
SV_COLUMN_FN(gpu_sort, sorvan_gpu_sort, "gpu_sort failed")
SV_TWO_COLUMN_FN(gpu_add, sorvan_gpu_add, "gpu_add failed")
SV_TWO_COLUMN_FN(gpu_sub, sorvan_gpu_sub, "gpu_sub failed")
SV_TWO_COLUMN_FN(gpu_mul, sorvan_gpu_mul, "gpu_mul failed")
SV_TWO_COLUMN_FN(gpu_div, sorvan_gpu_div, "gpu_div failed")

napi_value init_engine(napi_env env, napi_callback_info) {
  // The engine is initialised inside a runtime scope, and the call always returns undefined to JS.
  RuntimeScope rt;
  sorvan_init_engine();
  return js_undefined(env);
}

// Unlike df_join, both frames arrive as arguments. A freed frame on either side throws before
// sorvan_hash_join is reached.
napi_value hash_join(napi_env env, napi_callback_info info) {
  return with_args<sorvan_frame*, sorvan_frame*, std::string, std::string>(
      env, info,
      [&](const Call& c, sorvan_frame* left, sorvan_frame* right, const std::string& left_key,
          const std::string& right_key) {
        if (!left || !right) return c.fail("hash_join failed");
        std::string c_left = to_c_string(left_key), c_right = to_c_string(right_key);
        return frame_result(env, sorvan_hash_join(left, right, c_left.c_str(), c_right.c_str()),
                            "hash_join failed");
      });
}

// The aggregation object is written as {"<column>":"<aggregation>"} with both
// names inserted as given (the engine rejects text that is not JSON).
napi_value groupby_agg(napi_env env, napi_callback_info info) {
  return with_args<sorvan_frame*, std::vector<std::string>, std::string, std::string>(
      env, info,
      [&](const Call& c, sorvan_frame* h, const std::vector<std::string>& groups, const std::string& column,
          const std::string& agg) {
        if (!h) return c.fail("GroupBy failed");
        // The group names become JSON array text through json_string_array.
        std::string c_groups = to_c_string(json_string_array(groups));
        // One aggregation whatever the names hold: both texts are escaped.
        std::string c_agg = "{";
        // For column "price" and aggregation "mean", the text built here is {"price":"mean"}.
        append_json_string(c_agg, column);
        c_agg += ':';
        append_json_string(c_agg, agg);
        c_agg += '}';
        return frame_result(env, sorvan_groupby_agg(h, c_groups.c_str(), c_agg.c_str()), "GroupBy failed");
      });
}

// ------------------------------------------------------------ queries

napi_value sql_query(napi_env env, napi_callback_info info) {
  // The frame and the SQL text are passed to the engine, and the resulting frame goes through
  // frame_result.
  return with_args<sorvan_frame*, std::string>(env, info, [&](const Call& c, sorvan_frame* h, const std::string& sql) {
    if (!h) return c.fail("SQL query failed");
    std::string c_sql = to_c_string(sql);
    return frame_result(env, sorvan_sql_query(h, c_sql.c_str()), "SQL query failed");
  });
}

napi_value query_srvn(napi_env env, napi_callback_info info) {
  return with_args<std::string, std::string>(
      env, info, [&](const Call& c, const std::string& path, const std::string& sql) {
        std::string c_path = to_c_string(path), c_sql = to_c_string(sql);
        // Unlike sqlQuery, this call returns text rather than a frame. A null text throws "Query
        // failed", and anything else is converted by js_text_strict.
        const char* text = sorvan_query_sql(c_path.c_str(), c_sql.c_str());
        if (!text) return c.fail("Query failed");
        return js_text_strict(env, text, "");
      });
}

// The module-function registry, in registration order.
const ModuleFunction kModuleFunctions[] = {
// Queries and data services.
    {"querySrvn", 2, query_srvn},
    {"sqlQuery", 2, sql_query},
// Windows, time series, reshaping, linear algebra, nested data and GPU.
    {"gpuAbs", 2, gpu_abs},
    {"gpuAdd", 3, gpu_add},
    {"gpuDiv", 3, gpu_div},
    {"gpuExp", 2, gpu_exp},
    {"gpuLog", 2, gpu_log},
    {"gpuMul", 3, gpu_mul},
    {"gpuSort", 2, gpu_sort},
    {"gpuSqrt", 2, gpu_sqrt},
    {"gpuSub", 3, gpu_sub},
    {"init", 0, init_engine},
// Strings, dates, decimals, join and grouping.
    {"groupbyAgg", 4, groupby_agg},
    {"hashJoin", 4, hash_join},
// Loading, files and system.
    {"columnSum", 2, column_sum},
    {"fromJson", 1, from_json},
    {"getSystemReport", 0, get_system_report},
    {"memoryUsage", 0, memory_usage},
    {"readCsv", 2, read_csv},
    {"readHeadJson", 2, read_head_json},
    {"readParquet", 1, read_parquet},
    {"readSrvn", 2, read_srvn},
    {"srvnCount", 1, srvn_count},
    {"srvnMax", 2, srvn_max},
    {"srvnMean", 2, srvn_mean},
    {"srvnMin", 2, srvn_min},
    {"toJsonArrays", 1, to_json_arrays},
    {"toJsonRecords", 1, to_json_records},
};

}  // namespace

// The number in each entry matches the number of arguments its with_args call converts, for
// example 4 for groupbyAgg (frame, groups, column, aggregation) and 0 for init.
std::span<const ModuleFunction> module_functions() { return kModuleFunctions; }

}  // namespace sorvan::addon
