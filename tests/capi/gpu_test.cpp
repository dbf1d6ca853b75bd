// The GPU family's exports: engine start-up (the library's discovery) and
// the GPU operations with their processor fallbacks, without a library and
// with the CPU stub library built next to the tests: results, return codes
// and lines.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "../engine/gpu/gpu_fixture.h"
#include "engine/gpu/loader.h"
#include "engine/gpu/ops.h"
#include "sorvan.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::test;
namespace fs = std::filesystem;

namespace {

// With only a missing path to try, the loader prints the fallback line and never a found line, and
// gpu_available stays false. The abs export still returns values computed on the processor, while
// the direct gpu_unary_op call reports that no library is loaded.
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
  // Candidates are tried in order. The first is a file that is found but is not a shared object,
  // so its load error goes to stderr while the found lines go to the other stream. The stub is
  // tried next and loads.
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
  // Once a library is loaded, a further load attempt prints nothing.
  EXPECT_EQ(load({SORVAN_GPU_STUB}), "");

  // Resetting the stub's counters makes calls() count only the kernel calls made from here on.
  stub_fn<ResetFn>(SORVAN_GPU_STUB, "gpu_stub_reset")();
  Frame f = gpu_f64_frame("v", {-4.0, 9.0});
  EXPECT_EQ(gpu_take_values(sorvan_gpu_abs(&f, "v"), "gpu_abs"), (std::vector<double>{4.0, 9.0}));
  // The stub's sqrt of 9.0 gives 3.0, and each export reached its kernel exactly once.
  EXPECT_EQ(gpu_take_values(sorvan_gpu_sqrt(&f, "v"), "gpu_sqrt")[1], 3.0);
  EXPECT_EQ(calls("gpu_abs_f64"), 1);
  EXPECT_EQ(calls("gpu_sqrt_f64"), 1);

