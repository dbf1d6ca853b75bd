// The optional GPU kernel library: discovery and loading, the published
// handle, and the kernel-call routines. Nothing links against the library;
// every kernel is looked up by name per call and every caller has a processor
// path for when it is absent or a kernel fails.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/result.h"
#include "engine/frame/frame.h"

namespace sorvan {

// File name of the library on this platform.
inline constexpr const char* kGpuLibraryName = "libsorvan_gpu.so";

// Where the library may live, in search order: beside the engine's own shared
// library (as dladdr reports it), then beside the running executable. The
// working directory is never searched: whoever controls it could run code in
// the host. Directories that are not absolute are skipped; duplicates are
// dropped.
std::vector<std::string> gpu_library_candidates();

// The engine start-up: forces the memory profile and, unless a library is
// already loaded, tries the candidate paths in order and publishes the first
// one that loads. Prints the discovery lines.
void init_engine_with(const std::vector<std::string>& candidates);
void init_engine();

// True once a library is published.
bool gpu_available();

// Drops the published library (tests, and hosts that want the processor path
// back). Kernel calls in flight keep their reference until they return.
void reset_gpu_library();

// Kernel calls. Each holds a shared reference to the library for the call.
// Errors: "GPU Library not loaded", "Symbol {} not found in GPU DLL: {}",
// "GPU unary op returned error code {}", "GPU Kernel execution returned
// failure code.".
Result<Column> gpu_unary_op(std::span<const double> values, const char* kernel);
Result<Column> gpu_binary_op(std::span<const double> left, std::span<const double> right, const char* kernel);
// A reduction kernel ("gpu_reduce_sum_f64", ...): the value, or an error text.
Result<double> gpu_reduce_op(std::span<const double> values, const char* kernel);
// Runs "gpu_sort_f64" on the values (result discarded by callers that only
// report on it). n = 0 succeeds without a call.
Status gpu_sort_probe(std::span<const double> values);

}  // namespace sorvan
