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
#include "gpu/gpu_fixture.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::test;
namespace fs = std::filesystem;

namespace {

// The fixture loads the stub and zeroes its counters, so calls() counts only this test's kernel
// launches.
TEST_F(GpuTest, GroupReductionsUseTheGpuFrom8192Rows) {
  load_full_stub();
  // Group 1 has 8192 rows, group 2 has 8191.
  std::vector<int64_t> keys;
  std::vector<double> vals;
  // Even indices below 2 * 8191 = 16382 give 8191 rows for key 1, and the odd ones give 8191 rows
  // for key 2. The last index, 16382, adds one more row to key 1, which brings it to 8192 rows,
  // the count where the GPU is used, while key 2 stays one row short.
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
  // Only group 1 reaches the row threshold, so the sum kernel runs exactly once, and the GPU sums
  // must equal the processor loop exactly.
  EXPECT_EQ(calls("gpu_reduce_sum_f64"), 1);
  EXPECT_EQ(f64_values(out->blocks[0].columns[1]), (std::vector<double>{cpu(1, false), cpu(2, false)}));

  auto mean = group_by_aggregate(f, {"k"}, {{"v", AggKind::Mean}, {"v", AggKind::Max}, {"v", AggKind::Std}});
  ASSERT_TRUE(mean.ok());
  EXPECT_EQ(calls("gpu_reduce_sum_f64"), 1);
  EXPECT_EQ(calls("gpu_reduce_max_f64"), 1);
  EXPECT_EQ(mean->blocks[0].columns[1].values<double>()[0], cpu(1, true));

  // A failing reduction falls back silently.
  stub_fn<FailFn>(SORVAN_GPU_STUB, "gpu_stub_fail")(1);
  // From here the stub fails every reduction. The group sum must still match the processor result,
  // and TearDown turns the failure off again.
  auto again = group_by_aggregate(f, {"k"}, {{"v", AggKind::Sum}});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->blocks[0].columns[1].values<double>()[0], cpu(1, false));
}

// No candidate may be relative, so the working directory is never searched. The last candidate is
// the library next to the test executable.
TEST(GpuLoaderPaths, CandidatesAreAbsoluteAndNeverTheWorkingDirectory) {
  auto c = gpu_library_candidates();
  ASSERT_FALSE(c.empty());
  char exe[4096];
  // readlink does not write a terminating NUL, so one byte is kept free and exe[n] is set by hand.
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
