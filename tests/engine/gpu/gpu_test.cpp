// The GPU library loader, the kernel-call routines and their processor
// fallbacks, proved with the CPU stub library built next to the tests.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "engine/compute/arith.h"
#include "engine/compute/groupby.h"
#include "engine/gpu/loader.h"
#include "engine/gpu/ops.h"
#include "../capi/gpu_fixture.h"
#include "capi/helper.h"
#include "sorvan.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::test;
namespace fs = std::filesystem;

namespace {

TEST_F(GpuTest, WithoutLibraryEverythingRunsOnTheProcessor) {
  std::string out = load({"/nonexistent/dir/libsorvan_gpu.so"});
  EXPECT_NE(out.find("[SorvaN GPU] Library not found. Falling back to CPU-only mode.\n"), std::string::npos);
  EXPECT_EQ(out.find("Found library"), std::string::npos);
  EXPECT_FALSE(gpu_available());

  Frame f = gpu_f64_frame("v", {-1.5, 2.0});
  EXPECT_EQ(gpu_take_values(sorvan_gpu_abs(&f, "v"), "gpu_abs"), (std::vector<double>{1.5, 2.0}));
  EXPECT_EQ(gpu_unary_op(std::vector<double>{1.0}, "gpu_abs_f64").error(), "GPU Library not loaded");
}

TEST_F(GpuTest, LoadedStubRunsKernelsAndSecondInitIsSilent) {
  TempDir dir;
  const std::string bad = dir.file("libsorvan_gpu.so");
  write_file(bad, "not a shared object");
  testing::internal::CaptureStderr();
  std::string out = load({bad, SORVAN_GPU_STUB});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("[SorvaN GPU] Found library at: " + bad + "\n"), std::string::npos);
  EXPECT_NE(err.find("[SorvaN GPU] Failed to load library: "), std::string::npos);
  EXPECT_NE(out.find(std::string("[SorvaN GPU] Found library at: ") + SORVAN_GPU_STUB + "\n"), std::string::npos);
  EXPECT_NE(out.find("[SorvaN GPU] Library loaded successfully.\n"), std::string::npos);
  ASSERT_TRUE(gpu_available());
  EXPECT_EQ(load({SORVAN_GPU_STUB}), "");

  stub_fn<ResetFn>(SORVAN_GPU_STUB, "gpu_stub_reset")();
  Frame f = gpu_f64_frame("v", {-4.0, 9.0});
  EXPECT_EQ(gpu_take_values(sorvan_gpu_abs(&f, "v"), "gpu_abs"), (std::vector<double>{4.0, 9.0}));
  EXPECT_EQ(gpu_take_values(sorvan_gpu_sqrt(&f, "v"), "gpu_sqrt")[1], 3.0);
  EXPECT_EQ(calls("gpu_abs_f64"), 1);
  EXPECT_EQ(calls("gpu_sqrt_f64"), 1);

