// Tables of failing export calls and the one stderr line each prints, and the
// capture of what a call prints, for the family tests of the C interface.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sorvan.h"

namespace sorvan::test {

// A call that returns true when the export gave its failure value.
struct LineCase {
  const char* what;
  std::function<bool()> call;
  std::string line;  // without the newline; empty: nothing printed
};

inline void expect_lines(const std::vector<LineCase>& cases) {
  for (const LineCase& c : cases) {
    testing::internal::CaptureStderr();
    const bool failed = c.call();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line.empty() ? "" : c.line + "\n") << c.what;
    EXPECT_TRUE(failed) << c.what;
  }
}

// A call of an export that returns a frame, NULL on failure.
struct FrameLineCase {
  const char* what;
  std::function<sorvan_frame*()> call;
  std::string line;  // without the newline; empty: nothing printed
};

inline void expect_null_lines(const std::vector<FrameLineCase>& cases) {
  for (const FrameLineCase& c : cases) {
    testing::internal::CaptureStderr();
    sorvan_frame* r = c.call();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line.empty() ? "" : c.line + "\n") << c.what;
    EXPECT_EQ(r, nullptr) << c.what;
    if (r) sorvan_free_manager(r);
  }
}

// What a call printed on stdout and stderr.
struct Captured {
  std::string out, err;
};
template <class F>
Captured capture(F&& f) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  f();
  Captured c;
  c.err = testing::internal::GetCapturedStderr();
  c.out = testing::internal::GetCapturedStdout();
  return c;
}

}  // namespace sorvan::test
