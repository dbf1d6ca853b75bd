// Exported element-wise arithmetic, minmax scaling, fill and round.
#include "sorvan.h"

#include "engine/compute/arith.h"
#include "capi/api_args.h"
#include "capi/helper.h"

using namespace sorvan;

namespace {

// Shared body of the five series exports: the checks run as NULL frames, row counts, names,
// columns, compute, and the first failure decides which stage is reported.
Frame* series(const Frame* left, const char* lcol, const Frame* right,
                          const char* rcol, SeriesOp op, const char* fail_word) {
  if (!left || !right) return fail<Stage::NullArgument>();
  // Addition words its alignment failure differently and shows a missing
  // column; the other operations fail silently there.
  const bool add = op == SeriesOp::Add;
  // Row counts are compared before either name is converted, so 5 rows against 4 fails as an
  // alignment error (5, 4) even when a name is also unusable.
  if (left->total_rows != right->total_rows)
    return add ? fail<Stage::SeriesAddAlign>(left->total_rows, right->total_rows)
               : fail<Stage::SeriesAlign>(left->total_rows, right->total_rows);
  auto ln = c_str_to_string(lcol);
  if (!ln) return fail<Stage::NullArgument>(ln.error_value());
  auto rn = c_str_to_string(rcol);
  if (!rn) return fail<Stage::NullArgument>(rn.error_value());
  // Each name is looked up only in its own frame, so left and right may use different column
  // names.
  auto lc = merged_column(*left, *ln);
  if (!lc) return add ? fail<Stage::SeriesAddColumn>(lc.error_value()) : fail<Stage::SeriesColumn>(lc.error_value());
  auto rc = merged_column(*right, *rn);
  if (!rc) return add ? fail<Stage::SeriesAddColumn>(rc.error_value()) : fail<Stage::SeriesColumn>(rc.error_value());
  auto out = series_compute(*lc, *rc, op);
  // fail_word, such as "Div", names the operation in the compute failure line.
  if (!out) return fail<Stage::SeriesCompute>(out.error_value(), fail_word);
  // The table is indexed by op's integer value, so its order must follow the enumerator order of
  // SeriesOp; results are named result_add through result_mod.
  static const char* names[] = {"result_add", "result_sub", "result_mul", "result_div", "result_mod"};
  return single_column_result(std::move(out).value(), names[static_cast<int>(op)]);
}

// Both columns come from one frame; the raw pointers are checked before conversion, and fn names
// the export in every failure line.
Frame* math_binary(const Frame* frame, const char* a, const char* b, bool add) {
  if (!frame || !a || !b) return fail<Stage::NullArgument>();
  const char* fn = add ? "sorvan_math_add" : "sorvan_math_sub";
  // Both names are converted before either column is read.
  auto an = c_str_to_string(a);
  if (!an) return fail<Stage::NullArgument>(an.error_value());
  auto bn = c_str_to_string(b);
  if (!bn) return fail<Stage::NullArgument>(bn.error_value());
  // a is read before b, so when both are missing or text only a's error is reported.
  auto args = read_f64_pair(*frame, *an, *bn);
  if (!args) return fail<Stage::MathColumn>(args.error_value(), fn);
  const auto& [av, bv] = *args;
  if (av.size != bv.size) return fail<Stage::MathLength>(fn, av.size, bv.size);
  Column out(ColumnType::float64());
  // Eight bytes per double: 1000 rows give an 8000-byte buffer, sized before add_f64 or sub_f64
  // writes into it.
  out.data.resize(av.size * 8);
  out.len = av.size;
  if (add) add_f64(av.ptr, bv.ptr, out.values<double>(), av.size);
  else sub_f64(av.ptr, bv.ptr, out.values<double>(), av.size);
  // A result row is valid only where both inputs are valid; an input without nulls passes nullptr
  // instead of its mask.
  carry_validity(out, both_valid(av.has_nulls() ? &av.validity : nullptr, bv.has_nulls() ? &bv.validity : nullptr,
                                 av.size));
  return single_column_result(std::move(out), add ? "result_math_add" : "result_math_sub");
}

}  // namespace

