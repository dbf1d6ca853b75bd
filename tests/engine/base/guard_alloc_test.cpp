// guard_alloc: an allocation the system refuses inside the guarded work comes
// back as an OutOfMemory error with the caller's line (worded when it
// happens); every other result and exception passes through untouched.
#include "engine/base/guard_alloc.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>

using namespace sorvan;

TEST(GuardAlloc, RefusedAllocationBecomesOutOfMemory) {
  int reached = 0;
  Result<int> r = guard_alloc([&] { return "reading stopped after " + std::to_string(reached) + " rows"; },
                              [&]() -> Result<int> {
                                reached = 7;
                                throw std::bad_alloc();
                              });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error_kind(), ErrorKind::OutOfMemory);
  EXPECT_EQ(r.error(), "reading stopped after 7 rows");

  Status s = guard_alloc("writer: out of memory", []() -> Status { throw std::bad_array_new_length(); });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error_kind(), ErrorKind::OutOfMemory);
  EXPECT_EQ(s.error(), "writer: out of memory");
}

TEST(GuardAlloc, ResultsAndOtherExceptionsPassThrough) {
  bool worded = false;
  auto what = [&] {
    worded = true;
    return std::string("unused");
  };
  Result<int> ok = guard_alloc(what, []() -> Result<int> { return 5; });
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  Result<int> failed = guard_alloc(what, []() -> Result<int> { return make_error(ErrorKind::Corrupt, "bad"); });
  EXPECT_EQ(failed.error_kind(), ErrorKind::Corrupt);
  EXPECT_EQ(failed.error(), "bad");
  EXPECT_FALSE(worded);
  EXPECT_THROW((void)guard_alloc(what, []() -> Status { throw std::runtime_error("not memory"); }), std::runtime_error);
}
