// The fixture of the GPU tests: each test starts and ends without a published
// library and reaches the counters of the CPU stub library built next to the
// tests.
#pragma once

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>
#include <vector>

#include "engine/frame/column_view.h"
#include "engine/gpu/loader.h"
#include "sorvan.h"
#include "test_util.h"

namespace sorvan::test {

// A one-column Float64 frame of one block.
inline Frame gpu_f64_frame(const std::string& name, std::vector<double> v) {
  Frame f;
  std::vector<Column> cols;
  cols.push_back(make_f64_column(v));
  EXPECT_TRUE(add_block(f, make_block({name}, std::move(cols))).ok());
  return f;
}

// The values of a returned one-column frame named `name`; frees the frame.
inline std::vector<double> gpu_take_values(sorvan_frame* h, const std::string& name) {
  EXPECT_NE(h, nullptr);
  if (!h) return {};
  EXPECT_EQ(h->schema->column_names.at(0), name);
  auto c = merged_column_at(*h, 0);
  std::vector<double> v = f64_values(*c);
  sorvan_free_manager(h);
  return v;
}

using CallsFn = long (*)(const char*);
using ResetFn = void (*)();
using FailFn = void (*)(int);

class GpuTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_gpu_library(); }
  void TearDown() override {
    if (auto* fail = stub_fn<FailFn>(SORVAN_GPU_STUB, "gpu_stub_fail")) fail(0);
    reset_gpu_library();
  }

  // Loads a library through the engine's start-up routine, returns stdout.
  static std::string load(const std::vector<std::string>& candidates) {
    testing::internal::CaptureStdout();
    init_engine_with(candidates);
    return testing::internal::GetCapturedStdout();
  }

  // A function of an already loaded stub (same handle the engine holds).
  template <class Fn>
  static Fn stub_fn(const char* path, const char* name) {
    void* h = ::dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (!h) return nullptr;
    auto fn = reinterpret_cast<Fn>(::dlsym(h, name));
    ::dlclose(h);
    return fn;
  }
  static long calls(const char* kernel) {
    auto fn = stub_fn<CallsFn>(SORVAN_GPU_STUB, "gpu_stub_calls");
    return fn ? fn(kernel) : -100;
  }
  static void load_full_stub() {
    load({SORVAN_GPU_STUB});
    ASSERT_TRUE(gpu_available());
    stub_fn<ResetFn>(SORVAN_GPU_STUB, "gpu_stub_reset")();
  }
};

}  // namespace sorvan::test
