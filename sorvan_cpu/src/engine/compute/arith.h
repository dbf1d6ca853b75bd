// Element-wise arithmetic on Float64 columns, fill of NULL rows and rounding.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/compute/math.h"
#include "engine/base/buffer.h"
#include "engine/base/result.h"
#include "engine/frame/frame.h"

namespace sorvan {

enum class SeriesOp : uint8_t { Add, Sub, Mul, Div, Mod };

// Columns of at least this many rows go to the GPU library when it is loaded.
inline constexpr uint64_t kSeriesGpuRows = 50'000'000;

// left OP right row by row on two Float64 columns; a row is NULL where either
// operand is. Errors:
// "{OP} Error: Column length mismatch ({} vs {})", "{OP} Error: Operands must
// be Float64. Got ({}, {}). Please cast first.", the GPU error text when the
// GPU path is taken and fails. Modulo follows C fmod.
Result<Column> series_compute(const Column& left, const Column& right, SeriesOp op,
                              uint64_t gpu_rows = kSeriesGpuRows);

// A named column's values as doubles, one per frame row (column_f64_at with
// F64Rows::Frame), with its NULL flags: Int64 converted, Float64 as is,
// Decimal as its value. A single-block Float64 column is read in place.
// Errors: "Column '{}' not found"; for Boolean, Date, Timestamp, Utf8 and
// Json the type error "Column '{}' is {type}; a numeric column is required".
Result<F64Values> read_f64_values(const Frame& frame, std::string_view name);

// out[i] = a[i] + b[i] (or a[i] - b[i]) for i < n, on the data-parallel pool.
void add_f64(const double* a, const double* b, double* out, std::size_t n);
void sub_f64(const double* a, const double* b, double* out, std::size_t n);

// both_valid and carry_validity (the NULL flags of a computed column) come
// from engine/frame/column_view.h.

// (x - min) / (max - min) over the valid values; all 0.0 when the range is 0.
// With `valid` (one byte per value), NULL values are left out of min and max
// and stay NULL in the result.
Column minmax_scale(std::span<const double> v, std::span<const uint8_t> valid = {});

// Writes `value` into the NULL rows of a column read as numbers and marks
// them valid: Float64 as is, Int64 truncated and saturated (NaN as 0),
// Decimal(s) as value * 10^s rounded half away from zero. Errors: not found
// "Column '{}' not found"; the refusal of require_f64_column for Boolean,
// Date, Timestamp, Utf8 and Json; "Column '{}' is Decimal(s); {value} does not
// fit it" when the value is not finite or its unscaled integer leaves 64 bits.
Status fill_na_column(Frame& frame, std::string_view name, double value);

// Rounds a column read as numbers in place to `decimals` places, halves away
// from zero. Float64: values stay as they were where 10^decimals is not a
// finite non-zero number or the scaled value is not finite. Decimal(s): the
// unscaled integers are rounded to a multiple of 10^(s - decimals) (nothing
// to do when decimals >= s; a cell whose rounding leaves 64 bits stays).
// Int64 is left alone. Errors: not found "Column '{}' not found"; the refusal
// of require_f64_column for the other types.
Status round_column(Frame& frame, std::string_view name, int32_t decimals);

}  // namespace sorvan
