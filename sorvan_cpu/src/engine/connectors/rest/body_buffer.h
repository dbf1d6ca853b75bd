// The storage of a response body: memory mapped from the system for this
// body alone. It grows in place (the kernel moves the mapping, never the
// bytes), so a body on its way to its cap never holds a second copy of
// itself, and only the pages bytes were written to take memory. Pages at the
// front can be handed back while the body is read from front to back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/base/result.h"

namespace sorvan::rest {

class BodyBuffer {
 public:
  BodyBuffer() = default;
  BodyBuffer(BodyBuffer&& o) noexcept;
  BodyBuffer& operator=(BodyBuffer&& o) noexcept;
  BodyBuffer(const BodyBuffer&) = delete;
  BodyBuffer& operator=(const BodyBuffer&) = delete;
  ~BodyBuffer();

  uint8_t* data() { return p_; }
  const uint8_t* data() const { return p_; }
  std::size_t size() const { return n_; }
  // Bytes mapped (whole pages); at least size().
  std::size_t capacity() const { return cap_; }
  bool empty() const { return n_ == 0; }
  std::string_view text() const { return {reinterpret_cast<const char*>(p_), n_}; }

  // Room for at least n bytes. Throws std::bad_alloc when the system refuses.
  void reserve(std::size_t n);
  // Appends n bytes, the room growing to at least twice the size but never
  // past `limit` bytes unless the bytes need it.
  void append(const void* bytes, std::size_t n, std::size_t limit = SIZE_MAX);
  // The first n bytes of the room are the body (n at most capacity()).
  void resize(std::size_t n) { n_ = n; }
  // The pages wholly before byte n go back to the system: the bytes there
  // are read no more (they read as 0 after this).
  void release_front(std::size_t n);

 private:
  void unmap();

  uint8_t* p_ = nullptr;
  std::size_t n_ = 0;
  std::size_t cap_ = 0;
  std::size_t released_ = 0;  // bytes at the front handed back
};

// The body with every maximal invalid UTF-8 subpart replaced by U+FFFD, as a
// new buffer; `raw` is read from front to back and its pages are handed back
// as the copy grows, so the two together hold little more than the larger of
// them. The copy may hold at most `cap` bytes (a replacement takes 3 bytes
// where the invalid subpart took 1 to 3), else the error "rest_reader: the
// body of {n} bytes passes the limit of {cap} bytes once its invalid UTF-8 is
// replaced". `raw` is spent either way.
Result<BodyBuffer> repair_utf8(BodyBuffer& raw, uint64_t cap);

}  // namespace sorvan::rest
