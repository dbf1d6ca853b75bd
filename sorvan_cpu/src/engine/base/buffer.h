// Buffer<T>: a growable array of trivially copyable values in library-allocated
// memory. Unlike std::vector it never zero-fills on resize, which matters for
// multi-gigabyte column buffers that are about to be overwritten.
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
  Buffer(Buffer&& o) noexcept : p_(o.p_), n_(o.n_), cap_(o.cap_) { o.p_ = nullptr; o.n_ = o.cap_ = 0; }
  Buffer& operator=(const Buffer& o) {
    if (this != &o) { clear(); append(o.data(), o.size()); }
    return *this;
  }
  Buffer& operator=(Buffer&& o) noexcept {
    if (this != &o) {
      sv_free(p_);
      p_ = o.p_; n_ = o.n_; cap_ = o.cap_;
      o.p_ = nullptr; o.n_ = o.cap_ = 0;
    }
    return *this;
  }
  ~Buffer() { sv_free(p_); }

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
  void shrink_to_fit() {
    if (cap_ == n_) return;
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

  // Take ownership of the raw storage (for handing a string to a host).
  T* release() {
    T* p = p_;
    p_ = nullptr; n_ = cap_ = 0;
    return p;
  }

 private:
  T* p_ = nullptr;
  std::size_t n_ = 0;
  std::size_t cap_ = 0;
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
