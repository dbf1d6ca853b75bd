// Exported fixed-point decimal functions.
#include <cmath>

#include "sorvan.h"

#include "engine/compute/functions/decimal.h"
#include "capi/helper.h"

using namespace sorvan;

namespace {


using TwoColumns = Result<Column> (*)(const Frame&, std::string_view, std::string_view);

// Shared body of the two-column decimal calls. It checks the frame, converts both names in order
// and calls fn. result_name fills both the name and the label places. For example,
// sorvan_decimal_add gives a column named decimal_add.
Frame* two_columns(const sorvan_frame* frame, const char* a, const char* b, TwoColumns fn,
                               const char* result_name) {
  if (!frame) return fail<Stage::NullArgument>();
  auto an = c_str_to_string(a);
  if (!an) return fail<Stage::NullArgument>();
  auto bn = c_str_to_string(b);
  if (!bn) return fail<Stage::NullArgument>();
  return column_function_result(fn(*frame, *an, *bn), result_name, result_name);
}

}  // namespace

// The scale is passed through unchanged. decimal_from_float decides which scales it accepts.
SORVAN_EXPORT sorvan_frame* sorvan_decimal_from_float(const sorvan_frame* frame, const char* column, uint8_t scale) noexcept {
  if (!frame) return fail<Stage::NullArgument>();
  auto name = c_str_to_string(column);
  if (!name) return fail<Stage::NullArgument>();
  return column_function_result(decimal_from_float(*frame, *name, scale), *name, "decimal_from_float");
}

SORVAN_EXPORT sorvan_frame* sorvan_decimal_to_float(const sorvan_frame* frame, const char* column) noexcept {
  if (!frame) return fail<Stage::NullArgument>();
  auto name = c_str_to_string(column);
  if (!name) return fail<Stage::NullArgument>();
  return column_function_result(decimal_to_float(*frame, *name), *name, "decimal_to_float");
}

SORVAN_EXPORT sorvan_frame* sorvan_decimal_add(const sorvan_frame* frame, const char* column_a, const char* column_b) noexcept {
  return two_columns(frame, column_a, column_b, decimal_add, "decimal_add");
}

SORVAN_EXPORT sorvan_frame* sorvan_decimal_sub(const sorvan_frame* frame, const char* column_a, const char* column_b) noexcept {
  return two_columns(frame, column_a, column_b, decimal_sub, "decimal_sub");
}

// Each value of the column is handed with factor to decimal_mul_float, and the result comes back
// as a new one-column frame.
SORVAN_EXPORT sorvan_frame* sorvan_decimal_mul_float(const sorvan_frame* frame, const char* column, double factor) noexcept {
  if (!frame) return fail<Stage::NullArgument>();
  auto name = c_str_to_string(column);
  if (!name) return fail<Stage::NullArgument>();
  return column_function_result(decimal_mul_float(*frame, *name, factor), *name, "decimal_mul_float");
}

SORVAN_EXPORT sorvan_frame* sorvan_decimal_round(const sorvan_frame* frame, const char* column, uint8_t scale) noexcept {
  if (!frame) return fail<Stage::NullArgument>();
  auto name = c_str_to_string(column);
  if (!name) return fail<Stage::NullArgument>();
  return column_function_result(decimal_round(*frame, *name, scale), *name, "decimal_round");
}

// A null frame or a refused name fails under DecimalSumArgument, and engine errors fail under
// DecimalSum. Otherwise the sum comes back as a double.
SORVAN_EXPORT double sorvan_decimal_sum(const sorvan_frame* frame, const char* column) noexcept {
  if (!frame) return fail<Stage::DecimalSumArgument>();
  auto name = c_str_to_string(column);
  if (!name) return fail<Stage::DecimalSumArgument>();
  auto r = decimal_sum(*frame, *name);
  if (!r) {
    return fail<Stage::DecimalSum>(r.error_value());
  }
  return *r;
}

SORVAN_EXPORT int32_t sorvan_decimal_get_scale(const sorvan_frame* frame, const char* column) noexcept {
  if (!frame) return static_cast<int32_t>(fail<Stage::DecimalScaleArgument>());
  auto name = c_str_to_string(column);
  if (!name) return static_cast<int32_t>(fail<Stage::DecimalScaleArgument>());
  const int32_t scale = decimal_scale(*frame, *name);  // -1: no Decimal column of that name
  // A negative scale becomes a DecimalScaleColumn failure, so a successful return is always 0 or
  // more.
  if (scale < 0) return static_cast<int32_t>(fail<Stage::DecimalScaleColumn>());
  return scale;
}