  // A failing kernel: the gpu exports fall back silently.
  stub_fn<FailFn>(SORVAN_GPU_STUB, "gpu_stub_fail")(1);
  // In failure mode the stub kernel is still called, so the count rises to 2, but the export
  // quietly returns the processor result. The direct call shows the stub's return code 0 as the
  // error.
  testing::internal::CaptureStderr();
  EXPECT_EQ(gpu_take_values(sorvan_gpu_abs(&f, "v"), "gpu_abs"), (std::vector<double>{4.0, 9.0}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(calls("gpu_abs_f64"), 2);
  EXPECT_EQ(gpu_unary_op(std::vector<double>{1.0}, "gpu_abs_f64").error(), "GPU unary op returned error code 0");
}

TEST_F(GpuTest, StubWithoutOneSymbolFallsBackForThatOperationOnly) {
  // This stub has no gpu_sqrt_f64, yet the library as a whole still loads and counts as available.
  load({SORVAN_GPU_STUB_NOSQRT});
  ASSERT_TRUE(gpu_available());
  auto r = gpu_unary_op(std::vector<double>{4.0}, "gpu_sqrt_f64");
  ASSERT_FALSE(r.ok());
  // The error text starts with the symbol name; the loader's own text follows after the colon.
  EXPECT_EQ(r.error().rfind("Symbol gpu_sqrt_f64 not found in GPU DLL: ", 0), 0u) << r.error();
  EXPECT_NE(r.error().find("gpu_sqrt_f64"), r.error().rfind("gpu_sqrt_f64"));  // loader text names it too

  Frame f = gpu_f64_frame("v", {4.0, 16.0});
  testing::internal::CaptureStderr();
  // The sqrt export falls back to the processor for the missing symbol without printing a line: 4
  // and 16 give 2 and 4.
  EXPECT_EQ(gpu_take_values(sorvan_gpu_sqrt(&f, "v"), "gpu_sqrt"), (std::vector<double>{2.0, 4.0}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // Other symbols of the same library keep working.
  ASSERT_TRUE(gpu_unary_op(std::vector<double>{-1.0}, "gpu_abs_f64").ok());
}

TEST_F(GpuTest, ProcessorRulesOfTheOperations) {
  // Expected results: log(1)=0, log(0)=-inf, log(-1)=NaN, sqrt(-1)=NaN and exp(0)=1.
  Frame f = gpu_f64_frame("v", {1.0, 0.0, -1.0});
  auto log = gpu_take_values(sorvan_gpu_log(&f, "v"), "gpu_log");
  EXPECT_EQ(log[0], 0.0);
  EXPECT_EQ(log[1], -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(log[2]));
  auto sq = gpu_take_values(sorvan_gpu_sqrt(&f, "v"), "gpu_sqrt");
  EXPECT_TRUE(std::isnan(sq[2]));
  EXPECT_EQ(gpu_take_values(sorvan_gpu_exp(&f, "v"), "gpu_exp")[1], 1.0);

  std::vector<Column> cols;
  cols.push_back(make_f64_column(std::vector<double>{1.0, 0.0, 6.0}));
  cols.push_back(make_f64_column(std::vector<double>{0.0, 0.0, 3.0}));
  Frame two;
  ASSERT_TRUE(add_block(two, make_block({"a", "b"}, std::move(cols))).ok());
  // Row by row: 1/0 gives +inf, 0/0 gives NaN and 6/3 gives 2.
  auto div = gpu_take_values(sorvan_gpu_div(&two, "a", "b"), "gpu_div");
  EXPECT_EQ(div[0], std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(div[1]));
  EXPECT_EQ(div[2], 2.0);
  EXPECT_EQ(gpu_take_values(sorvan_gpu_sub(&two, "a", "b"), "gpu_sub"), (std::vector<double>{1, 0, 3}));
  EXPECT_EQ(gpu_take_values(sorvan_gpu_mul(&two, "a", "b"), "gpu_mul"), (std::vector<double>{0, 0, 18}));
  EXPECT_EQ(gpu_take_values(sorvan_gpu_add(&two, "a", "b"), "gpu_add"), (std::vector<double>{1, 0, 9}));

  testing::internal::CaptureStderr();
  // An unknown column gives one line naming the export. A null column name gives null without a
  // line, so only the sqrt line is captured.
  EXPECT_EQ(sorvan_gpu_sqrt(&f, "nope"), nullptr);
  EXPECT_EQ(sorvan_gpu_add(&two, "a", nullptr), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[SorvaN GPU] sorvan_gpu_sqrt error: Column 'nope' not found\n");
}

// The GPU path is handed a Decimal's values, as the processor path reads them.
TEST_F(GpuTest, DecimalOperandsReachTheLibraryAsValues) {
  // The price column is scaled by 2 places, so 1999 reads as 19.99 and -50 as -0.5. Multiplying by
  // units gives 3*19.99=59.97, compared within a tolerance, and 2*(-0.5)=-1; abs gives 19.99 and
  // 0.5.
  std::vector<Column> cols;
  cols.push_back(make_i64_column(std::vector<int64_t>{3, 2}));
  cols.push_back(make_i64_column(std::vector<int64_t>{1999, -50}));
  cols[1].dtype = ColumnType::decimal(2);
  Frame f;
  ASSERT_TRUE(add_block(f, make_block({"units", "price"}, std::move(cols))).ok());
  load_full_stub();
  auto mul = gpu_take_values(sorvan_gpu_mul(&f, "units", "price"), "gpu_mul");
  EXPECT_EQ(calls("gpu_mul_f64"), 1);
  ASSERT_EQ(mul.size(), 2u);
  EXPECT_NEAR(mul[0], 59.97, 1e-12);
  EXPECT_EQ(mul[1], -1.0);
  EXPECT_EQ(gpu_take_values(sorvan_gpu_abs(&f, "price"), "gpu_abs"), (std::vector<double>{19.99, 0.5}));
}

TEST_F(GpuTest, SortReordersWholeFrameAndReportsTheKernel) {
  std::vector<Column> cols;
  cols.push_back(make_f64_column(std::vector<double>{3, 1, 2}));
  cols.push_back(make_text_column({"c", "a", "b"}));
  Frame f;
  ASSERT_TRUE(add_block(f, make_block({"k", "s"}, std::move(cols))).ok());

  // The first line shows that no library is loaded at this point, so the sort runs on the
  // processor. It moves every column with k: s follows k's order, giving a, b, c.
  testing::internal::CaptureStderr();
  auto* h = sorvan_gpu_sort(&f, "k");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[SorvaN GPU Sort] GPU not available, using CPU sort.\n");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(f64_values(*merged_column(*h, "k")), (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(text_values(*merged_column(*h, "s")), (std::vector<std::string>{"a", "b", "c"}));
  sorvan_free_manager(h);

  load_full_stub();
  testing::internal::CaptureStderr();
  h = sorvan_gpu_sort(&f, "k");
  // With the stub loaded, the line reports the kernel's success and its element count of 3, and
  // the stub counts one sort call.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[SorvaN GPU Sort] GPU Bitonic sort succeeded (3 elements).\n");
  EXPECT_EQ(calls("gpu_sort_f64"), 1);
  sorvan_free_manager(h);

  // In failure mode the sort prints one line with the stub's code 0 and goes on with the
  // processor, still giving 1, 2, 3.
  stub_fn<FailFn>(SORVAN_GPU_STUB, "gpu_stub_fail")(1);
  testing::internal::CaptureStderr();
  h = sorvan_gpu_sort(&f, "k");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[SorvaN GPU Sort] GPU sort failed, continuing with CPU: GPU sort returned failure code 0\n");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(f64_values(*merged_column(*h, "k")), (std::vector<double>{1, 2, 3}));
  sorvan_free_manager(h);
}
// The engine's shared library looks for the GPU library beside itself (found
// with dladdr), never in the working directory. The engine is linked into
// this test program statically, so a copy of libsorvan.so is loaded from a
// scratch directory with the stub placed beside it, while the working
// directory holds the stub lacking gpu_sqrt_f64.
TEST(GpuLoaderPaths, FindsTheLibraryBesideTheEngineNotInTheWorkingDirectory) {
  // The scratch directory holds the engine copy and the full stub together in lib, and the stub
  // lacking gpu_sqrt_f64 alone in cwd.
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
  // The working directory is switched before the engine copy is opened and initialised. A lookup
  // in the working directory would therefore find the stub without sqrt.
  fs::current_path(dir.path() / "cwd");
  // RTLD_LOCAL keeps the copy's symbols out of global symbol resolution, away from the engine
  // already linked into this program.
  void* engine = ::dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(engine, nullptr) << ::dlerror();
  auto init = reinterpret_cast<void (*)()>(::dlsym(engine, "sorvan_init_engine"));
  ASSERT_NE(init, nullptr);
  testing::internal::CaptureStdout();
  init();
  std::string first = testing::internal::GetCapturedStdout();
  testing::internal::CaptureStdout();
  // Calling init a second time must print nothing, because the library is already loaded.
  init();
  std::string second = testing::internal::GetCapturedStdout();
  // The working directory is restored before the checks run.
  fs::current_path(old_cwd);

  // The expected path is the resolved form of the stub's path, so it matches the loader's printed
  // path even when the scratch directory is reached through a link.
  const std::string real_beside = fs::canonical(beside).string();
  EXPECT_NE(first.find("[SorvaN GPU] Found library at: " + real_beside + "\n"), std::string::npos) << first;
  EXPECT_NE(first.find("[SorvaN GPU] Library loaded successfully.\n"), std::string::npos) << first;
  EXPECT_EQ(first.find(in_cwd.string()), std::string::npos) << first;
  EXPECT_EQ(second, "");
  // RTLD_NOLOAD only returns a handle for a library that is already loaded. The stub beside the
  // engine is loaded, and its extra reference is closed again; the working-directory stub never
  // is.
  void* h = ::dlopen(beside.c_str(), RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(h, nullptr);
  if (h) ::dlclose(h);
  EXPECT_EQ(::dlopen(in_cwd.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
  // The engine copy stays loaded: its thread pool may still run.
}

}  // namespace
