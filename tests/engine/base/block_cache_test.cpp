// The large-block cache: which block a request takes, what leaves on a miss,
// past the limits and with age; and the library allocator built on it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/base/alloc.h"
#include "engine/base/block_cache.h"

using namespace sorvan;

namespace {

// Distinct fake addresses: the cache never touches the memory.
void* addr(int i) { return reinterpret_cast<void*>(static_cast<uintptr_t>(0x1000 * (i + 1))); }

constexpr std::size_t MiB = std::size_t{1} << 20;

TEST(BlockCache, TakesTheSmallestBlockWithinAQuarterAboveTheRequest) {
  struct Case {
    const char* what;
    std::vector<std::size_t> cached;  // sizes, put in this order as addr(0), addr(1), ...
    std::size_t request;
    int want;  // index of the block taken, -1: none
  };
  const Case cases[] = {
      {"empty cache", {}, 8 * MiB, -1},
      {"exact size", {8 * MiB}, 8 * MiB, 0},
      {"too small", {4 * MiB}, 8 * MiB, -1},
      {"a quarter above still fits", {10 * MiB}, 8 * MiB, 0},
      {"more than a quarter above is left alone", {10 * MiB + 1}, 8 * MiB, -1},
      {"best fit among several", {32 * MiB, 10 * MiB, 9 * MiB, 11 * MiB}, 9 * MiB, 2},
      {"smaller ones skipped", {2 * MiB, 3 * MiB, 5 * MiB}, 4 * MiB, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BlockCache cache(1024 * MiB, 16, 1000);
    std::vector<void*> out;
    std::size_t total = 0;
    for (std::size_t i = 0; i < c.cached.size(); ++i) {
      cache.put(addr(static_cast<int>(i)), c.cached[i], 0, out);
      total += c.cached[i];
    }
    EXPECT_TRUE(out.empty());
    std::size_t size = 0;
    void* p = cache.take(c.request, &size);
    if (c.want < 0) {
      EXPECT_EQ(p, nullptr);
      EXPECT_EQ(cache.bytes(), total);
    } else {
      EXPECT_EQ(p, addr(c.want));
      EXPECT_EQ(size, c.cached[static_cast<std::size_t>(c.want)]);
      EXPECT_EQ(cache.bytes(), total - size);
      EXPECT_EQ(cache.take(c.request, &size) == addr(c.want), false);  // taken once only
    }
  }
}

TEST(BlockCache, BlocksLeaveOldestFirst) {
  struct Case {
    const char* what;
    std::size_t max_bytes, max_blocks;
    std::vector<std::size_t> put;  // sizes of addr(0), addr(1), ...
    std::size_t release;           // then release(n) with this n (0: none)
    uint64_t expire_at;            // then expire(now) (0: none); blocks are put at times 10, 20, ...
    std::vector<int> gone;         // addresses handed back, in order
  };
  const Case cases[] = {
      {"within limits", 100 * MiB, 8, {10 * MiB, 20 * MiB}, 0, 0, {}},
      {"byte limit drops the oldest", 30 * MiB, 8, {10 * MiB, 20 * MiB, 5 * MiB}, 0, 0, {0}},
      {"count limit drops the oldest", 100 * MiB, 2, {1 * MiB, 2 * MiB, 3 * MiB}, 0, 0, {0}},
      {"a block above the byte limit is not kept", 10 * MiB, 8, {11 * MiB}, 0, 0, {0}},
      {"a miss frees at least its size", 100 * MiB, 8, {4 * MiB, 4 * MiB, 4 * MiB}, 6 * MiB, 0, {0, 1}},
      {"a miss larger than the cache frees it all", 100 * MiB, 8, {4 * MiB, 8 * MiB}, 50 * MiB, 0, {0, 1}},
      {"age: blocks freed max_age ago leave", 100 * MiB, 8, {1 * MiB, 1 * MiB, 1 * MiB}, 0, 1020, {0, 1}},
      {"age: nothing due yet", 100 * MiB, 8, {1 * MiB}, 0, 1009, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BlockCache cache(c.max_bytes, c.max_blocks, 1000);
    std::vector<void*> out;
    for (std::size_t i = 0; i < c.put.size(); ++i) cache.put(addr(static_cast<int>(i)), c.put[i], 10 * (i + 1), out);
    if (c.release) cache.release(c.release, out);
    if (c.expire_at) cache.expire(c.expire_at, out);
    std::vector<void*> want;
    for (int i : c.gone) want.push_back(addr(i));
    EXPECT_EQ(out, want);
    std::size_t kept = 0;
    for (std::size_t s : c.put) kept += s;
    for (int i : c.gone) kept -= c.put[static_cast<std::size_t>(i)];
    EXPECT_EQ(cache.bytes(), kept);
  }
}

TEST(BlockCache, ExpireReportsTheNextDueTimeAndReleaseAllEmpties) {
  BlockCache cache(100 * MiB, 8, 1000);
  std::vector<void*> out;
  EXPECT_EQ(cache.expire(5, out), 0u);
  cache.put(addr(0), MiB, 10, out);
  cache.put(addr(1), MiB, 40, out);
  EXPECT_EQ(cache.expire(500, out), 1010u);
  EXPECT_EQ(cache.expire(1010, out), 1040u);
  EXPECT_EQ(out, std::vector<void*>{addr(0)});
  cache.release_all(out);
  EXPECT_EQ(out, (std::vector<void*>{addr(0), addr(1)}));
  EXPECT_EQ(cache.bytes(), 0u);
  EXPECT_EQ(cache.count(), 0u);
}

// Large blocks through the library's allocator keep their bytes over growth
// and shrinking, on both sides of the large-block size.
TEST(LibraryAllocator, ReallocKeepsBytesAcrossSizes) {
  struct Case { std::size_t from, to; };
  const Case cases[] = {
      {1000, 20 * MiB},            // small to large
      {20 * MiB, 1000},            // large to small
      {20 * MiB, 20 * MiB - 100},  // shrinks in place
      {17 * MiB, 60 * MiB},        // grows
      {60 * MiB, 18 * MiB},        // below half: moves
      {kLargeBlockBytes - 1, kLargeBlockBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
    auto* p = static_cast<uint8_t*>(sv_malloc(c.from));
    for (std::size_t i = 0; i < c.from; ++i) p[i] = static_cast<uint8_t>(i * 131 + 7);
    auto* q = static_cast<uint8_t*>(sv_realloc(p, c.to));
    const std::size_t keep = std::min(c.from, c.to);
    for (std::size_t i = 0; i < keep; i += 1 + i / 64) ASSERT_EQ(q[i], static_cast<uint8_t>(i * 131 + 7)) << i;
    ASSERT_EQ(q[keep - 1], static_cast<uint8_t>((keep - 1) * 131 + 7));
    std::memset(q, 0xAB, c.to);  // the whole new size is writable
    sv_free(q);
  }
  sv_free(nullptr);
  sv_allocator_trim();
}

#if !defined(SORVAN_NO_MIMALLOC)
TEST(LibraryAllocator, AFreedLargeBlockServesTheNextRequestOfItsSize) {
  void* a = sv_malloc(24 * MiB);
  std::memset(a, 1, 24 * MiB);
  sv_free(a);
  void* b = sv_malloc(24 * MiB - 4096);
  EXPECT_EQ(b, a);
  sv_free(b);
  sv_allocator_trim();
}
#endif

}  // namespace
