// Thrift compact protocol: a bounds-checked reader over a byte range and an
// appending writer. Only what the Parquet metadata needs: structs, lists,
// binaries, integers, doubles and booleans; anything else is skipped.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/result.h"

namespace sorvan::parquet {

enum class TType : uint8_t {
  Stop = 0, True = 1, False = 2, Byte = 3, I16 = 4, I32 = 5, I64 = 6,
  Double = 7, Binary = 8, List = 9, Set = 10, Map = 11, Struct = 12,
};

// Reader over a byte range. Every read checks the remaining bytes and gives
// its value or the fault (a Corrupt error); nothing is read past the range.
class ThriftReader {
 public:
  ThriftReader(const uint8_t* p, std::size_t n) : p_(p), end_(p + n), begin_(p) {}

  std::size_t consumed() const { return static_cast<std::size_t>(p_ - begin_); }

  Result<uint64_t> varint();
  Result<int64_t> zigzag() {
    SV_ASSIGN(const uint64_t v, varint());
    return static_cast<int64_t>((v >> 1) ^ (~(v & 1) + 1));
  }
  Result<int32_t> i32();
  Result<int64_t> i64() { return zigzag(); }
  Result<uint8_t> byte();
  Result<double> dbl();
  Result<std::string_view> binary();

  // Struct walking: begin_struct() then next_field() until it gives false.
  Status begin_struct();
  void end_struct();
  Result<bool> next_field(int16_t& id, TType& type);
  // The value of a boolean field is carried in its type nibble.
  static bool field_bool(TType t) { return t == TType::True; }
  // List header: element type and count (count checked against bytes left).
  Result<uint32_t> list_begin(TType& elem);
  Status skip(TType t, int depth = 0);

 private:
  const uint8_t* p_;
  const uint8_t* end_;
  const uint8_t* begin_;
  std::vector<int16_t> last_ids_;
  int16_t last_id_ = 0;
};

// Appends compact-protocol bytes to a string.
class ThriftWriter {
 public:
  std::string out;

  void varint(uint64_t v) {
    while (v >= 0x80) { out.push_back(static_cast<char>((v & 0x7f) | 0x80)); v >>= 7; }
    out.push_back(static_cast<char>(v));
  }
  void zigzag(int64_t v) { varint((static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63)); }

  void begin_struct() { ids_.push_back(last_); last_ = 0; }
  void end_struct() { out.push_back(0); last_ = ids_.back(); ids_.pop_back(); }
  void field(int16_t id, TType t) {
    int d = id - last_;
    if (d > 0 && d <= 15) out.push_back(static_cast<char>((d << 4) | static_cast<int>(t)));
    else { out.push_back(static_cast<char>(t)); zigzag(id); }
    last_ = id;
  }
  void field_i32(int16_t id, int32_t v) { field(id, TType::I32); zigzag(v); }
  void field_i64(int16_t id, int64_t v) { field(id, TType::I64); zigzag(v); }
  void field_bool(int16_t id, bool v) { field(id, v ? TType::True : TType::False); }
  void field_binary(int16_t id, std::string_view s) { field(id, TType::Binary); binary(s); }
  void field_struct(int16_t id) { field(id, TType::Struct); begin_struct(); }
  void field_list(int16_t id, TType elem, uint32_t n) { field(id, TType::List); list(elem, n); }
  void list(TType elem, uint32_t n) {
    if (n < 15) out.push_back(static_cast<char>((n << 4) | static_cast<int>(elem)));
    else { out.push_back(static_cast<char>(0xf0 | static_cast<int>(elem))); varint(n); }
  }
  void binary(std::string_view s) { varint(s.size()); out.append(s); }

 private:
  std::vector<int16_t> ids_;
  int16_t last_ = 0;
};

}  // namespace sorvan::parquet
