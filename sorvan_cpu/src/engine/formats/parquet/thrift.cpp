/*
 * Reads Thrift compact-protocol values from a byte range for the Parquet metadata. Each read
 * checks the bytes left and fails with a Corrupt error rather than reading past the end. Integers
 * are LEB128 varints, with signed ones zigzag-decoded on top. Struct fields carry their id as a
 * delta from the previous field's id, so begin_struct and end_struct keep a stack of last ids that
 * must be balanced around each nested struct. skip walks over any value the caller does not use,
 * recursing through lists, maps and structs under a depth limit that also bounds begin_struct.
 */
#include "engine/formats/parquet/thrift.h"

namespace sorvan::parquet {

namespace {
// Bounds both the struct stack and skip's recursion, so deep nesting in the input ends in an error
// instead of unbounded recursion.
constexpr int kMaxNesting = 64;

Error thrift_fault(std::string msg) { return make_error(ErrorKind::Corrupt, std::move(msg)); }
}  // namespace

// Each byte carries seven payload bits, low group first, with the high bit set while more bytes
// follow. The bytes 0x96 0x01 give 0x16 | (1 << 7) = 150. A tenth byte that still has its high bit
// set ends the loop and is refused.
Result<uint64_t> ThriftReader::varint() {
  uint64_t v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (p_ >= end_) return thrift_fault("Thrift metadata truncated");
    uint8_t b = *p_++;
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) return v;
  }
  return thrift_fault("Thrift varint too long");
}

Result<int32_t> ThriftReader::i32() {
  SV_ASSIGN(const int64_t v, zigzag());
  // Zigzag values outside the 32-bit range are refused instead of being truncated.
  if (v < INT32_MIN || v > INT32_MAX) return thrift_fault("Thrift i32 out of range");
  return static_cast<int32_t>(v);
}

Result<uint8_t> ThriftReader::byte() {
  if (p_ >= end_) return thrift_fault("Thrift metadata truncated");
  return *p_++;
}

Result<double> ThriftReader::dbl() {
  // The 8 bytes are copied as they lie into the double.
  if (end_ - p_ < 8) return thrift_fault("Thrift metadata truncated");
  double d;
  std::memcpy(&d, p_, 8);
  p_ += 8;
  return d;
}

Result<std::string_view> ThriftReader::binary() {
  SV_ASSIGN(const uint64_t n, varint());
  // The length is checked against the bytes left before the view is made. The view points into the
  // reader's range, so it is valid only while that buffer lives.
  if (n > static_cast<uint64_t>(end_ - p_)) return thrift_fault("Thrift binary length exceeds metadata");
  std::string_view s(reinterpret_cast<const char*>(p_), n);
  p_ += n;
  return s;
}

Status ThriftReader::begin_struct() {
  // Saves the enclosing struct's last id and starts from 0, because field deltas restart in each
  // struct.
  if (last_ids_.size() >= kMaxNesting) return thrift_fault("Thrift structs nested too deeply");
  last_ids_.push_back(last_id_);
  last_id_ = 0;
  return ok_status();
}

void ThriftReader::end_struct() {
  // An unbalanced end_struct is ignored instead of popping an empty stack.
  if (last_ids_.empty()) return;
  last_id_ = last_ids_.back();
  last_ids_.pop_back();
}

Result<bool> ThriftReader::next_field(int16_t& id, TType& type) {
  SV_ASSIGN(const uint8_t h, byte());
  uint8_t t = h & 0x0f;
  // Type nibble 0 is the Stop field that ends a struct.
  if (t == 0) return false;
  if (t > 12) return thrift_fault("Invalid Thrift field type " + std::to_string(t));
  // The high nibble is the id delta from the previous field; 0 means the id follows as a zigzag
  // varint. The header 0x15 after field 2 gives field 3 of type I32.
  uint8_t delta = h >> 4;
  if (delta) {
    id = static_cast<int16_t>(last_id_ + delta);
  } else {
    SV_ASSIGN(const int64_t v, zigzag());
    if (v < INT16_MIN || v > INT16_MAX) return thrift_fault("Invalid Thrift field id");
    id = static_cast<int16_t>(v);
  }
  last_id_ = id;
  type = static_cast<TType>(t);
  return true;
}

