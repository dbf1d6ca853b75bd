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
// F64Rows::Frame), with its NULL flags: Int64 converted, Float64 as is, 0.0
// for Boolean, Date, Timestamp and Decimal. A single-block Float64 column is
// read in place. Errors: "Column '{}' not found"; a type error "Column '{}'
// is Utf8; a numeric column is required" for text columns.
Result<F64Values> read_f64_values(const Frame& frame, std::string_view name);

// out[i] = a[i] + b[i] (or a[i] - b[i]) for i < n, on the data-parallel pool.
void add_f64(const double* a, const double* b, double* out, std::size_t n);
void sub_f64(const double* a, const double* b, double* out, std::size_t n);

// The flags that are 1 where both inputs hold a value (one byte per row for
// n rows); empty when neither input has flags.
ByteBuffer both_valid(const ByteBuffer* a, const ByteBuffer* b, std::size_t n);
// Attaches flags to a computed column (nothing when `validity` is empty).
void carry_validity(Column& out, ByteBuffer validity);

// (x - min) / (max - min) over the valid values; all 0.0 when the range is 0.
// With `valid` (one byte per value), NULL values are left out of min and max
// and stay NULL in the result.
Column minmax_scale(std::span<const double> v, std::span<const uint8_t> valid = {});

// Writes `value` into the NULL rows of a Float64 or Int64 column (Int64:
// truncated, saturated, NaN as 0) and marks them valid; other non-text
// columns are left alone. Errors: not found "Column '{}' not found"; a type
// error for a Utf8 or Json column.
Status fill_na_column(Frame& frame, std::string_view name, double value);

// Rounds a Float64 column in place to `decimals` places, halves away from
// zero. Values stay as they were where 10^decimals is not a finite non-zero
// number or the scaled value is not finite; other types are left alone.
// Errors: not found "Column '{}' not found".
Status round_column(Frame& frame, std::string_view name, int32_t decimals);

}  // namespace sorvan
