// Element-wise arithmetic on Float64 columns, fill of NULL rows and rounding.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/compute/math.h"
#include "engine/base/buffer.h"
#include "engine/base/result.h"
#include "engine/frame/vastablock.h"

namespace sorvan {

enum class SeriesOp : uint8_t { Add, Sub, Mul, Div, Mod };

// Columns of at least this many rows go to the GPU library when it is loaded.
inline constexpr uint64_t kSeriesGpuRows = 50'000'000;

// "ADD", "SUB", ...
const char* series_op_text(SeriesOp op);

// left OP right row by row on two Float64 columns (data bytes only). Errors:
// "{OP} Error: Column length mismatch ({} vs {})", "{OP} Error: Operands must
// be Float64. Got ({}, {}). Please cast first.", the GPU error text when the
// GPU path is taken and fails. Modulo follows C fmod.
Result<Column> series_compute(const Column& left, const Column& right, SeriesOp op,
                              uint64_t gpu_rows = kSeriesGpuRows);

// A named column's values as doubles, one per frame row (column_f64_at with
// F64Rows::Frame): Int64 converted, Float64 as is, 0.0 for any other type. A
// single-block Float64 column is read in place. Error "Column '{}' not found".
Result<F64Values> read_f64_values(const Frame& frame, std::string_view name);

// out[i] = a[i] + b[i] (or a[i] - b[i]) for i < n, on the data-parallel pool.
void add_f64(const double* a, const double* b, double* out, std::size_t n);
void sub_f64(const double* a, const double* b, double* out, std::size_t n);

// (x - min) / (max - min); all 0.0 when the range is 0.
Column minmax_scale(std::span<const double> v);

// Writes `value` into the NULL rows of a Float64 or Int64 column (Int64:
// truncated, saturated, NaN as 0) and marks them valid. Returns false when
// the frame lacks the column.
bool fill_na_column(Frame& frame, std::string_view name, double value);

// Rounds a Float64 column in place to `decimals` places, halves away from
// zero. Values stay as they were where 10^decimals is not a finite non-zero
// number or the scaled value is not finite. Returns false when the frame
// lacks the column; other types are left alone.
bool round_column(Frame& frame, std::string_view name, int32_t decimals);

// 10^e by repeated squaring (inverted for negative e); may be inf or 0.
double pow10_by_squaring(int32_t e);

}  // namespace sorvan
