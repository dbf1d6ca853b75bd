/*
 * Element-wise double operations that try a GPU kernel named "gpu_<op>_f64" when a library is
 * published and fall back to parallel processor loops whenever the GPU call fails. The public
 * column functions then re-attach NULL masks from the operands. probe_gpu_sort passes the non-NULL
 * keys to the library's sort and records only whether it succeeded and how many keys it received.
 */
#include "engine/gpu/ops.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "engine/base/parallel.h"
#include "engine/gpu/loader.h"

namespace sorvan {

namespace {
// Parallel chunk size: 1 << 15 = 32768 elements per task.
constexpr std::size_t kGpuGrain = 1 << 15;

// Both a and b must hold at least n elements.
template <class F>
void elementwise(const double* a, const double* b, double* out, std::size_t n, F f) {
  parallel_for(n, kGpuGrain, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) out[i] = f(a[i], b[i]);
  });
}

// The caller's loop overwrites every one of the n doubles.
Column f64_column(std::size_t n) {
  Column out(ColumnType::float64());
  out.data.resize(n * 8);
  out.len = n;
  return out;
}
}  // namespace

const char* gpu_unary_name(GpuUnary op) {
  switch (op) {
    case GpuUnary::Abs: return "abs";
    case GpuUnary::Exp: return "exp";
    case GpuUnary::Log: return "log";
    case GpuUnary::Sqrt: return "sqrt";
  }
  // Reached only for a value outside the four enumerators.
  return "";
}

const char* gpu_binary_name(GpuBinary op) {
  switch (op) {
    case GpuBinary::Add: return "add";
    case GpuBinary::Sub: return "sub";
    case GpuBinary::Mul: return "mul";
    case GpuBinary::Div: return "div";
  }
  return "";
}

Column unary_values_cpu(std::span<const double> v, GpuUnary op) {
  Column out = f64_column(v.size());
  double* o = out.values<double>();
  const double* x = v.data();
  // The switch sits inside each chunk, so op is tested once per chunk rather than once per
  // element.
  parallel_for(v.size(), kGpuGrain, [&](std::size_t b, std::size_t e) {
    switch (op) {
      case GpuUnary::Abs: for (std::size_t i = b; i < e; ++i) o[i] = std::fabs(x[i]); break;
      case GpuUnary::Exp: for (std::size_t i = b; i < e; ++i) o[i] = std::exp(x[i]); break;
      case GpuUnary::Log: for (std::size_t i = b; i < e; ++i) o[i] = std::log(x[i]); break;
      case GpuUnary::Sqrt: for (std::size_t i = b; i < e; ++i) o[i] = std::sqrt(x[i]); break;
    }
  });
  return out;
}

Column binary_values_cpu(std::span<const double> a, std::span<const double> b, GpuBinary op) {
  // Processor rule for unequal lengths: 5 and 3 elements give 3 rows.
  const std::size_t n = std::min(a.size(), b.size());
  Column out = f64_column(n);
  double* o = out.values<double>();
  const double* x = a.data();
  const double* y = b.data();
  switch (op) {
    case GpuBinary::Add: elementwise(x, y, o, n, [](double p, double q) { return p + q; }); break;
    case GpuBinary::Sub: elementwise(x, y, o, n, [](double p, double q) { return p - q; }); break;
    case GpuBinary::Mul: elementwise(x, y, o, n, [](double p, double q) { return p * q; }); break;
    case GpuBinary::Div: elementwise(x, y, o, n, [](double p, double q) { return p / q; }); break;
  }
  return out;
}

namespace {

Column unary_values(std::span<const double> v, GpuUnary op) {
  if (gpu_available()) {
    // Sqrt gives "gpu_sqrt_f64".
    std::string kernel = std::string("gpu_") + gpu_unary_name(op) + "_f64";
    auto r = gpu_unary_op(v, kernel.c_str());
    // Any GPU error, including a missing symbol or a bad return code, is discarded here and the
    // processor path runs.
    if (r.ok()) return std::move(r).value();
  }
  return unary_values_cpu(v, op);
}

Column binary_values(std::span<const double> a, std::span<const double> b, GpuBinary op) {
  // Unequal lengths skip the GPU, so the row count always follows the processor's minimum rule.
  if (gpu_available() && a.size() == b.size()) {
    std::string kernel = std::string("gpu_") + gpu_binary_name(op) + "_f64";
    auto r = gpu_binary_op(a, b, kernel.c_str());
    if (r.ok()) return std::move(r).value();
  }
  return binary_values_cpu(a, b, op);
}

// The keys of the rows holding a value, in row order: what the GPU library
// is given to sort (it knows nothing of NULLs).
Buffer<double> sort_keys_without_nulls(std::span<const double> keys, std::span<const uint8_t> valid) {
  Buffer<double> out;
  out.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (i < valid.size() && valid[i]) out.push_back(keys[i]);
  return out;
}

}  // namespace

Column unary_column(const F64Values& v, GpuUnary op) {
  Column out = unary_values(v.span(), op);
  // An operand without NULLs passes an empty buffer rather than a copy of its mask.
  carry_validity(out, v.has_nulls() ? ByteBuffer(v.validity) : ByteBuffer());
  return out;
}

Column binary_column(const F64Values& a, const F64Values& b, GpuBinary op) {
  Column out = binary_values(a.span(), b.span(), op);
  // Each operand's mask is passed only if it has NULLs; a row is NULL where either operand is.
  carry_validity(out, both_valid(a.has_nulls() ? &a.validity : nullptr, b.has_nulls() ? &b.validity : nullptr, out.len));
  return out;
}

GpuSortProbe probe_gpu_sort(const F64Values& keys) {
  GpuSortProbe probe;
  // Left as Unavailable with elements 0.
  if (!gpu_available()) return probe;
  Buffer<double> values;
  if (keys.has_nulls()) values = sort_keys_without_nulls(keys.span(), keys.validity.span());
  // values must outlive the call, because sorted_on_gpu may point into it.
  const std::span<const double> sorted_on_gpu = keys.has_nulls() ? values.span() : keys.span();
  auto st = gpu_sort_probe(sorted_on_gpu);
  if (st.ok()) {
    probe.outcome = GpuSortProbe::Outcome::Sorted;
    probe.elements = sorted_on_gpu.size();
  } else {
    probe.outcome = GpuSortProbe::Outcome::Failed;
    probe.error = st.error_value();
  }
  return probe;
}

}  // namespace sorvan
