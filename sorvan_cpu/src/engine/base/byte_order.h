// Fixed-width integers in a byte order, and a bounds-checked cursor over
// bytes that came from outside. Every file format and wire protocol reads its
// integers through these; nothing else writes the shifts out by hand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "engine/base/buffer.h"

namespace sorvan {

// Little- and big-endian unsigned integers at p (the caller checks the bytes
// are there; ByteCursor does that for it).
template <int Bytes>
inline uint64_t load_le(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = Bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
template <int Bytes>
inline uint64_t load_be(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < Bytes; ++i) v = (v << 8) | p[i];
  return v;
}
inline uint16_t load_le16(const uint8_t* p) { return static_cast<uint16_t>(load_le<2>(p)); }
inline uint32_t load_le32(const uint8_t* p) { return static_cast<uint32_t>(load_le<4>(p)); }
inline uint64_t load_le64(const uint8_t* p) { return load_le<8>(p); }
inline uint16_t load_be16(const uint8_t* p) { return static_cast<uint16_t>(load_be<2>(p)); }
inline uint32_t load_be32(const uint8_t* p) { return static_cast<uint32_t>(load_be<4>(p)); }
inline uint64_t load_be64(const uint8_t* p) { return load_be<8>(p); }
inline uint16_t load_le16(const char* p) { return load_le16(reinterpret_cast<const uint8_t*>(p)); }
inline uint32_t load_le32(const char* p) { return load_le32(reinterpret_cast<const uint8_t*>(p)); }
inline uint64_t load_le64(const char* p) { return load_le64(reinterpret_cast<const uint8_t*>(p)); }
inline uint16_t load_be16(const char* p) { return load_be16(reinterpret_cast<const uint8_t*>(p)); }
inline uint32_t load_be32(const char* p) { return load_be32(reinterpret_cast<const uint8_t*>(p)); }
inline uint64_t load_be64(const char* p) { return load_be64(reinterpret_cast<const uint8_t*>(p)); }

// The first n (1..8) bytes at p as a little- or big-endian unsigned integer,
// for fields whose width is known only at run time.
inline uint64_t load_le_n(const uint8_t* p, std::size_t n) {
  uint64_t v = 0;
  for (std::size_t i = n; i > 0; --i) v = (v << 8) | p[i - 1];
  return v;
}
inline uint64_t load_be_n(const uint8_t* p, std::size_t n) {
  uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Writes v as `Bytes` bytes at p.
template <int Bytes, class T>
inline void store_le(uint8_t* p, T v) {
  for (int i = 0; i < Bytes; ++i) p[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
}
template <int Bytes, class T>
inline void store_be(uint8_t* p, T v) {
  for (int i = 0; i < Bytes; ++i) p[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * (Bytes - 1 - i)));
}

// Appends v as `Bytes` little-endian bytes.
template <int Bytes, class T>
void put_le(ByteBuffer& b, T v) {
  uint8_t x[Bytes];
  store_le<Bytes>(x, v);
  b.append(x, Bytes);
}

// Reads forward through bytes it does not own. Every read checks that the
// bytes are there first: a read past the end takes nothing, returns false and
// leaves the cursor where it was, so a caller can refuse the input with its
// own line.
class ByteCursor {
 public:
  ByteCursor() = default;
  ByteCursor(const uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
  explicit ByteCursor(std::span<const uint8_t> bytes) : ByteCursor(bytes.data(), bytes.size()) {}
  explicit ByteCursor(std::string_view bytes)
      : ByteCursor(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) {}

  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }
  bool empty() const { return p_ == end_; }
  const uint8_t* position() const { return p_; }

  // The next n bytes, or false when fewer remain.
  bool take(std::size_t n, const uint8_t*& out) {
    if (n > remaining()) return false;
    out = p_;
    p_ += n;
    return true;
  }
  bool take(std::size_t n, std::string_view& out) {
    const uint8_t* at = nullptr;
    if (!take(n, at)) return false;
    out = std::string_view(reinterpret_cast<const char*>(at), n);
    return true;
  }
  bool skip(std::size_t n) {
    const uint8_t* at = nullptr;
    return take(n, at);
  }

  template <int Bytes, class T>
  bool le(T& out) {
    const uint8_t* at = nullptr;
    if (!take(Bytes, at)) return false;
    out = static_cast<T>(load_le<Bytes>(at));
    return true;
  }
  template <int Bytes, class T>
  bool be(T& out) {
    const uint8_t* at = nullptr;
    if (!take(Bytes, at)) return false;
    out = static_cast<T>(load_be<Bytes>(at));
    return true;
  }
  bool u8(uint8_t& out) { return le<1>(out); }

 private:
  const uint8_t* p_ = nullptr;
  const uint8_t* end_ = nullptr;
};

}  // namespace sorvan
