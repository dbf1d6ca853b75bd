// GPU-or-processor element-wise operations and the GPU sort probe.
//
// The GPU layer sits below compute: it reads frames only through the frame
// layer (engine/frame/) and includes nothing of engine/compute/. The frame
// sort of the GPU sort export is compute's (sort_frame_by_keys in
// engine/compute/sort.h).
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