  // A failing kernel: the gpu exports fall back silently.
  stub_fn<FailFn>(SORVAN_GPU_STUB, "gpu_stub_fail")(1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(gpu_take_values(sorvan_gpu_abs(&f, "v"), "gpu_abs"), (std::vector<double>{4.0, 9.0}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(calls("gpu_abs_f64"), 2);
  EXPECT_EQ(gpu_unary_op(std::vector<double>{1.0}, "gpu_abs_f64").error(), "GPU unary op returned error code 0");
}

TEST_F(GpuTest, SeriesOperationsUseTheGpuFromTheirThreshold) {
  load_full_stub();
  Column l = make_f64_column(std::vector<double>{1, 2, 3});
  Column r = make_f64_column(std::vector<double>{4, 5, 6});
  auto below = series_compute(l, r, SeriesOp::Mul, 4);
  ASSERT_TRUE(below.ok());
  EXPECT_EQ(calls("gpu_mul_f64"), 0);
  auto at = series_compute(l, r, SeriesOp::Mul, 3);
  ASSERT_TRUE(at.ok());
  EXPECT_EQ(f64_values(*at), (std::vector<double>{4, 10, 18}));
  EXPECT_EQ(calls("gpu_mul_f64"), 1);
  // Modulo has no kernel.
  ASSERT_TRUE(series_compute(l, r, SeriesOp::Mod, 1).ok());

  // A failing kernel fails the series operation (no retry on the processor).
  stub_fn<FailFn>(SORVAN_GPU_STUB, "gpu_stub_fail")(1);
  auto failed = series_compute(l, r, SeriesOp::Mul, 3);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "GPU Kernel execution returned failure code.");
  // The full-size export stays on the processor below 50,000,000 rows.
  Frame a = gpu_f64_frame("a", {1, 2, 3});
  Frame b = gpu_f64_frame("b", {4, 5, 6});
  EXPECT_EQ(gpu_take_values(sorvan_series_mul(&a, "a", &b, "b"), "result_mul"), (std::vector<double>{4, 10, 18}));
}

TEST_F(GpuTest, StubWithoutOneSymbolFallsBackForThatOperationOnly) {
  load({SORVAN_GPU_STUB_NOSQRT});
  ASSERT_TRUE(gpu_available());
  auto r = gpu_unary_op(std::vector<double>{4.0}, "gpu_sqrt_f64");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Symbol gpu_sqrt_f64 not found in GPU DLL: ", 0), 0u) << r.error();
  EXPECT_NE(r.error().find("gpu_sqrt_f64"), r.error().rfind("gpu_sqrt_f64"));  // loader text names it too

  Frame f = gpu_f64_frame("v", {4.0, 16.0});
  testing::internal::CaptureStderr();
  EXPECT_EQ(gpu_take_values(sorvan_gpu_sqrt(&f, "v"), "gpu_sqrt"), (std::vector<double>{2.0, 4.0}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(gpu_unary_op(std::vector<double>{-1.0}, "gpu_abs_f64").ok());
}

TEST_F(GpuTest, GroupReductionsUseTheGpuFrom8192Rows) {
  load_full_stub();
  // Group 1 has 8192 rows, group 2 has 8191.
  std::vector<int64_t> keys;
  std::vector<double> vals;
  for (int i = 0; i < 8192 + 8191; ++i) {
    keys.push_back(i % 2 == 0 || i >= 2 * 8191 ? 1 : 2);
    vals.push_back(i % 7);
  }
  Frame f;
  std::vector<Column> cols;
  cols.push_back(make_i64_column(keys));
  cols.push_back(make_f64_column(vals));
  ASSERT_TRUE(add_block(f, make_block({"k", "v"}, std::move(cols))).ok());
  auto cpu = [&](int64_t k, bool mean) {
    double s = 0;
    int n = 0;
    for (std::size_t i = 0; i < keys.size(); ++i)
      if (keys[i] == k) { s += vals[i]; ++n; }
    return mean ? s / n : s;
  };
  auto out = group_by_aggregate(f, {"k"}, {{"v", AggKind::Sum}});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(calls("gpu_reduce_sum_f64"), 1);
  EXPECT_EQ(f64_values(out->blocks[0].columns[1]), (std::vector<double>{cpu(1, false), cpu(2, false)}));

  auto mean = group_by_aggregate(f, {"k"}, {{"v", AggKind::Mean}, {"v", AggKind::Max}, {"v", AggKind::Std}});
  ASSERT_TRUE(mean.ok());
  EXPECT_EQ(calls("gpu_reduce_sum_f64"), 1);
  EXPECT_EQ(calls("gpu_reduce_max_f64"), 1);
  EXPECT_EQ(mean->blocks[0].columns[1].values<double>()[0], cpu(1, true));

  // A failing reduction falls back silently.
  stub_fn<FailFn>(SORVAN_GPU_STUB, "gpu_stub_fail")(1);
  auto again = group_by_aggregate(f, {"k"}, {{"v", AggKind::Sum}});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->blocks[0].columns[1].values<double>()[0], cpu(1, false));
}

// The engine's shared library looks for the GPU library beside itself (found
// with dladdr), never in the working directory. The engine is linked into
// this test program statically, so a copy of libsorvan.so is loaded from a
// scratch directory with the stub placed beside it, while the working
// directory holds the stub lacking gpu_sqrt_f64.
TEST(GpuLoaderPaths, FindsTheLibraryBesideTheEngineNotInTheWorkingDirectory) {
  TempDir dir;
  fs::create_directories(dir.path() / "lib");
  fs::create_directories(dir.path() / "cwd");
  const fs::path lib = dir.path() / "lib" / "libsorvan.so";
  const fs::path beside = dir.path() / "lib" / "libsorvan_gpu.so";
  const fs::path in_cwd = dir.path() / "cwd" / "libsorvan_gpu.so";
  fs::copy_file(SORVAN_SHARED_LIB, lib);
  fs::copy_file(SORVAN_GPU_STUB, beside);
  fs::copy_file(SORVAN_GPU_STUB_NOSQRT, in_cwd);

  const fs::path old_cwd = fs::current_path();
  fs::current_path(dir.path() / "cwd");
  void* engine = ::dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(engine, nullptr) << ::dlerror();
  auto init = reinterpret_cast<void (*)()>(::dlsym(engine, "sorvan_init_engine"));
  ASSERT_NE(init, nullptr);
  testing::internal::CaptureStdout();
  init();
  std::string first = testing::internal::GetCapturedStdout();
  testing::internal::CaptureStdout();
  init();
  std::string second = testing::internal::GetCapturedStdout();
  fs::current_path(old_cwd);

  const std::string real_beside = fs::canonical(beside).string();
  EXPECT_NE(first.find("[SorvaN GPU] Found library at: " + real_beside + "\n"), std::string::npos) << first;
  EXPECT_NE(first.find("[SorvaN GPU] Library loaded successfully.\n"), std::string::npos) << first;
  EXPECT_EQ(first.find(in_cwd.string()), std::string::npos) << first;
  EXPECT_EQ(second, "");
  void* h = ::dlopen(beside.c_str(), RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(h, nullptr);
  if (h) ::dlclose(h);
  EXPECT_EQ(::dlopen(in_cwd.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
  // The engine copy stays loaded: its thread pool may still run.
}

TEST(GpuLoaderPaths, CandidatesAreAbsoluteAndNeverTheWorkingDirectory) {
  auto c = gpu_library_candidates();
  ASSERT_FALSE(c.empty());
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  ASSERT_GT(n, 0);
  exe[n] = 0;
  EXPECT_EQ(c.back(), (fs::path(exe).parent_path() / "libsorvan_gpu.so").string());
  for (auto& p : c) {
    EXPECT_EQ(p.front(), '/');
    EXPECT_EQ(fs::path(p).filename(), "libsorvan_gpu.so");
  }
}

}  // namespace
