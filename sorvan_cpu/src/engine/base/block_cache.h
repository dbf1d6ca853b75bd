// BlockCache: freed large blocks kept for reuse, so that a buffer of the same
// size allocated soon after takes memory whose pages are already mapped
// (a fresh multi-megabyte block costs a page fault and a kernel page clear per
// page on first touch, which for element-wise kernels outweighs the work).
//
// The cache only decides; the caller frees what it hands back (outside any
// lock). Policy:
// - take(n): the smallest cached block of n to n + n/4 bytes (a larger one
//   would keep its extra pages resident for nothing, and a request that
//   grows a buffer step by step would take ever larger blocks).
// - put(p, size, now): keeps the block; beyond `max_bytes` or `max_blocks`
//   the oldest blocks are released.
// - on a miss the caller allocates n fresh bytes, so release(n) first gives
//   back the oldest blocks until n bytes have gone: cached plus live memory
//   then never rises above what the program's own live memory reached,
//   and a run of differently sized buffers cannot pile up cached blocks.
// - expire(now): blocks freed `max_age` ago or earlier are released.
// Not thread-safe: the allocator wraps it in a mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sorvan {

class BlockCache {
 public:
  struct Block {
    void* p;
    std::size_t size;
    uint64_t freed_at;  // the caller's clock (milliseconds)
  };

  BlockCache(std::size_t max_bytes, std::size_t max_blocks, uint64_t max_age)
      : max_bytes_(max_bytes), max_blocks_(max_blocks), max_age_(max_age) {}

  // A cached block of [n, n + n/4] bytes (the smallest), or nullptr; `size`
  // receives its size.
  void* take(std::size_t n, std::size_t* size = nullptr) {
    std::size_t best = blocks_.size();
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
      const std::size_t s = blocks_[i].size;
      if (s < n || s - n > n / 4) continue;
      if (best == blocks_.size() || s < blocks_[best].size) best = i;
    }
    if (best == blocks_.size()) return nullptr;
    void* p = blocks_[best].p;
    if (size) *size = blocks_[best].size;
    bytes_ -= blocks_[best].size;
    blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(best));
    return p;
  }

  // Keeps p (`size` usable bytes); appends to `out` the blocks that no
  // longer fit (p itself when it alone is above the limit).
  void put(void* p, std::size_t size, uint64_t now, std::vector<void*>& out) {
    if (size > max_bytes_ || max_blocks_ == 0) {
      out.push_back(p);
      return;
    }
    blocks_.push_back({p, size, now});
    bytes_ += size;
    while (bytes_ > max_bytes_ || blocks_.size() > max_blocks_) pop_oldest(out);
  }

  // Releases the oldest blocks until at least n bytes have gone (or none is
  // left).
  void release(std::size_t n, std::vector<void*>& out) {
    std::size_t gone = 0;
    while (gone < n && !blocks_.empty()) gone += pop_oldest(out);
  }

  // Releases the blocks freed at or before now - max_age; returns the time
  // the next one expires (0 when the cache is empty).
  uint64_t expire(uint64_t now, std::vector<void*>& out) {
    while (!blocks_.empty() && blocks_.front().freed_at + max_age_ <= now) pop_oldest(out);
    return blocks_.empty() ? 0 : blocks_.front().freed_at + max_age_;
  }

  void release_all(std::vector<void*>& out) {
    for (const Block& b : blocks_) out.push_back(b.p);
    blocks_.clear();
    bytes_ = 0;
  }

  std::size_t bytes() const { return bytes_; }
  std::size_t count() const { return blocks_.size(); }

 private:
  // Blocks are appended in time order, so the oldest is the first.
  std::size_t pop_oldest(std::vector<void*>& out) {
    const Block b = blocks_.front();
    blocks_.erase(blocks_.begin());
    bytes_ -= b.size;
    out.push_back(b.p);
    return b.size;
  }

  std::vector<Block> blocks_;
  std::size_t bytes_ = 0;
  std::size_t max_bytes_;
  std::size_t max_blocks_;
  uint64_t max_age_;
};

}  // namespace sorvan
