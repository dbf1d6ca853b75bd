// The DataFrame class: construction, loading, inspection, slicing, rendering,
// output, in-place edits and release; and its property table.
#include <algorithm>

#include "addon.h"
#include "dataframe.h"
#include "engine/frame/frame.h"
#include "capi/helper.h"

namespace sorvan::addon {

sorvan_frame* self_frame(const Call& c, bool& ok) {
  NativeRecord* record = c.self_record(ClassId::DataFrame);
  ok = record != nullptr;
  return record ? static_cast<sorvan_frame*>(record->handle) : nullptr;
}

// The loaders shared by the DataFrame statics and the module functions.
napi_value read_csv_call(napi_env env, napi_callback_info info) {
  return with_args<std::string, std::optional<std::string>>(
      env, info, [&](const Call&, const std::string& path, const std::optional<std::string>& schema) {
        return load_csv_frame(env, path, schema);
      });
}

napi_value read_parquet_call(napi_env env, napi_callback_info info) {
  return with_args<std::string>(env, info,
                                [&](const Call&, const std::string& path) { return load_parquet_frame(env, path); });
}

napi_value read_srvn_call(napi_env env, napi_callback_info info) {
  return with_args<std::string, std::optional<int64_t>>(
      env, info, [&](const Call&, const std::string& path, std::optional<int64_t> limit) {
        return load_srvn_frame(env, path, limit);
      });
}

namespace {

// Rows [start, start + count) clipped to the frame, as a new DataFrame. The
// count is cut to the rows that exist before slicing, so no negative or huge
// count can wrap around. The slice is the exported one, so a failure prints
// the same line as it does for a C caller before the JavaScript error.
napi_value slice_result(napi_env env, const sorvan_frame* h, uint64_t start, uint64_t count,
                        std::string_view message) {
  const int64_t rows = h ? sorvan_get_row_count(h) : -1;
  if (rows < 0) {
    throw_error(env, napi_generic_failure, message);
    return nullptr;
  }
  const auto total = static_cast<uint64_t>(rows);
  count = start < total ? std::min(count, total - start) : 0;
  sorvan_frame* sliced = sorvan_slice_manager(h, start, count);
  if (!sliced) {
    throw_error(env, napi_generic_failure, message);
    return nullptr;
  }
  return wrap_data_frame(env, sliced);
}

// An in-place edit changed the size of the frame of `this`: report it.
void refresh_native_size(const Call& c) {
  if (NativeRecord* record = c.self_record(ClassId::DataFrame)) report_native_size(c.env(), record);
}

napi_value df_constructor(napi_env env, napi_callback_info info) {
  if (factory_mode()) return nullptr;
  // Called as a function (no `new`), `this` is not a new object of the class.
  napi_value new_target = nullptr;
  if (napi_get_new_target(env, info, &new_target) != napi_ok || !new_target) {
    throw_type_error(env, "Class constructor DataFrame cannot be invoked without 'new'");
    return nullptr;
  }
  Call c(env, info, 1);
  if (!c.ok()) return nullptr;
  std::string json;
  if (!c.raw_str(0, json)) return nullptr;
  RuntimeScope rt;
  sorvan_frame* h = frame_from_json_text(env, json);
  if (!h) return nullptr;
  napi_status st = attach_record(env, c.self(), ClassId::DataFrame, h);
  if (st != napi_ok) {
    sorvan_free_manager(h);
    throw_error(env, st, "Failed to initialize class `constructor`");
    return nullptr;
  }
  return c.self();
}

napi_value df_row_count(napi_env env, napi_callback_info info) {
  return frame_member<>(env, info, [&](const Call&, sorvan_frame* h) {
    return js_int64(env, h ? static_cast<int64_t>(h->total_rows) : -1);
  });
}

// [rows, columns] of a frame; [-1, 0] once freed.
napi_value shape_array(napi_env env, const sorvan_frame* h) {
  int64_t rows = h ? static_cast<int64_t>(h->total_rows) : -1;
  int64_t cols = h ? static_cast<int64_t>(column_names_of(h).size()) : 0;
  napi_value arr = nullptr;
  napi_status st = napi_create_array_with_length(env, 2, &arr);
  if (st != napi_ok) {
    throw_error(env, st, "Failed to create a JavaScript array");
    return nullptr;
  }
  const int64_t values[2] = {rows, cols};
  for (uint32_t k = 0; k < 2; ++k) {
    napi_value v = js_int64(env, values[k]);
    if (!v) return nullptr;
    st = napi_set_element(env, arr, k, v);
    if (st != napi_ok) {
      throw_error(env, st, "Failed to set element with index `" + std::to_string(k) + "`");
      return nullptr;
    }
  }
  return arr;
}

napi_value df_shape(napi_env env, napi_callback_info info) {
  return frame_member<>(env, info, [&](const Call&, sorvan_frame* h) { return shape_array(env, h); });
}

napi_value df_column_names(napi_env env, napi_callback_info info) {
  return frame_member<>(env, info, [&](const Call&, sorvan_frame* h) {
    return js_string_array(env, h ? column_names_of(h) : std::vector<std::string>{});
  });
}

napi_value df_schema_json(napi_env env, napi_callback_info info) {
  return frame_member<>(env, info, [&](const Call&, sorvan_frame* h) { return js_string(env, schema_json_of(h)); });
}

napi_value df_head(napi_env env, napi_callback_info info) {
  return frame_member<std::optional<int64_t>>(env, info, [&](const Call&, sorvan_frame* h, std::optional<int64_t> n) {
    return slice_result(env, h, 0, static_cast<uint64_t>(n.value_or(5)), "Failed to slice DataFrame");
  });
}

napi_value df_tail(napi_env env, napi_callback_info info) {
  return frame_member<std::optional<int64_t>>(
      env, info, [&](const Call& c, sorvan_frame* h, std::optional<int64_t> n_arg) {
        if (!h) return c.fail("Failed to get tail");
        uint64_t n = static_cast<uint64_t>(n_arg.value_or(5));
        uint64_t rows = h->total_rows;
        uint64_t start = rows < n ? 0 : rows - n;
        uint64_t count = n < rows ? n : rows;
        return slice_result(env, h, start, count, "Failed to get tail");
      });
}

napi_value df_iloc(napi_env env, napi_callback_info info) {
  return frame_member<int64_t, int64_t>(env, info, [&](const Call&, sorvan_frame* h, int64_t start, int64_t count) {
    return slice_result(env, h, static_cast<uint64_t>(start), static_cast<uint64_t>(count),
                        "Failed to slice DataFrame");
  });
}

napi_value df_to_ascii(napi_env env, napi_callback_info info) {
  return frame_member<std::optional<int64_t>>(
      env, info, [&](const Call&, sorvan_frame* h, std::optional<int64_t> limit) {
        if (!h) return js_string(env, "");
        return js_text_strict(env, sorvan_manager_to_ascii(h, static_cast<uint64_t>(limit.value_or(10))), "");
      });
}

// The row limit of the records text is cut to the rows the frame holds, so
// a negative limit (read as a huge unsigned count) renders every row and no
// limit ever sizes a buffer beyond the frame.
napi_value df_to_json(napi_env env, napi_callback_info info) {
  return frame_member<std::optional<int64_t>>(
      env, info, [&](const Call&, sorvan_frame* h, std::optional<int64_t> limit) {
        if (!h) return js_string(env, "[]");
        uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(limit.value_or(10)), h->total_rows);
        return js_text_strict(env, sorvan_manager_to_json(h, n), "[]");
      });
}

napi_value df_to_json_range(napi_env env, napi_callback_info info) {
  return frame_member<int64_t, int64_t>(
      env, info, [&](const Call&, sorvan_frame* h, int64_t start_arg, int64_t count_arg) {
        if (!h) return js_string(env, "[]");
        uint64_t start = static_cast<uint64_t>(start_arg), rows = h->total_rows;
        uint64_t count =
            start < rows ? std::min<uint64_t>(static_cast<uint64_t>(count_arg), rows - start) : 0;
        return js_text_strict(env, sorvan_manager_to_json_range(h, start, count), "[]");
      });
}

// Writes the frame with `write`; 1 written, 0 no rows; a negative result (or a
// released frame) throws `message`.
napi_value write_member(napi_env env, napi_callback_info info, int64_t (*write)(sorvan_frame*, const char*),
                        const char* message) {
  return frame_member<std::string>(env, info, [&](const Call& c, sorvan_frame* h, const std::string& path) {
    if (!h) return c.fail(message);
    std::string c_path = to_c_string(path);
    int64_t r = write(h, c_path.c_str());
    if (r < 0) return c.fail(message);
    return js_int64(env, r);
  });
}

napi_value df_to_csv(napi_env env, napi_callback_info info) {
  return write_member(env, info, [](sorvan_frame* h, const char* p) { return sorvan_to_csv(h, p); },
                      "Failed to write CSV");
}

// The status of an in-place edit of `this`, after reporting the frame's new
// size; a negative status throws `message`.
napi_value edit_result(const Call& c, int64_t r, const std::string& message) {
  refresh_native_size(c);
  if (r < 0) return c.fail(message);
  return js_int64(c.env(), r);
}

// An in-place edit of one column with one more argument: (column, argument)
// -> the engine's int64 status. A freed frame or a negative status throws
// "Failed to {verb} column '{column}'".
template <class Arg, class Edit>
napi_value column_edit(napi_env env, napi_callback_info info, const char* verb, Edit edit) {
  return frame_member<std::string, Arg>(env, info, [&](const Call& c, sorvan_frame* h, const std::string& column,
                                                       const Arg& arg) {
    const std::string message = std::string("Failed to ") + verb + " column '" + column + "'";
    if (!h) return c.fail(message);
    std::string c_column = to_c_string(column);
    return edit_result(c, edit(h, c_column.c_str(), arg), message);
  });
}

napi_value df_cast(napi_env env, napi_callback_info info) {
  return column_edit<std::string>(env, info, "cast", [](sorvan_frame* h, const char* col, const std::string& type) {
    std::string c_type = to_c_string(type);
    return static_cast<int64_t>(sorvan_cast_column(h, col, c_type.c_str()));
  });
}

napi_value df_add_column(napi_env env, napi_callback_info info) {
  return frame_member<sorvan_frame*, std::string>(
      env, info, [&](const Call& c, sorvan_frame* h, sorvan_frame* source, const std::string& name) {
        if (!h || !source) return c.fail("Failed to add column");
        std::string c_name = to_c_string(name);
        return edit_result(c, sorvan_add_column(h, source, c_name.c_str()), "Failed to add column");
      });
}

napi_value df_to_srvn(napi_env env, napi_callback_info info) {
  return write_member(env, info, [](sorvan_frame* h, const char* p) { return sorvan_to_srvn(h, p); },
                      "Failed to write SRVN");
}

napi_value df_fillna(napi_env env, napi_callback_info info) {
  return column_edit<double>(env, info, "fillna", [](sorvan_frame* h, const char* col, double value) {
    return static_cast<int64_t>(sorvan_fill_na(h, col, value));
  });
}

napi_value df_round(napi_env env, napi_callback_info info) {
  return column_edit<int32_t>(env, info, "round", [](sorvan_frame* h, const char* col, int32_t decimals) {
    return static_cast<int64_t>(sorvan_round(h, col, decimals));
  });
}

napi_value df_free(napi_env env, napi_callback_info info) { return free_member(env, info, ClassId::DataFrame); }

using K = PropertyKind;

// Definition order of the class's properties.
const ClassProperty kDataFrameProperties[] = {
    {"addColumn", K::Method, df_add_column},
    {"cast", K::Method, df_cast},
    {"colAdd", K::Method, df_col_add},
    {"colDiv", K::Method, df_col_div},
    {"colEq", K::Method, df_col_eq},
    {"colGt", K::Method, df_col_gt},
    {"colLt", K::Method, df_col_lt},
    {"colMul", K::Method, df_col_mul},
    {"colSub", K::Method, df_col_sub},
    {"columnNames", K::Method, df_column_names},
    {"constructor", K::Constructor, df_constructor},
    {"count", K::Method, df_count},
    {"eq", K::Method, df_eq},
    {"fillna", K::Method, df_fillna},
    {"filter", K::Method, df_filter},
    {"free", K::Method, df_free},
    {"gt", K::Method, df_gt},
    {"head", K::Method, df_head},
    {"iloc", K::Method, df_iloc},
    {"join", K::Method, df_join},
    {"lt", K::Method, df_lt},
    {"max", K::Method, df_max},
    {"mean", K::Method, df_mean},
    {"min", K::Method, df_min},
    {"readCsv", K::Static, read_csv_call},
    {"readParquet", K::Static, read_parquet_call},
    {"readSrvn", K::Static, read_srvn_call},
    {"round", K::Method, df_round},
    {"rowCount", K::Getter, df_row_count},
    {"schemaJson", K::Method, df_schema_json},
    {"shape", K::Method, df_shape},
    {"sortValues", K::Method, df_sort_values},
    {"std", K::Method, df_std},
    {"sum", K::Method, df_sum},
    {"tail", K::Method, df_tail},
    {"toAscii", K::Method, df_to_ascii},
    {"toCsv", K::Method, df_to_csv},
    {"toJson", K::Method, df_to_json},
    {"toJsonRange", K::Method, df_to_json_range},
    {"toSrvn", K::Method, df_to_srvn},
};

}  // namespace

std::span<const ClassProperty> dataframe_properties() { return kDataFrameProperties; }

}  // namespace sorvan::addon
