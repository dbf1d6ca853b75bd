#include "engine/formats/parquet/thrift.h"

namespace sorvan::parquet {

namespace {
constexpr int kMaxNesting = 64;
}

uint64_t ThriftReader::varint() {
  uint64_t v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (p_ >= end_) { fail("Thrift metadata truncated"); return 0; }
    uint8_t b = *p_++;
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) return v;
  }
  fail("Thrift varint too long");
  return 0;
}

int32_t ThriftReader::i32() {
  int64_t v = zigzag();
  if (v < INT32_MIN || v > INT32_MAX) { fail("Thrift i32 out of range"); return 0; }
  return static_cast<int32_t>(v);
}

uint8_t ThriftReader::byte() {
  if (p_ >= end_) { fail("Thrift metadata truncated"); return 0; }
  return *p_++;
}

double ThriftReader::dbl() {
  if (end_ - p_ < 8) { fail("Thrift metadata truncated"); return 0; }
  double d;
  std::memcpy(&d, p_, 8);
  p_ += 8;
  return d;
}

std::string_view ThriftReader::binary() {
  uint64_t n = varint();
  if (failed()) return {};
  if (n > static_cast<uint64_t>(end_ - p_)) { fail("Thrift binary length exceeds metadata"); return {}; }
  std::string_view s(reinterpret_cast<const char*>(p_), n);
  p_ += n;
  return s;
}

void ThriftReader::begin_struct() {
  if (last_ids_.size() >= kMaxNesting) { fail("Thrift structs nested too deeply"); return; }
  last_ids_.push_back(last_id_);
  last_id_ = 0;
}

void ThriftReader::end_struct() {
  if (last_ids_.empty()) return;
  last_id_ = last_ids_.back();
  last_ids_.pop_back();
}

bool ThriftReader::next_field(int16_t& id, TType& type) {
  if (failed()) return false;
  uint8_t h = byte();
  if (failed()) return false;
  uint8_t t = h & 0x0f;
  if (t == 0) return false;
  if (t > 12) { fail("Invalid Thrift field type " + std::to_string(t)); return false; }
  uint8_t delta = h >> 4;
  if (delta) {
    id = static_cast<int16_t>(last_id_ + delta);
  } else {
    int64_t v = zigzag();
    if (v < INT16_MIN || v > INT16_MAX) { fail("Invalid Thrift field id"); return false; }
    id = static_cast<int16_t>(v);
  }
  last_id_ = id;
  type = static_cast<TType>(t);
  return true;
}

uint32_t ThriftReader::list_begin(TType& elem) {
  uint8_t h = byte();
  uint64_t n = h >> 4;
  if (n == 15) n = varint();
  uint8_t t = h & 0x0f;
  if (t > 12 || t == 0) {
    if (n == 0 && !failed()) { elem = TType::Byte; return 0; }
    fail("Invalid Thrift list element type");
    return 0;
  }
  elem = static_cast<TType>(t);
  // Every element takes at least one byte (booleans and empty structs too).
  if (n > static_cast<uint64_t>(end_ - p_)) { fail("Thrift list length exceeds metadata"); return 0; }
  return static_cast<uint32_t>(n);
}

void ThriftReader::skip(TType t, int depth) {
  if (depth > kMaxNesting) { fail("Thrift values nested too deeply"); return; }
  switch (t) {
    case TType::True: case TType::False: return;  // value in the field header
    case TType::Byte: byte(); return;
    case TType::I16: case TType::I32: case TType::I64: varint(); return;
    case TType::Double: dbl(); return;
    case TType::Binary: binary(); return;
    case TType::List: case TType::Set: {
      TType e;
      uint32_t n = list_begin(e);
      for (uint32_t i = 0; i < n && !failed(); ++i) {
        if (e == TType::True || e == TType::False) byte();
        else skip(e, depth + 1);
      }
      return;
    }
    case TType::Map: {
      uint64_t n = varint();
      if (n == 0 || failed()) return;
      uint8_t kv = byte();
      if (n > static_cast<uint64_t>(end_ - p_)) { fail("Thrift map length exceeds metadata"); return; }
      TType k = static_cast<TType>(kv >> 4), v = static_cast<TType>(kv & 0x0f);
      if ((kv >> 4) > 12 || (kv & 0x0f) > 12) { fail("Invalid Thrift map types"); return; }
      for (uint64_t i = 0; i < n && !failed(); ++i) {
        if (k == TType::True || k == TType::False) byte(); else skip(k, depth + 1);
        if (v == TType::True || v == TType::False) byte(); else skip(v, depth + 1);
      }
      return;
    }
    case TType::Struct: {
      begin_struct();
      int16_t id;
      TType ft;
      while (next_field(id, ft)) skip(ft, depth + 1);
      end_struct();
      return;
    }
    default: fail("Invalid Thrift type"); return;
  }
}

}  // namespace sorvan::parquet
