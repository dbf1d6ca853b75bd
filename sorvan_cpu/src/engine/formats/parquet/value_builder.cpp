/*
 * Converts decoded Parquet values into the engine column held by a Builder. Fixed-width numbers
 * become 8-byte Int64 or Float64 slots, while text is appended to a data buffer with one end
 * offset per value. append_fixed applies the conversion chosen by the schema's Leaf. append_arrays
 * and append_plain_arrays handle byte arrays, sending decimals and fixed-length values on to the
 * fixed-width path. Each append checks the column's byte budget with check_bytes before growing
 * the buffer, and check_text validates UTF-8 in text values appended since a given offset.
 */
#include "engine/formats/parquet/value_builder.h"

#include <cmath>
#include <cstring>
#include <string>

#include "engine/base/byte_order.h"
#include "engine/base/calendar.h"
#include "engine/base/half_float.h"
#include "engine/base/utf8.h"

namespace sorvan::parquet {

namespace {

// Decodes a big-endian two's-complement integer of n bytes. Leading bytes beyond 8 must be pure
// sign extension, all 0x00 or all 0xff. The remaining 1 to 8 bytes are loaded and sign-extended,
// so the bytes 0xff 0x38 give 0xff38 widened to -200. An empty value gives 0.
Status dec_bytes_to_i64(const uint8_t* p, std::size_t n, const std::string& name, int64_t& out) {
  if (n == 0) { out = 0; return ok_status(); }
  bool neg = p[0] & 0x80;
  std::size_t skip = 0;
  while (n - skip > 8) {
    if (p[skip] != (neg ? 0xff : 0x00)) return make_error(fmt::format("Column '{}': decimal value exceeds 64 bits", name));
    ++skip;
  }
  const std::size_t width = n - skip;  // 1..8
  uint64_t v = load_be_n(p + skip, width);
  // A negative value shorter than 8 bytes needs its upper bytes filled with ones.
  if (neg && width < 8) v |= ~uint64_t{0} << (8 * width);
  // With 8 bytes left, the top bit must agree with the sign of the dropped bytes. Otherwise a
  // value such as 0x00 followed by 0x80 and seven more bytes would read as negative.
  if (width == 8 && ((v >> 63) != 0) != neg) return make_error(fmt::format("Column '{}': decimal value exceeds 64 bits", name));
  out = static_cast<int64_t>(v);
  return ok_status();
}

// Writes 16 bytes as 32 lowercase hex digits grouped 8-4-4-4-12, with a hyphen before bytes 4, 6,
// 8 and 10.
void uuid_text(const uint8_t* p, std::string& s) {
  static const char* hex = "0123456789abcdef";
  s.clear();
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(hex[p[i] >> 4]);
    s.push_back(hex[p[i] & 15]);
  }
}

}  // namespace

