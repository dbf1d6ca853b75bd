// Exported element-wise arithmetic, minmax scaling, fill and round.
#include "sorvan.h"

#include "engine/compute/arith.h"
#include "capi/api_args.h"
#include "capi/helper.h"

using namespace sorvan;

namespace {

VastaBlockManager* series(const VastaBlockManager* left, const char* lcol, const VastaBlockManager* right,
                          const char* rcol, SeriesOp op, const char* fail_word) {
  if (!left || !right) return nullptr;
  if (left->total_rows != right->total_rows) {
    if (op == SeriesOp::Add)
      print_err("[SorvaN Compute] Alignment Error: Left has {} rows, Right has {} rows.", left->total_rows,
                right->total_rows);
    else
      print_err("[SorvaN Compute] Alignment Error: Left {} vs Right {}", left->total_rows, right->total_rows);
    return nullptr;
  }
  auto ln = c_str_to_string(lcol);
  if (!ln) return nullptr;
  auto rn = c_str_to_string(rcol);
  if (!rn) return nullptr;
  auto lc = merged_column(*left, *ln);
  if (!lc) {
    if (op == SeriesOp::Add) print_err("{}", lc.error());
    return nullptr;
  }
  auto rc = merged_column(*right, *rn);
  if (!rc) {
    if (op == SeriesOp::Add) print_err("{}", rc.error());
    return nullptr;
  }
  auto out = series_compute(*lc, *rc, op);
  if (!out) {
    print_err("[SorvaN Compute] {} Failed: {}", fail_word, out.error());
    return nullptr;
  }
  static const char* names[] = {"result_add", "result_sub", "result_mul", "result_div", "result_mod"};
  return single_column_result(std::move(out).value(), names[static_cast<int>(op)]);
}

VastaBlockManager* math_binary(const VastaBlockManager* frame, const char* a, const char* b, bool add) {
  if (!frame || !a || !b) return nullptr;
  const char* fn = add ? "sorvan_math_add" : "sorvan_math_sub";
  auto args = f64_column_args(*frame, a, b, fmt::format("[SorvaN Math] {}", fn));
  if (!args) return nullptr;
  const auto& [av, bv] = *args;
  if (av.size != bv.size) {
    print_err("[SorvaN Math] {} error: Length mismatch: {} vs {}", fn, av.size, bv.size);
    return nullptr;
  }
  Column out(ColumnType::float64());
  out.data.resize(av.size * 8);
  out.len = av.size;
  if (add) add_f64(av.ptr, bv.ptr, out.values<double>(), av.size);
  else sub_f64(av.ptr, bv.ptr, out.values<double>(), av.size);
  carry_validity(out, both_valid(av.has_nulls() ? &av.validity : nullptr, bv.has_nulls() ? &bv.validity : nullptr,
                                 av.size));
  return single_column_result(std::move(out), add ? "result_math_add" : "result_math_sub");
}

}  // namespace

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

SORVAN_EXPORT sorvan_frame* sorvan_math_add(const sorvan_frame* frame, const char* col_a, const char* col_b) noexcept {
  return math_binary(frame, col_a, col_b, true);
}
SORVAN_EXPORT sorvan_frame* sorvan_math_sub(const sorvan_frame* frame, const char* col_a, const char* col_b) noexcept {
  return math_binary(frame, col_a, col_b, false);
}

SORVAN_EXPORT sorvan_frame* sorvan_math_minmax(const sorvan_frame* frame, const char* column) noexcept {
  if (!frame || !column) return nullptr;
  auto v = f64_column_arg(*frame, column, "[SorvaN Math] sorvan_math_minmax");
  if (!v) return nullptr;
  return single_column_result(minmax_scale(v->span(), v->validity.span()), "result_minmax");
}

SORVAN_EXPORT int64_t sorvan_fill_na(sorvan_frame* frame, const char* column, double value) noexcept {
  if (!frame) return -1;
  auto name = c_str_to_string(column);
  if (!name) return -2;
  if (auto st = fill_na_column(*frame, *name, value); !st) {
    print_err("[SorvaN Core] fill_na failed for '{}': {}", *name, st.error());
    return -3;
  }
  return 1;
}

SORVAN_EXPORT int64_t sorvan_round(sorvan_frame* frame, const char* column, int32_t decimals) noexcept {
  if (!frame) return -1;
  auto name = c_str_to_string(column);
  if (!name) return -2;
  if (!round_column(*frame, *name, decimals)) {
    print_err("[SorvaN Core] round failed for '{}': Column '{}' not found", *name, *name);
    return -3;
  }
  return 1;
}
