// Exported engine start-up (GPU library discovery) and GPU operations with
// their processor fallbacks.
#include "sorvan.h"

#include <string>

#include "capi/api_args.h"
#include "engine/compute/arith.h"
#include "engine/compute/sort.h"
#include "engine/gpu/loader.h"
#include "engine/gpu/ops.h"
#include "capi/helper.h"

using namespace sorvan;

namespace {

Frame* gpu_result_frame(Column column, const std::string& name) {
  return single_column_result(std::move(column), name);
}

// opname is built first and gives both the failure label, for example sorvan_gpu_abs, and the
// result column name, for example gpu_abs. The column is read as doubles, and unary_column makes
// the result.
Frame* unary(const Frame* frame, const char* column, GpuUnary op) {
  if (!frame) return fail<Stage::NullArgument>();
  const std::string opname = gpu_unary_name(op);
  auto name = c_str_to_string(column);
  if (!name) return fail<Stage::NullArgument>(name.error_value());
  auto v = read_f64_values(*frame, *name);
  if (!v) return fail<Stage::GpuColumn>(v.error_value(), "sorvan_gpu_" + opname);
  return gpu_result_frame(unary_column(*v, op), "gpu_" + opname);
}

Frame* binary(const Frame* frame, const char* a, const char* b, GpuBinary op) {
  if (!frame) return fail<Stage::NullArgument>();
  const std::string opname = gpu_binary_name(op);
  // Both names are converted before either column is read.
  auto an = c_str_to_string(a);
  if (!an) return fail<Stage::NullArgument>(an.error_value());
  auto bn = c_str_to_string(b);
  if (!bn) return fail<Stage::NullArgument>(bn.error_value());
  // read_f64_pair reads both columns as doubles. A failure is labelled with the operation, for
  // example sorvan_gpu_div, and the result column is named for example gpu_div.
  auto args = read_f64_pair(*frame, *an, *bn);
  if (!args) return fail<Stage::GpuColumn>(args.error_value(), "sorvan_gpu_" + opname);
  const auto& [a_values, b_values] = *args;
  return gpu_result_frame(binary_column(a_values, b_values, op), "gpu_" + opname);
}

}  // namespace

SORVAN_EXPORT void sorvan_init_engine(void) noexcept { init_engine(); }

SORVAN_EXPORT sorvan_frame* sorvan_gpu_abs(const sorvan_frame* f, const char* c) noexcept { return unary(f, c, GpuUnary::Abs); }
SORVAN_EXPORT sorvan_frame* sorvan_gpu_exp(const sorvan_frame* f, const char* c) noexcept { return unary(f, c, GpuUnary::Exp); }
SORVAN_EXPORT sorvan_frame* sorvan_gpu_log(const sorvan_frame* f, const char* c) noexcept { return unary(f, c, GpuUnary::Log); }
SORVAN_EXPORT sorvan_frame* sorvan_gpu_sqrt(const sorvan_frame* f, const char* c) noexcept { return unary(f, c, GpuUnary::Sqrt); }

SORVAN_EXPORT sorvan_frame* sorvan_gpu_add(const sorvan_frame* f, const char* a, const char* b) noexcept {
  return binary(f, a, b, GpuBinary::Add);
}
SORVAN_EXPORT sorvan_frame* sorvan_gpu_sub(const sorvan_frame* f, const char* a, const char* b) noexcept {
  return binary(f, a, b, GpuBinary::Sub);
}
SORVAN_EXPORT sorvan_frame* sorvan_gpu_mul(const sorvan_frame* f, const char* a, const char* b) noexcept {
  return binary(f, a, b, GpuBinary::Mul);
}
SORVAN_EXPORT sorvan_frame* sorvan_gpu_div(const sorvan_frame* f, const char* a, const char* b) noexcept {
  return binary(f, a, b, GpuBinary::Div);
}

SORVAN_EXPORT sorvan_frame* sorvan_gpu_sort(const sorvan_frame* frame, const char* column) noexcept {
  if (!frame || !column) return fail<Stage::NullArgument>();
  auto name = c_str_to_string(column);
  if (!name) return fail<Stage::NullArgument>(name.error_value());
  // The column is read as doubles, and these values serve both as the GPU probe's input and as the
  // sort keys.
  auto v = read_f64_values(*frame, *name);
  if (!v) return fail<Stage::GpuSort>(v.error_value());
  // The sort goes on on the processor whatever the GPU library does: its
  // absence and its success are progress lines, its failure a note.
  const GpuSortProbe probe = probe_gpu_sort(*v);
  // Unavailable and Sorted are both written to the Error report channel as progress lines. Failed
  // records the probe's error under GpuSortFallback. None of the three stops the call.
  switch (probe.outcome) {
    case GpuSortProbe::Outcome::Unavailable:
      report_progress(ReportChannel::Error, "[SorvaN GPU Sort] GPU not available, using CPU sort.");
      break;
    case GpuSortProbe::Outcome::Sorted:
      report_progress(ReportChannel::Error, "[SorvaN GPU Sort] GPU Bitonic sort succeeded ({} elements).",
                      probe.elements);
      break;
    case GpuSortProbe::Outcome::Failed: note_failure<Stage::GpuSortFallback>(*probe.error); break;
  }
  // The frame is always reordered by sort_frame_by_keys, using the double values and their
  // validity. The GPU outcome only shapes the report.
  auto sorted = sort_frame_by_keys(*frame, v->span(), v->validity.span());
  if (!sorted) return fail<Stage::GpuSort>(sorted.error_value());
  return into_handle(std::move(sorted).value());
}