// The five series exports differ only in the operation and its word in failure lines.
SORVAN_EXPORT sorvan_frame* sorvan_series_add(const sorvan_frame* left, const char* left_col, const sorvan_frame* right,
                                              const char* right_col) noexcept {
  return series(left, left_col, right, right_col, SeriesOp::Add, "Add");
}
SORVAN_EXPORT sorvan_frame* sorvan_series_sub(const sorvan_frame* left, const char* left_col, const sorvan_frame* right,
                                              const char* right_col) noexcept {
  return series(left, left_col, right, right_col, SeriesOp::Sub, "Sub");
}
SORVAN_EXPORT sorvan_frame* sorvan_series_mul(const sorvan_frame* left, const char* left_col, const sorvan_frame* right,
                                              const char* right_col) noexcept {
  return series(left, left_col, right, right_col, SeriesOp::Mul, "Mul");
}
SORVAN_EXPORT sorvan_frame* sorvan_series_div(const sorvan_frame* left, const char* left_col, const sorvan_frame* right,
                                              const char* right_col) noexcept {
  return series(left, left_col, right, right_col, SeriesOp::Div, "Div");
}
SORVAN_EXPORT sorvan_frame* sorvan_series_mod(const sorvan_frame* left, const char* left_col, const sorvan_frame* right,
                                              const char* right_col) noexcept {
  return series(left, left_col, right, right_col, SeriesOp::Mod, "Mod");
}

// Unlike the series exports, both columns are read from one frame as doubles.
SORVAN_EXPORT sorvan_frame* sorvan_math_add(const sorvan_frame* frame, const char* col_a, const char* col_b) noexcept {
  return math_binary(frame, col_a, col_b, true);
}
SORVAN_EXPORT sorvan_frame* sorvan_math_sub(const sorvan_frame* frame, const char* col_a, const char* col_b) noexcept {
  return math_binary(frame, col_a, col_b, false);
}

// The values and their validity mask go to minmax_scale; the result is a new one-column frame
// named result_minmax.
SORVAN_EXPORT sorvan_frame* sorvan_math_minmax(const sorvan_frame* frame, const char* column) noexcept {
  if (!frame || !column) return fail<Stage::NullArgument>();
  auto name = c_str_to_string(column);
  if (!name) return fail<Stage::NullArgument>(name.error_value());
  auto v = read_f64_values(*frame, *name);
  if (!v) return fail<Stage::MathColumn>(v.error_value(), "sorvan_math_minmax");
  return single_column_result(minmax_scale(v->span(), v->validity.span()), "result_minmax");
}

// Changes the named column in place and returns 1; a NULL frame, an unusable name and a column
// failure are three separate stages, the last one naming the column.
SORVAN_EXPORT int64_t sorvan_fill_na(sorvan_frame* frame, const char* column, double value) noexcept {
  if (!frame) return fail<Stage::FillNaFrame>();
  auto name = c_str_to_string(column);
  if (!name) return fail<Stage::FillNaName>(name.error_value());
  if (auto st = fill_na_column(*frame, *name, value); !st) return fail<Stage::FillNaColumn>(st.error_value(), *name);
  return 1;
}

// Same pattern as sorvan_fill_na: the column is rounded in place to `decimals` places and 1 is
// returned.
SORVAN_EXPORT int64_t sorvan_round(sorvan_frame* frame, const char* column, int32_t decimals) noexcept {
  if (!frame) return fail<Stage::RoundFrame>();
  auto name = c_str_to_string(column);
  if (!name) return fail<Stage::RoundName>(name.error_value());
  if (auto st = round_column(*frame, *name, decimals); !st) return fail<Stage::RoundColumn>(st.error_value(), *name);
  return 1;
}
