// SharedStore: one block of library memory that several buffers hold slices
// of (see Buffer::borrow). Many small buffers laid out back to back in one
// exactly sized block cost no allocator rounding each; the block goes back to
// the allocator when the last of its holders lets go, from whichever thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

#include "engine/base/alloc.h"

namespace sorvan {

class SharedStore {
 public:
  // Where a store's bytes begin inside its allocation (aligned for any
  // value a buffer holds).
  static constexpr std::size_t kHeader = 16;

  // A store of `bytes` uninitialised bytes with one holder: the caller, who
  // lets go with release() once the buffers it handed out hold their own.
  static SharedStore* create(std::size_t bytes) {
    void* mem = sv_malloc(kHeader + bytes);
    return ::new (mem) SharedStore(bytes);
  }

  // The same, but still private to the calling thread: until share(), the
  // slices it hands out (one holder each) are counted without a locked
  // instruction. Only this thread may touch the store before share(); the
  // buffers holding slices may travel once it has been called.
  static SharedStore* create_private(std::size_t bytes) {
    SharedStore* s = create(bytes);
    s->bytes_ |= kPrivateBit;
    return s;
  }
  // Ends the private stretch of a store made by create_private.
  void share() noexcept { bytes_ &= ~kPrivateBit; }

  uint8_t* data() { return reinterpret_cast<uint8_t*>(this) + kHeader; }
  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(this) + kHeader; }
  std::size_t size() const { return bytes_ & ~kPrivateBit; }
  // Holders right now (for tests and memory accounting).
  std::size_t holders() const { return refs_.load(std::memory_order_relaxed); }

  void retain() noexcept {
    if (bytes_ & kPrivateBit) refs_.store(refs_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    else refs_.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      this->~SharedStore();
      sv_free(this);
    }
  }

  SharedStore(const SharedStore&) = delete;
  SharedStore& operator=(const SharedStore&) = delete;

 private:
  explicit SharedStore(std::size_t bytes) : bytes_(bytes) {}
  ~SharedStore() = default;

  // The top bit of bytes_ marks a store still private (create_private); no
  // allocation comes near that size.
  static constexpr std::size_t kPrivateBit = std::size_t{1} << 63;

  std::atomic<std::size_t> refs_{1};
  std::size_t bytes_;
};

static_assert(sizeof(SharedStore) <= SharedStore::kHeader);

}  // namespace sorvan
