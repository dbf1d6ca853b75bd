// Buffers that borrow a slice of a shared store: in-place reads and writes,
// copying out on growth, copies and moves, handing the values over, and the
// store going back to the allocator with its last holder.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <numeric>
#include <thread>
#include <vector>

#include "engine/base/buffer.h"
#include "engine/base/shared_store.h"

using namespace sorvan;

namespace {

// A store of 64 uint32_t values 0..63 (256 bytes) held by the test until the
// guard goes: buffers borrow slices of it.
struct Store {
  SharedStore* s = SharedStore::create(256);
  Store() {
    auto* v = reinterpret_cast<uint32_t*>(s->data());
    std::iota(v, v + 64, 0u);
  }
  ~Store() { s->release(); }
  uint32_t at(std::size_t i) const { return reinterpret_cast<const uint32_t*>(s->data())[i]; }
};

std::vector<uint32_t> values(const Buffer<uint32_t>& b) { return {b.begin(), b.end()}; }

TEST(SharedBuffer, ABorrowedSliceIsReadAndWrittenInPlace) {
  Store st;
  {
    auto b = Buffer<uint32_t>::borrow(*st.s, 16, 8);  // values 4..11
    EXPECT_EQ(b.store(), st.s);
    EXPECT_EQ(st.s->holders(), 2u);
    EXPECT_EQ(b.size(), 8u);
    EXPECT_EQ(b.capacity(), 8u);
    EXPECT_EQ(values(b), (std::vector<uint32_t>{4, 5, 6, 7, 8, 9, 10, 11}));
    b[0] = 100;
    b.back() = 111;
    EXPECT_EQ(st.at(4), 100u);
    EXPECT_EQ(st.at(11), 111u);
    EXPECT_EQ(st.at(12), 12u);  // the neighbour's values are not touched
    // Shrinking and growing back within the slice stay in place.
    b.resize(2);
    b.push_back(7);
    b.resize(8);
    EXPECT_EQ(b.store(), st.s);
    EXPECT_EQ(st.at(6), 7u);
    b.clear();
    const uint32_t more[] = {1, 2, 3};
    b.append(more, 3);
    EXPECT_EQ(b.store(), st.s);
    EXPECT_EQ(st.at(4), 1u);
    b.shrink_to_fit();  // a slice stays as it is
    EXPECT_EQ(b.store(), st.s);
    EXPECT_EQ(b.capacity(), 8u);
  }
  EXPECT_EQ(st.s->holders(), 1u);
}

TEST(SharedBuffer, GrowingPastTheSliceCopiesItOut) {
  const uint32_t extra[] = {90, 91, 92};
  const struct Case {
    const char* what;
    std::function<void(Buffer<uint32_t>&)> grow;
    std::vector<uint32_t> want;  // the buffer's values after growing (unset ones not compared)
    std::size_t compare;         // how many of them to compare
  } cases[] = {
      {"reserve", [](Buffer<uint32_t>& b) { b.reserve(100); }, {4, 5, 6, 7}, 4},
      {"resize", [](Buffer<uint32_t>& b) { b.resize(9); }, {4, 5, 6, 7}, 4},
      {"push_back", [](Buffer<uint32_t>& b) { b.push_back(99); }, {4, 5, 6, 7, 99}, 5},
      {"append", [&](Buffer<uint32_t>& b) { b.append(extra, 3); }, {4, 5, 6, 7, 90, 91, 92}, 7},
      {"assign", [](Buffer<uint32_t>& b) { b.assign(6, 3); }, {3, 3, 3, 3, 3, 3}, 6},
      {"clear then append more", [&](Buffer<uint32_t>& b) { b.clear(); b.append(extra, 3); b.append(extra, 3); },
       {90, 91, 92, 90, 91, 92}, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Store st;
    auto b = Buffer<uint32_t>::borrow(*st.s, 16, 4);  // values 4..7
    c.grow(b);
    EXPECT_EQ(b.store(), nullptr);
    EXPECT_EQ(st.s->holders(), 1u);
    ASSERT_GE(b.size(), c.compare);
    EXPECT_EQ(std::vector<uint32_t>(b.begin(), b.begin() + c.compare), c.want);
    // Its own storage: writes no longer reach the store.
    const uint32_t before = st.at(4);
    b[0] = 1000;
    EXPECT_EQ(st.at(4), before);
    EXPECT_EQ(st.at(8), 8u);  // nor did growing write past the slice
  }
}

TEST(SharedBuffer, CopiesOwnTheirStorageAndMovesCarryTheSlice) {
  Store st;
  auto a = Buffer<uint32_t>::borrow(*st.s, 0, 4);

  Buffer<uint32_t> copy(a);
  EXPECT_EQ(copy.store(), nullptr);
  EXPECT_EQ(values(copy), values(a));
  copy[0] = 50;
  EXPECT_EQ(st.at(0), 0u);

  // Copy-assigning onto a borrowed buffer lets go of its slice.
  auto b = Buffer<uint32_t>::borrow(*st.s, 32, 2);
  EXPECT_EQ(st.s->holders(), 3u);
  b = copy;
  EXPECT_EQ(b.store(), nullptr);
  EXPECT_EQ(values(b), (std::vector<uint32_t>{50, 1, 2, 3}));
  EXPECT_EQ(st.s->holders(), 2u);
  EXPECT_EQ(st.at(8), 8u);

  Buffer<uint32_t> moved(std::move(a));
  EXPECT_EQ(moved.store(), st.s);
  EXPECT_EQ(a.store(), nullptr);
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(st.s->holders(), 2u);

  // Move-assigning lets go of what the target held, own or borrowed.
  Buffer<uint32_t> target{7, 8, 9};
  target = std::move(moved);
  EXPECT_EQ(target.store(), st.s);
  EXPECT_EQ(values(target), (std::vector<uint32_t>{0, 1, 2, 3}));
  auto other = Buffer<uint32_t>::borrow(*st.s, 64, 1);
  EXPECT_EQ(st.s->holders(), 3u);
  other = std::move(target);
  EXPECT_EQ(st.s->holders(), 2u);
  EXPECT_EQ(values(other), (std::vector<uint32_t>{0, 1, 2, 3}));
  other = Buffer<uint32_t>();
  EXPECT_EQ(st.s->holders(), 1u);
}

TEST(SharedBuffer, ReleaseHandsOverACopyOfTheSlice) {
  Store st;
  auto b = Buffer<uint32_t>::borrow(*st.s, 8, 3);  // values 2..4
  uint32_t* p = b.release();
  EXPECT_EQ(st.s->holders(), 1u);
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.store(), nullptr);
  ASSERT_NE(p, nullptr);
  EXPECT_NE(reinterpret_cast<uint8_t*>(p), st.s->data() + 8);
  EXPECT_EQ(p[0], 2u);
  EXPECT_EQ(p[2], 4u);
  sv_free(p);
  // An empty slice still hands over storage the caller can free.
  auto e = Buffer<uint32_t>::borrow(*st.s, 0, 0);
  uint32_t* q = e.release();
  EXPECT_NE(q, nullptr);
  sv_free(q);
  EXPECT_EQ(st.s->holders(), 1u);
}

// The creator lets go first; the buffers, let go on several threads at once,
// free the store exactly once (the sanitizer build checks the memory).
TEST(SharedBuffer, TheLastHolderOnAnyThreadFreesTheStore) {
  constexpr int kThreads = 8, kEach = 500;
  SharedStore* s = SharedStore::create(kThreads * kEach * 8);
  std::vector<std::vector<ByteBuffer>> parts(kThreads);
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i) {
      parts[t].push_back(ByteBuffer::borrow(*s, (t * kEach + i) * 8, 8));
      parts[t].back()[0] = static_cast<uint8_t>(t);
    }
  EXPECT_EQ(s->holders(), std::size_t{kThreads * kEach + 1});
  s->release();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&parts, t] {
      for (ByteBuffer& b : parts[t]) {
        if (b[0] != t) ADD_FAILURE() << "slice of thread " << t << " holds " << int{b[0]};
        b = ByteBuffer();
      }
    });
  for (auto& th : threads) th.join();
}

}  // namespace
