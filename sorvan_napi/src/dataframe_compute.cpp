// DataFrame compute members: comparisons, filter, aggregates, column
// arithmetic, join and sort. None changes the receiver.
#include "dataframe.h"

namespace sorvan::addon {

namespace {

// Comparison codes of the engine.
constexpr uint32_t kEq = 0;
// The codes are passed unchanged as the op argument of sorvan_filter_compare_scalar and
// sorvan_filter_compare, and only these three values are used by the members below.
constexpr uint32_t kGt = 2;
constexpr uint32_t kLt = 4;

using TwoColumnFn = sorvan_frame* (*)(sorvan_frame* h, const char* left, const char* right);

// A member over two columns of the receiver returning a new frame; a freed
// receiver throws `message` without reaching the engine.
napi_value two_column_member(napi_env env, napi_callback_info info, TwoColumnFn fn, const char* message) {
  // frame_member unwraps `this` and converts both arguments to strings before the lambda runs, so
  // `h` is null only when the receiver's frame has already been freed.
  return frame_member<std::string, std::string>(
      env, info, [&](const Call& c, sorvan_frame* h, const std::string& left, const std::string& right) {
        if (!h) return c.fail(message);
        // The converted copies are kept in locals so their c_str pointers stay valid for the whole
        // engine call.
        std::string c_left = to_c_string(left), c_right = to_c_string(right);
        // The engine's new frame, or null, goes to frame_result with the same message used for a
        // freed receiver.
        return frame_result(env, fn(h, c_left.c_str(), c_right.c_str()), message);
      });
}

}  // namespace

namespace {

napi_value scalar_compare(napi_env env, napi_callback_info info, uint32_t op) {
  return frame_member<std::string, double>(
      env, info, [&](const Call& c, sorvan_frame* h, const std::string& column, double value) {
        if (!h) return c.fail("Comparison failed");
        std::string c_column = to_c_string(column);
        // The integer arguments 0 and 1 are fixed for every scalar comparison, so df_eq, df_gt and
        // df_lt differ only in op; for example, df_gt("price", 10) reaches the engine as op 2 with
        // value 10.
        return frame_result(env, sorvan_filter_compare_scalar(h, c_column.c_str(), 0, 1, op, value),
                            "Comparison failed");
      });
}

// Each instantiation is a plain function matching TwoColumnFn, so it can be passed as a function
// pointer to two_column_member. Passing `h` as both the left and right frame makes both columns
// come from the receiver.
template <uint32_t Op>
sorvan_frame* compare_columns(sorvan_frame* h, const char* left, const char* right) {
  return sorvan_filter_compare(h, left, h, right, Op);
}

using SeriesFn = sorvan_frame* (*)(const sorvan_frame*, const char*, const sorvan_frame*, const char*);

// Element-wise arithmetic between two columns of the same frame.
template <SeriesFn Fn>
sorvan_frame* own_columns(sorvan_frame* h, const char* left, const char* right) {
  // `h` converts implicitly to the const frame pointers SeriesFn takes, and both operands come
  // from the receiver.
  return Fn(h, left, h, right);
}

using AggFn = double (*)(sorvan_frame* h, const char* column);

// Aggregates hand the engine's number back unchanged; a freed receiver gives 0.
napi_value aggregate(napi_env env, napi_callback_info info, AggFn fn) {
  return frame_member<std::string>(env, info, [&](const Call&, sorvan_frame* h, const std::string& column) {
    if (!h) return js_double(env, 0.0);
    std::string c_column = to_c_string(column);
    // The column copy outlives the call, and the engine's double is returned as a JS number
    // without any check.
    return js_double(env, fn(h, c_column.c_str()));
  });
}

}  // namespace

napi_value df_eq(napi_env env, napi_callback_info info) { return scalar_compare(env, info, kEq); }
napi_value df_gt(napi_env env, napi_callback_info info) { return scalar_compare(env, info, kGt); }
napi_value df_lt(napi_env env, napi_callback_info info) { return scalar_compare(env, info, kLt); }

napi_value df_col_eq(napi_env env, napi_callback_info info) {
  return two_column_member(env, info, compare_columns<kEq>, "Comparison failed");
}
napi_value df_col_gt(napi_env env, napi_callback_info info) {
  return two_column_member(env, info, compare_columns<kGt>, "Comparison failed");
}
napi_value df_col_lt(napi_env env, napi_callback_info info) {
  return two_column_member(env, info, compare_columns<kLt>, "Comparison failed");
}

// The mask is a second frame passed as an argument and unwrapped like the receiver. Either one
// being freed fails with the same message before the engine is called.
napi_value df_filter(napi_env env, napi_callback_info info) {
  return frame_member<sorvan_frame*, std::string>(
      env, info, [&](const Call& c, sorvan_frame* h, sorvan_frame* mask, const std::string& column) {
        if (!h || !mask) return c.fail("Filter failed");
        std::string c_column = to_c_string(column);
        return frame_result(env, sorvan_apply_filter(h, mask, c_column.c_str()), "Filter failed");
      });
}

napi_value df_max(napi_env env, napi_callback_info info) {
  // The lambdas capture nothing, so each converts to the AggFn pointer that aggregate expects;
  // this requires the engine function's return to be taken as double.
  return aggregate(env, info, [](sorvan_frame* h, const char* c) { return sorvan_agg_max(h, c); });
}
napi_value df_min(napi_env env, napi_callback_info info) {
  return aggregate(env, info, [](sorvan_frame* h, const char* c) { return sorvan_agg_min(h, c); });
}
napi_value df_mean(napi_env env, napi_callback_info info) {
  return aggregate(env, info, [](sorvan_frame* h, const char* c) { return sorvan_agg_mean(h, c); });
}
napi_value df_sum(napi_env env, napi_callback_info info) {
  return aggregate(env, info, [](sorvan_frame* h, const char* c) { return sorvan_agg_sum(h, c); });
}
napi_value df_std(napi_env env, napi_callback_info info) {
  return aggregate(env, info, [](sorvan_frame* h, const char* c) { return sorvan_agg_std(h, c); });
}
napi_value df_count(napi_env env, napi_callback_info info) {
  // Count goes through the same path as the other aggregates, so it reaches JS as a double, and a
  // freed receiver yields 0.
  return aggregate(env, info, [](sorvan_frame* h, const char* c) { return sorvan_agg_count(h, c); });
}

napi_value df_sort_values(napi_env env, napi_callback_info info) {
  return frame_member<std::string, std::optional<bool>>(
      env, info,
      [&](const Call& c, sorvan_frame* h, const std::string& column, const std::optional<bool>& descending) {
        if (!h) return c.fail("Sort failed");
        std::string c_column = to_c_string(column);
        // An omitted second argument sorts ascending. For example, sortValues("age") passes 0 and
        // sortValues("age", true) passes 1.
        return frame_result(env, sorvan_sort_values(h, c_column.c_str(), descending.value_or(false) ? 1 : 0),
                            "Sort failed");
      });
}

// All four arithmetic members share two_column_member and differ only in the engine function and
// the thrown message.
napi_value df_col_add(napi_env env, napi_callback_info info) {
  return two_column_member(env, info, own_columns<sorvan_series_add>, "Addition failed");
}
napi_value df_col_sub(napi_env env, napi_callback_info info) {
  return two_column_member(env, info, own_columns<sorvan_series_sub>, "Subtraction failed");
}
napi_value df_col_mul(napi_env env, napi_callback_info info) {
  return two_column_member(env, info, own_columns<sorvan_series_mul>, "Multiplication failed");
}
napi_value df_col_div(napi_env env, napi_callback_info info) {
  return two_column_member(env, info, own_columns<sorvan_series_div>, "Division failed");
}

napi_value df_join(napi_env env, napi_callback_info info) {
  return frame_member<sorvan_frame*, std::string, std::string>(
      env, info,
      [&](const Call& c, sorvan_frame* h, sorvan_frame* right, const std::string& left_key,
          const std::string& right_key) {
        if (!h || !right) return c.fail("Join failed");
        std::string c_left = to_c_string(left_key), c_right = to_c_string(right_key);
        // This is the same engine call as the module function hashJoin, except that the left frame
        // is the receiver.
        return frame_result(env, sorvan_hash_join(h, right, c_left.c_str(), c_right.c_str()), "Join failed");
      });
}

}  // namespace sorvan::addon
