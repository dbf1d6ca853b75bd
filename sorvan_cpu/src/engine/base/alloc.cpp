// The large-block side of the library's allocator: freed blocks of at least
// kLargeBlockBytes wait in a BlockCache for about a second, and a thread of
// their own gives them back to mimalloc once that time has passed.
#include "engine/base/alloc.h"

#if !defined(SORVAN_NO_MIMALLOC)

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "engine/base/block_cache.h"

namespace sorvan {

namespace {

constexpr uint64_t kKeepMs = kFreedMemoryKeepMs;  // how long a freed block waits for reuse
constexpr std::size_t kMaxBlocks = 256;
constexpr std::size_t kMaxCachedBytes = std::size_t{4} << 30;

// At most an eighth of the machine's memory waits in the cache;
// SORVAN_LARGE_BLOCK_CACHE=0 turns the cache off.
std::size_t cache_limit() {
  if (const char* e = std::getenv("SORVAN_LARGE_BLOCK_CACHE"); e && std::strcmp(e, "0") == 0) return 0;
  const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return std::size_t{256} << 20;
  return std::min(kMaxCachedBytes, static_cast<std::size_t>(pages) * static_cast<std::size_t>(page) / 8);
}

uint64_t now_ms() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

struct LargeBlocks {
  std::mutex mu;
  std::condition_variable wake;
  BlockCache cache{cache_limit(), kMaxBlocks, kKeepMs};
  bool keeper_running = false;
};

void fork_prepare();
void fork_parent();
void fork_child();

// Never destroyed: the keeper thread and late frees during process exit may
// still reach it.
LargeBlocks& large_blocks() {
  static LargeBlocks* s = [] {
    auto* b = new LargeBlocks();
    ::pthread_atfork(fork_prepare, fork_parent, fork_child);
    return b;
  }();
  return *s;
}

void fork_prepare() { large_blocks().mu.lock(); }
void fork_parent() { large_blocks().mu.unlock(); }
// The child has no keeper thread; its lock and wake-up are made afresh (the
// parent's waiting keeper does not exist there).
void fork_child() {
  LargeBlocks& s = large_blocks();
  new (&s.mu) std::mutex();
  new (&s.wake) std::condition_variable();
  s.keeper_running = false;
}

void free_blocks(std::vector<void*>& blocks) {
  for (void* p : blocks) mi_free(p);
  blocks.clear();
}

// Gives back the blocks whose time has passed, then sleeps until the next one
// is due (or until a block arrives in an empty cache).
void keeper() {
  LargeBlocks& s = large_blocks();
  std::vector<void*> out;
  std::unique_lock<std::mutex> lock(s.mu);
  for (;;) {
    const uint64_t now = now_ms();
    const uint64_t next = s.cache.expire(now, out);
    if (!out.empty()) {
      lock.unlock();
      free_blocks(out);
      lock.lock();
      continue;
    }
    if (next == 0) s.wake.wait(lock);
    else s.wake.wait_for(lock, std::chrono::milliseconds(next > now ? next - now : 1));
  }
}

}  // namespace

void* sv_malloc_large(std::size_t n) {
  LargeBlocks& s = large_blocks();
  std::vector<void*> out;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (void* p = s.cache.take(n)) return p;
    s.cache.release(n, out);
  }
  free_blocks(out);
  return mi_malloc(n);
}

void sv_free_large(void* p, std::size_t usable) {
  LargeBlocks& s = large_blocks();
  std::vector<void*> out;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.cache.put(p, usable, now_ms(), out);
    if (!s.keeper_running) {
      try {
        std::thread(keeper).detach();
        s.keeper_running = true;
      } catch (...) {
        // No thread: blocks still leave on a miss, a trim or past the limits.
      }
    } else if (s.cache.count() == 1) {
      s.wake.notify_one();
    }
  }
  free_blocks(out);
}

void* sv_realloc_large(void* p, std::size_t usable, std::size_t n) {
  if (n <= usable && n >= usable / 2) return p;
  void* q = sv_malloc(n);
  std::memcpy(q, p, std::min(usable, n));
  sv_free(p);
  return q;
}

void sv_allocator_trim() {
  LargeBlocks& s = large_blocks();
  std::vector<void*> out;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.cache.release_all(out);
  }
  free_blocks(out);
}

}  // namespace sorvan

#else

namespace sorvan {
void sv_allocator_trim() {}
}  // namespace sorvan

#endif