Status Builder::append_fixed(const uint8_t* src, std::size_t count) {
  // Values arrive packed at plain_width bytes each. A count of 0 returns before anything is
  // appended.
  if (count == 0) return ok_status();
  const std::size_t w = plain_width(*leaf);
  // Text columns (byte strings and UUIDs from fixed-length arrays) get one offset per value
  // instead of 8-byte slots.
  if (is_text()) {
    std::string tmp;
    for (std::size_t i = 0; i < count; ++i) {
      const uint8_t* v = src + i * w;
      if (leaf->conv == Conv::Uuid) { uuid_text(v, tmp); SV_TRY(check_bytes(tmp.size())); append_bytes(col.data, tmp); }
      else { SV_TRY(check_bytes(w)); col.data.append(v, w); }
      push_offset();
    }
    return ok_status();
  }
  // Every non-text conversion produces exactly 8 bytes per value, so the budget check and the
  // resize are done once for the whole batch.
  SV_TRY(check_bytes(count * 8));
  std::size_t at = col.data.size();
  col.data.resize(at + count * 8);
  uint8_t* dst = col.data.data() + at;
  switch (leaf->conv) {
    case Conv::I32:
      // Sign-extended, so a stored -1 stays -1 as Int64.
      for (std::size_t i = 0; i < count; ++i) { int32_t v; std::memcpy(&v, src + 4 * i, 4); int64_t o = v; std::memcpy(dst + 8 * i, &o, 8); }
      break;
    case Conv::U32:
      // Read as uint32, so 0xffffffff becomes 4294967295 rather than -1.
      for (std::size_t i = 0; i < count; ++i) { uint32_t v; std::memcpy(&v, src + 4 * i, 4); int64_t o = v; std::memcpy(dst + 8 * i, &o, 8); }
      break;
    case Conv::I32Mul:
      for (std::size_t i = 0; i < count; ++i) { int32_t v; std::memcpy(&v, src + 4 * i, 4); int64_t o = int64_t{v} * leaf->factor; std::memcpy(dst + 8 * i, &o, 8); }
      break;
    // Stored Int64 and Double values already have the engine's 8-byte layout and are copied in one
    // block.
    case Conv::I64: case Conv::Double:
      std::memcpy(dst, src, count * 8);
      break;
    case Conv::U64:
      for (std::size_t i = 0; i < count; ++i) {
        uint64_t v; std::memcpy(&v, src + 8 * i, 8);
        // Values above INT64_MAX have no Int64 form and fail the whole batch.
        if (v > static_cast<uint64_t>(INT64_MAX))
          return make_error(fmt::format("Column '{}': UINT64 value {} does not fit Int64", leaf->name, v));
        std::memcpy(dst + 8 * i, &v, 8);
      }
      break;
    case Conv::I64Mul:
      for (std::size_t i = 0; i < count; ++i) {
        int64_t v; std::memcpy(&v, src + 8 * i, 8);
        int64_t o;
        // Scaling into microseconds can overflow for far values, which is reported instead of
        // wrapping.
        if (__builtin_mul_overflow(v, leaf->factor, &o))
          return make_error(fmt::format("Column '{}': timestamp {} out of range", leaf->name, v));
        std::memcpy(dst + 8 * i, &o, 8);
      }
      break;
    case Conv::I64Div:
      // floor_div rounds toward negative infinity, so -1500 nanoseconds gives -2 microseconds
      // rather than -1.
      for (std::size_t i = 0; i < count; ++i) { int64_t v; std::memcpy(&v, src + 8 * i, 8); int64_t o = floor_div(v, leaf->factor); std::memcpy(dst + 8 * i, &o, 8); }
      break;
    case Conv::Int96:
      for (std::size_t i = 0; i < count; ++i) {
        int64_t nanos; int32_t jd;
        // Each INT96 value is 8 bytes of nanoseconds followed by a 4-byte Julian day number.
        std::memcpy(&nanos, src + 12 * i, 8);
        std::memcpy(&jd, src + 12 * i + 8, 4);
        // Far Julian days overflow 64 bits: computed wide, refused when
        // outside the Timestamp range.
        const __int128 wide = (static_cast<__int128>(jd) - 2440588) * kMicrosPerDay + floor_div(nanos, 1000);
        if (wide < INT64_MIN || wide > INT64_MAX)
          return make_error(ErrorKind::InvalidInput,
                            fmt::format("Column '{}': INT96 timestamp (Julian day {}) is outside the Timestamp range",
                                        leaf->name, jd));
        const int64_t o = static_cast<int64_t>(wide);
        std::memcpy(dst + 8 * i, &o, 8);
      }
      break;
    case Conv::Float:
      for (std::size_t i = 0; i < count; ++i) { float v; std::memcpy(&v, src + 4 * i, 4); double o = v; std::memcpy(dst + 8 * i, &o, 8); }
      break;
    case Conv::Half:
      for (std::size_t i = 0; i < count; ++i) { uint16_t v; std::memcpy(&v, src + 2 * i, 2); double o = half_to_double(v); std::memcpy(dst + 8 * i, &o, 8); }
      break;
    case Conv::DecBytes:
      // Fixed-length decimals use the column width w for every value.
      for (std::size_t i = 0; i < count; ++i) { int64_t o; SV_TRY(dec_bytes_to_i64(src + w * i, w, leaf->name, o)); std::memcpy(dst + 8 * i, &o, 8); }
      break;
    default:
      // Any conversion without a case above, such as Bool, ends here as an error.
      return make_error(fmt::format("Column '{}': internal conversion fault", leaf->name));
  }
  return ok_status();
}

