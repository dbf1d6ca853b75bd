// Allocation failure is an exception the engine can catch, never an abort:
// the C++ runtime's operator new must serve C++ allocations (the allocator
// library linked beside it exports one that aborts instead of throwing).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <new>
#include <string>
#include <vector>

#include "engine/base/alloc.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SORVAN_ALLOC_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define SORVAN_ALLOC_TEST_SANITIZED 1
#endif

TEST(Alloc, FailedAllocationsUnderAnAddressSpaceLimitAreCaught) {
#ifdef SORVAN_ALLOC_TEST_SANITIZED
  GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than the limit";
#else
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit lim{std::size_t{1} << 30, std::size_t{1} << 30};
    if (::setrlimit(RLIMIT_AS, &lim) != 0) ::_exit(10);
    int caught = 0;
    try {
      std::string s;
      for (;;) s.append(std::size_t{1} << 24, 'x');
    } catch (const std::bad_alloc&) {
      caught |= 1;
    }
    try {
      std::vector<std::vector<char>> held;
      for (;;) held.emplace_back(std::size_t{1} << 24);
    } catch (const std::bad_alloc&) {
      caught |= 2;
    }
    try {
      sorvan::sv_free(sorvan::sv_malloc(std::size_t{1} << 32));
    } catch (const std::bad_alloc&) {
      caught |= 4;
    }
    ::_exit(caught == 7 ? 0 : 20 + caught);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}