Result<uint32_t> ThriftReader::list_begin(TType& elem) {
  SV_ASSIGN(const uint8_t h, byte());
  // Sizes up to 14 sit in the high nibble; 15 means the real size follows as a varint.
  uint64_t n = h >> 4;
  if (n == 15) {
    SV_ASSIGN(n, varint());
  }
  uint8_t t = h & 0x0f;
  if (t > 12 || t == 0) {
    // An empty list with an unknown element type is accepted as empty, since no element needs its
    // type.
    if (n == 0) {
      elem = TType::Byte;
      return uint32_t{0};
    }
    return thrift_fault("Invalid Thrift list element type");
  }
  elem = static_cast<TType>(t);
  // Every element takes at least one byte (booleans and empty structs too).
  if (n > static_cast<uint64_t>(end_ - p_)) return thrift_fault("Thrift list length exceeds metadata");
  return static_cast<uint32_t>(n);
}

Status ThriftReader::skip(TType t, int depth) {
  if (depth > kMaxNesting) return thrift_fault("Thrift values nested too deeply");
  // A boolean inside a list or a map takes one byte of its own.
  auto skip_elem = [&](TType e) -> Status {
    // Booleans inside containers are whole bytes, unlike boolean fields, whose value sits in the
    // type nibble.
    if (e != TType::True && e != TType::False) return skip(e, depth + 1);
    SV_TRY(byte());
    return ok_status();
  };
  switch (t) {
    case TType::True: case TType::False: return ok_status();  // value in the field header
    case TType::Byte: SV_TRY(byte()); return ok_status();
    // All three integer types are varints, so one varint read skips any of them.
    case TType::I16: case TType::I32: case TType::I64: SV_TRY(varint()); return ok_status();
    case TType::Double: SV_TRY(dbl()); return ok_status();
    case TType::Binary: SV_TRY(binary()); return ok_status();
    case TType::List: case TType::Set: {
      TType e;
      SV_ASSIGN(const uint32_t n, list_begin(e));
      for (uint32_t i = 0; i < n; ++i) SV_TRY(skip_elem(e));
      return ok_status();
    }
    case TType::Map: {
      // A map starts with a varint count, then one byte holding the key type in the high nibble
      // and the value type in the low one. That byte is absent when the map is empty.
      SV_ASSIGN(const uint64_t n, varint());
      if (n == 0) return ok_status();
      SV_ASSIGN(const uint8_t kv, byte());
      // Each entry takes at least one byte, so a count beyond the bytes left is refused before
      // looping.
      if (n > static_cast<uint64_t>(end_ - p_)) return thrift_fault("Thrift map length exceeds metadata");
      TType k = static_cast<TType>(kv >> 4), v = static_cast<TType>(kv & 0x0f);
      if ((kv >> 4) > 12 || (kv & 0x0f) > 12) return thrift_fault("Invalid Thrift map types");
      for (uint64_t i = 0; i < n; ++i) {
        SV_TRY(skip_elem(k));
        SV_TRY(skip_elem(v));
      }
      return ok_status();
    }
    case TType::Struct: {
      // A nested struct's field ids need their own delta base, so skipping uses the same id stack
      // as decoding.
      SV_TRY(begin_struct());
      int16_t id;
      TType ft;
      for (;;) {
        SV_ASSIGN(const bool more, next_field(id, ft));
        if (!more) break;
        SV_TRY(skip(ft, depth + 1));
      }
      end_struct();
      return ok_status();
    }
    default: return thrift_fault("Invalid Thrift type");
  }
}

}  // namespace sorvan::parquet
