// Buffer<T>: a growable array of trivially copyable values in library-allocated
// memory. Unlike std::vector it never zero-fills on resize, which matters for
// multi-gigabyte column buffers that are about to be overwritten.
//
// A buffer either owns its storage or borrows a slice of a SharedStore
// (Buffer::borrow): a borrowed buffer reads and writes its slice in place and
// holds the store until it lets go; growing past the slice first copies the
// values into storage of its own. Copies always get storage of their own;
// moves carry the slice along.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "engine/base/alloc.h"
#include "engine/base/shared_store.h"

// g++ warns -Wmaybe-uninitialized where a std::optional<Buffer> (a column's
// offsets and validity) is moved or destroyed after inlining: it sees the
// fields of a disengaged payload read on the branch the engaged flag guards
// and cannot prove that branch dead. A Buffer's fields always have their
// initialisers, so the warning is false there; it is silenced for the members
// that read another buffer's or their own fields on those paths.
#if defined(__GNUC__) && !defined(__clang__)
#define SORVAN_BUFFER_FIELDS_READ_BEGIN \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wmaybe-uninitialized\"")
#define SORVAN_BUFFER_FIELDS_READ_END _Pragma("GCC diagnostic pop")
#else
#define SORVAN_BUFFER_FIELDS_READ_BEGIN
#define SORVAN_BUFFER_FIELDS_READ_END
#endif

namespace sorvan {

template <class T>
class Buffer {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  using value_type = T;

  Buffer() = default;
  explicit Buffer(std::size_t n) { resize(n); }
  Buffer(std::size_t n, T fill) { assign(n, fill); }
  Buffer(std::initializer_list<T> init) { append(init.begin(), init.size()); }
  Buffer(const T* p, std::size_t n) { append(p, n); }
  Buffer(const Buffer& o) { append(o.data(), o.size()); }
SORVAN_BUFFER_FIELDS_READ_BEGIN
  Buffer(Buffer&& o) noexcept : p_(o.p_), n_(o.n_), cap_(o.cap_), store_(o.store_) {
    o.p_ = nullptr; o.n_ = o.cap_ = 0; o.store_ = nullptr;
  }
  Buffer& operator=(const Buffer& o) {
    if (this != &o) {
      if (store_) let_go();
      clear();
      append(o.data(), o.size());
    }
    return *this;
  }
  Buffer& operator=(Buffer&& o) noexcept {
    if (this != &o) {
      let_go();
      p_ = o.p_; n_ = o.n_; cap_ = o.cap_; store_ = o.store_;
      o.p_ = nullptr; o.n_ = o.cap_ = 0; o.store_ = nullptr;
    }
    return *this;
  }
  ~Buffer() {
    if (store_) store_->release();
    else sv_free(p_);
  }
SORVAN_BUFFER_FIELDS_READ_END

  // A buffer over the `count` values that begin `offset` bytes into store s
  // (offset aligned for T; the values lie inside the store). It holds the
  // store from now until it lets go of the slice.
  static Buffer borrow(SharedStore& s, std::size_t offset, std::size_t count) {
    Buffer b;
    s.retain();
    b.store_ = &s;
    b.p_ = reinterpret_cast<T*>(s.data() + offset);
    b.n_ = b.cap_ = count;
    return b;
  }
  // The store whose slice this buffer holds (null: storage of its own).
  const SharedStore* store() const { return store_; }

  T* data() { return p_; }
  const T* data() const { return p_; }
  std::size_t size() const { return n_; }
  std::size_t capacity() const { return cap_; }
  bool empty() const { return n_ == 0; }
  std::size_t size_bytes() const { return n_ * sizeof(T); }

  T& operator[](std::size_t i) { return p_[i]; }
  const T& operator[](std::size_t i) const { return p_[i]; }
  T& back() { return p_[n_ - 1]; }
  const T& back() const { return p_[n_ - 1]; }
  T* begin() { return p_; }
  T* end() { return p_ + n_; }
  const T* begin() const { return p_; }
  const T* end() const { return p_ + n_; }
  std::span<T> span() { return {p_, n_}; }
  std::span<const T> span() const { return {p_, n_}; }

  void reserve(std::size_t n) {
    if (n <= cap_) return;
    if (store_) {
      own(n);
      return;
    }
    p_ = static_cast<T*>(sv_realloc(p_, n * sizeof(T)));
    cap_ = n;
  }
  // Grows or shrinks the element count; new elements are uninitialised.
  void resize(std::size_t n) {
    if (n > cap_) reserve(std::max(n, cap_ + cap_ / 2));
    n_ = n;
  }
  void assign(std::size_t n, T fill) {
    resize(n);
    std::fill(p_, p_ + n, fill);
  }
  void clear() { n_ = 0; }
  // A borrowed slice stays as it is.
  void shrink_to_fit() {
    if (cap_ == n_ || store_) return;
    if (n_ == 0) { sv_free(p_); p_ = nullptr; cap_ = 0; return; }
    p_ = static_cast<T*>(sv_realloc(p_, n_ * sizeof(T)));
    cap_ = n_;
  }
  void push_back(T v) {
    if (n_ == cap_) reserve(cap_ ? cap_ * 2 : 16);
    p_[n_++] = v;
  }
  void append(const T* src, std::size_t n) {
    if (n == 0) return;
    if (n_ + n > cap_) reserve(std::max(n_ + n, cap_ * 2));
    std::memcpy(p_ + n_, src, n * sizeof(T));
    n_ += n;
  }
  void append(std::span<const T> s) { append(s.data(), s.size()); }

  // Take ownership of the raw storage (for handing a string to a host); a
  // borrowed buffer hands over a copy of its values.
  T* release() {
    if (store_) own(n_ ? n_ : 1);
    T* p = p_;
    p_ = nullptr; n_ = cap_ = 0;
    return p;
  }

 private:
SORVAN_BUFFER_FIELDS_READ_BEGIN
  void let_go() noexcept {
    if (store_) {
      store_->release();
      store_ = nullptr;
    } else {
      sv_free(p_);
    }
    p_ = nullptr;
    n_ = cap_ = 0;
  }
SORVAN_BUFFER_FIELDS_READ_END

  // Moves the values of a borrowed slice into storage of its own for `cap`
  // values (cap >= n_).
  void own(std::size_t cap) {
    T* q = static_cast<T*>(sv_malloc(cap * sizeof(T)));
    if (n_) std::memcpy(q, p_, n_ * sizeof(T));
    store_->release();
    store_ = nullptr;
    p_ = q;
    cap_ = cap;
  }

  T* p_ = nullptr;
  std::size_t n_ = 0;
  std::size_t cap_ = 0;
  SharedStore* store_ = nullptr;  // set while the buffer borrows a slice of it
};

using ByteBuffer = Buffer<uint8_t>;

inline void append_bytes(ByteBuffer& b, std::string_view s) {
  b.append(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

inline std::string_view as_text(const ByteBuffer& b, std::size_t from = 0, std::size_t to = SIZE_MAX) {
  to = std::min(to, b.size());
  from = std::min(from, to);
  return {reinterpret_cast<const char*>(b.data()) + from, to - from};
}

}  // namespace sorvan

#undef SORVAN_BUFFER_FIELDS_READ_BEGIN
#undef SORVAN_BUFFER_FIELDS_READ_END
