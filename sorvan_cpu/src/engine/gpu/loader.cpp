/*
 * Locates, loads and publishes the optional GPU shared library, then calls its kernels by name.
 * init_engine builds candidate paths beside the engine's own object and beside the executable.
 * init_engine_with stats and dlopens each path until one loads. It then takes both cell write
 * locks, stores the handle and sets the availability flag. Each kernel call copies the shared_ptr
 * under a shared lock, so reset_gpu_library can drop the published handle while calls in flight
 * keep the library mapped until their copy is released. Writers lock the profile mutex, then the
 * library cell, then the availability cell.
 */
#include "engine/gpu/loader.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "engine/runtime/profile.h"
#include "engine/base/report.h"

namespace sorvan {
namespace {

// Owns one dlopen handle and closes it on destruction, so the library stays mapped while any
// shared_ptr copy of it lives.
struct GpuHandle {
  void* dl = nullptr;
  ~GpuHandle() {
    if (dl) ::dlclose(dl);
  }
};

// The published library; an empty pointer means none is loaded.
struct GpuLibraryCell {
  std::shared_mutex lock;
  std::shared_ptr<GpuHandle> handle;
};

// Read separately from the handle, so a true flag does not guarantee that the handle is still set
// when a kernel call runs.
struct GpuAvailableCell {
  std::shared_mutex lock;
  bool value = false;
};

GpuLibraryCell& gpu_library() {
  static GpuLibraryCell* cell = new GpuLibraryCell();  // lives until process end
  return *cell;
}

GpuAvailableCell& gpu_available_cell() {
  // Allocated the same way as the library cell and likewise never deleted.
  static GpuAvailableCell* cell = new GpuAvailableCell();
  return *cell;
}

// A reference to the loaded library for one kernel call.
std::shared_ptr<GpuHandle> current_library() {
  auto& cell = gpu_library();
  std::shared_lock lk(cell.lock);
  // Copied under the shared lock; the caller's copy keeps the library open even if a reset clears
  // the cell afterwards.
  return cell.handle;
}

// "/a/b/x.so" gives "/a/b", "/x.so" gives "/", and a name with no slash gives "".
std::string parent_dir(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string join_path(const std::string& dir, const char* file) {
  // Avoids a doubled separator: "/" joined with a name gives "/name", not "//name".
  if (dir.empty() || dir.back() == '/') return dir + file;
  return dir + "/" + file;
}

// Empty function whose address dladdr maps back to the object that contains this code.
void anchor() {}

// The kernel `name` of the library as a function of type Fn; the error reads
// "Symbol {name} not found in GPU DLL: {the loader's text}".
template <class Fn>
Result<Fn> gpu_kernel_symbol(void* dl, const char* name) {
  ::dlerror();
  // dlerror was cleared just before, so a message read after a null result belongs to this lookup.
  void* sym = ::dlsym(dl, name);
  if (!sym) {
    const char* e = ::dlerror();
    return make_error(fmt::format("Symbol {} not found in GPU DLL: {}", name, e ? e : "symbol not found"));
  }
  return reinterpret_cast<Fn>(sym);
}

using UnaryFn = int64_t (*)(const double*, uint64_t, double*);
using BinaryFn = int32_t (*)(const double*, const double*, uint64_t, double*);
using ReduceFn = int64_t (*)(const double*, uint64_t, double*);
using SortFn = int64_t (*)(const double*, uint64_t, double*, int32_t);

// n doubles take n*8 bytes, all zero; n = 3 gives 24 bytes and len 3.
Column zeroed_f64(uint64_t n) {
  Column out(ColumnType::float64());
  out.data.assign(n * 8, 0);
  out.len = n;
  return out;
}

}  // namespace

// When the engine is linked into the executable, both directories resolve to the same path and
// only one candidate remains.
std::vector<std::string> gpu_library_candidates() {
  std::vector<std::string> dirs;
  Dl_info info{};
  // Only an absolute file name is used, and realpath resolves symlinks so the directory is the
  // real one.
  if (::dladdr(reinterpret_cast<void*>(&anchor), &info) && info.dli_fname && info.dli_fname[0] == '/') {
    char resolved[PATH_MAX];
    if (::realpath(info.dli_fname, resolved)) dirs.push_back(parent_dir(resolved));
  }
  char exe[PATH_MAX];
  // readlink writes no terminator; reserving one byte leaves room for the one written below.
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (n > 0) {
    exe[n] = '\0';
    if (exe[0] == '/') dirs.push_back(parent_dir(exe));
  }
  std::vector<std::string> out;
  for (auto& d : dirs) {
    std::string p = join_path(d, kGpuLibraryName);
    bool seen = false;
    // Linear scan; there are at most two entries.
    for (auto& o : out) seen = seen || o == p;
    if (!seen) out.push_back(std::move(p));
  }
  return out;
}

bool gpu_available() {
  auto& cell = gpu_available_cell();
  std::shared_lock lk(cell.lock);
  return cell.value;
}

// Takes the locks in the same order as init_engine_with, so the two cannot deadlock each other.
void reset_gpu_library() {
  std::lock_guard profile(global_profile_mutex());
  auto& lib = gpu_library();
  std::unique_lock l1(lib.lock);
  auto& av = gpu_available_cell();
  std::unique_lock l2(av.lock);
  lib.handle.reset();
  av.value = false;
}

void init_engine_with(const std::vector<std::string>& candidates) {
  std::lock_guard profile(global_profile_mutex());
  (void)global_profile_locked();  // derives (and prints) the profile on first use
  // Once a library is published, further calls only re-derive the profile.
  if (gpu_available()) return;
  for (const auto& path : candidates) {
    struct stat st;
    // Missing paths are skipped silently; only files that exist produce the "Found" line.
    if (::stat(path.c_str(), &st) != 0) continue;
    report(ReportChannel::Info, "[SorvaN GPU] Found library at: {}", path);
    // RTLD_LAZY defers binding to first use. RTLD_LOCAL keeps the library's symbols out of later
    // symbol resolution; kernels are found through this handle.
    void* dl = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!dl) {
      const char* e = ::dlerror();
      report(ReportChannel::Error, "[SorvaN GPU] Failed to load library: {}", e ? e : "unknown error");
      continue;
    }
    auto handle = std::make_shared<GpuHandle>();
    handle->dl = dl;
    auto& lib = gpu_library();
    std::unique_lock l1(lib.lock);
    auto& av = gpu_available_cell();
    // A reader that saw the flag true may still find the handle gone after a reset, so each kernel
    // call checks its pointer.
    std::unique_lock l2(av.lock);
    lib.handle = std::move(handle);
    av.value = true;
    report(ReportChannel::Info, "[SorvaN GPU] Library loaded successfully.");
    return;
  }
  // Reached when no candidate exists or every dlopen failed.
  report(ReportChannel::Info, "[SorvaN GPU] Library not found. Falling back to CPU-only mode.");
}

void init_engine() { init_engine_with(gpu_library_candidates()); }

// The kernel fills n doubles in the zeroed output; only a return of 1 counts as success.
Result<Column> gpu_unary_op(std::span<const double> values, const char* kernel) {
  auto lib = current_library();
  if (!lib) return make_error("GPU Library not loaded");
  const uint64_t n = values.size();
  Column out = zeroed_f64(n);
  SV_ASSIGN(auto fn, gpu_kernel_symbol<UnaryFn>(lib->dl, kernel));
  int64_t rc = fn(values.data(), n, out.values<double>());
  if (rc != 1) return make_error(fmt::format("GPU unary op returned error code {}", rc));
  return out;
}

Result<Column> gpu_binary_op(std::span<const double> left, std::span<const double> right, const char* kernel) {
  auto lib = current_library();
  if (!lib) return make_error("GPU Library not loaded");
  // The kernel reads left.size() elements from both inputs, so a shorter right side is refused
  // before the call.
  if (right.size() < left.size()) return make_error("GPU Kernel execution returned failure code.");
  const uint64_t n = left.size();
  Column out = zeroed_f64(n);
  SV_ASSIGN(auto fn, gpu_kernel_symbol<BinaryFn>(lib->dl, kernel));
  int32_t rc = fn(left.data(), right.data(), n, out.values<double>());
  if (rc != 1) return make_error("GPU Kernel execution returned failure code.");
  return out;
}

// result starts at 0.0 and is returned only when the kernel reports 1; an empty span still reaches
// the kernel.
Result<double> gpu_reduce_op(std::span<const double> values, const char* kernel) {
  auto lib = current_library();
  if (!lib) return make_error("GPU Library not loaded");
  SV_ASSIGN(auto fn, gpu_kernel_symbol<ReduceFn>(lib->dl, kernel));
  double result = 0.0;
  int64_t rc = fn(values.data(), values.size(), &result);
  if (rc != 1) return make_error(fmt::format("GPU reduction returned error code {}", rc));
  return result;
}

// The sorted output goes into a local buffer that is dropped on return; only the return code is
// reported.
Status gpu_sort_probe(std::span<const double> values) {
  auto lib = current_library();
  if (!lib) return make_error("GPU Library not loaded");
  if (values.empty()) return ok_status();
  SV_ASSIGN(auto fn, gpu_kernel_symbol<SortFn>(lib->dl, "gpu_sort_f64"));
  Buffer<double> out(values.size(), 0.0);
  int64_t rc = fn(values.data(), values.size(), out.data(), 0);
  if (rc != 1) return make_error(fmt::format("GPU sort returned failure code {}", rc));
  return ok_status();
}

}  // namespace sorvan