Status Builder::append_arrays(const ByteArrays& a, std::size_t count) {
  // Decimal byte arrays of any length decode one by one into 8-byte values. The budget is checked
  // for the output size, not for the input bytes.
  if (leaf->conv == Conv::DecBytes) {
    SV_TRY(check_bytes(count * 8));
    for (std::size_t i = 0; i < count; ++i) {
      int64_t o;
      SV_TRY(dec_bytes_to_i64(a.data.data() + a.offsets[i], a.offsets[i + 1] - a.offsets[i], leaf->name, o));
      col.data.append(reinterpret_cast<const uint8_t*>(&o), 8);
    }
    return ok_status();
  }
  if (leaf->phys == PhysicalType::FixedLenByteArray) {
    // Front-coded fixed-width values: every value must have the column width.
    ByteBuffer flat;
    for (std::size_t i = 0; i < count; ++i) {
      // Each value must have the column width before append_fixed reads the data buffer as packed
      // values of that width.
      if (a.offsets[i + 1] - a.offsets[i] != static_cast<uint32_t>(leaf->type_length))
        return make_error(fmt::format("Column '{}': value of the wrong fixed length", leaf->name));
    }
    return append_fixed(a.data.data(), count);
  }
  // a.offsets[count] is taken as the byte total of all count values. Each end offset is shifted by
  // base, the column's size before the append, so base 100 with value ends 3 and 7 pushes 103 and
  // 107.
  uint64_t bytes = a.offsets[count];
  SV_TRY(check_bytes(bytes));
  uint32_t base = static_cast<uint32_t>(col.data.size());
  col.data.append(a.data.data(), bytes);
  for (std::size_t i = 0; i < count; ++i) col.offsets->push_back(base + a.offsets[i + 1]);
  return ok_status();
}

Status Builder::append_plain_arrays(Bytes in, std::size_t count) {
  if (leaf->conv != Conv::Text) {
    ByteArrays a;
    SV_TRY(decode_plain_byte_arrays(in, count, a));
    return append_arrays(a, count);
  }
  // Each PLAIN byte array carries a 4-byte length prefix, so count values need at least 4 * count
  // bytes. The rest of the input bounds the text bytes budgeted and reserved.
  if (in.n / 4 < count) return make_error("Byte array values truncated");
  SV_TRY(check_bytes(in.n - count * 4));
  col.data.reserve(col.data.size() + (in.n - count * 4));
  // Each value is copied and its end offset pushed as the walk reaches it.
  return walk_plain_byte_arrays(in, count, [&](const uint8_t* p, uint32_t len) -> const char* {
    col.data.append(p, len);
    push_offset();
    return nullptr;
  });
}

// off_from indexes the offset where the first unchecked value begins, so only values appended
// since then are scanned.
Status check_text(const Builder& b, std::size_t off_from) {
  // UUID text is produced here as hex digits, and non-text columns hold no strings to check.
  if (!b.is_text() || b.leaf->conv == Conv::Uuid) return ok_status();
  const Buffer<uint32_t>& o = *b.col.offsets;
  const std::size_t from = o[off_from], to = b.col.data.size();
  const uint8_t* d = b.col.data.data();
  uint64_t high = 0;
  std::size_t i = from;
  // ORs eight bytes at a time, then the tail. One test of every byte's high bit then shows whether
  // any byte is non-ASCII.
  for (; i + 8 <= to; i += 8) {
    uint64_t w;
    std::memcpy(&w, d + i, 8);
    high |= w;
  }
  for (; i < to; ++i) high |= d[i];
  if (!(high & 0x8080808080808080ull)) return ok_status();
  // Only when some byte is non-ASCII is each value checked on its own, which catches a multi-byte
  // character split across two values.
  for (std::size_t k = off_from; k + 1 < o.size(); ++k) {
    std::string bad = utf8_error(std::string_view(reinterpret_cast<const char*>(d) + o[k], o[k + 1] - o[k]));
    if (!bad.empty())
      return make_error(fmt::format("Column '{}': value is not UTF-8 text ({})", b.leaf->name, bad));
  }
  return ok_status();
}

}  // namespace sorvan::parquet
