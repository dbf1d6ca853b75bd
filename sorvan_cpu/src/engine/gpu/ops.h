// GPU-or-processor element-wise operations and the sort by one column.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "engine/base/result.h"
#include "engine/frame/column_view.h"
#include "engine/frame/frame.h"

namespace sorvan {

enum class GpuUnary : uint8_t { Abs, Exp, Log, Sqrt };
enum class GpuBinary : uint8_t { Add, Sub, Mul, Div };

const char* gpu_unary_name(GpuUnary op);    // "abs", ...
const char* gpu_binary_name(GpuBinary op);  // "add", ...

// The operation over a column read as doubles, on the GPU library when it is
// loaded and the kernel runs, otherwise (silently) on the processor; a row is
// NULL where an operand is. Binary: min(len a, len b) rows on the processor;
// the GPU is used only for equal lengths.
Column unary_column(const F64Values& v, GpuUnary op);
Column binary_column(const F64Values& a, const F64Values& b, GpuBinary op);

// The processor paths alone.
Column unary_values_cpu(std::span<const double> v, GpuUnary op);
Column binary_values_cpu(std::span<const double> a, std::span<const double> b, GpuBinary op);

// The frame's rows ordered ascending by `keys` (one per row; NaN last, equal
// keys keep their order), then the rows `valid` flags NULL (one byte per row,
// 0 = NULL; empty: none) in their order, in one new block; NULL flags are
// carried.
Result<Frame> sort_frame_by_keys(const Frame& frame, std::span<const double> keys,
                                 std::span<const uint8_t> valid = {});

// What the GPU library did when asked to sort a column's keys (its result is
// not used: the sort runs on the processor whatever it did).
struct GpuSortProbe {
  enum class Outcome : uint8_t { Unavailable, Sorted, Failed };
  Outcome outcome = Outcome::Unavailable;
  std::size_t elements = 0;    // Sorted: the keys it was given
  std::optional<Error> error;  // Failed: why
};
// Hands the library the keys of the rows holding a value (it knows nothing of
// NULLs); Unavailable when no library is loaded.
GpuSortProbe probe_gpu_sort(const F64Values& keys);

}  // namespace sorvan
