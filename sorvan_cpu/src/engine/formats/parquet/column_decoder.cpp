#include "engine/formats/parquet/column_decoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "engine/base/calendar.h"
#include "engine/base/shared_store.h"
#include "engine/base/utf8.h"
#include "engine/formats/parquet/codec.h"
#include "engine/formats/parquet/encoding.h"
#include "engine/io/file_util.h"

namespace sorvan::parquet {

namespace {

double half_to_double(uint16_t h) {
  int sign = h >> 15, exp = (h >> 10) & 0x1f, frac = h & 0x3ff;
  double v;
  if (exp == 0) v = std::ldexp(frac, -24);
  else if (exp == 31) v = frac ? NAN : INFINITY;
  else v = std::ldexp(frac + 1024, exp - 25);
  return sign ? -v : v;
}

Status dec_bytes_to_i64(const uint8_t* p, std::size_t n, const std::string& name, int64_t& out) {
  if (n == 0) { out = 0; return ok_status(); }
  bool neg = p[0] & 0x80;
  std::size_t skip = 0;
  while (n - skip > 8) {
    if (p[skip] != (neg ? 0xff : 0x00)) return make_error(fmt::format("Column '{}': decimal value exceeds 64 bits", name));
    ++skip;
  }
  uint64_t v = neg ? ~uint64_t{0} : 0;
  for (std::size_t i = skip; i < n; ++i) v = (v << 8) | p[i];
  if (n - skip == 8 && ((v >> 63) != 0) != neg) return make_error(fmt::format("Column '{}': decimal value exceeds 64 bits", name));
  out = static_cast<int64_t>(v);
  return ok_status();
}

void uuid_text(const uint8_t* p, std::string& s) {
  static const char* hex = "0123456789abcdef";
  s.clear();
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(hex[p[i] >> 4]);
    s.push_back(hex[p[i] & 15]);
  }
}


// The values of one page (or of a dictionary) in engine form. A chunk is
// decoded page by page into one such column, reused from page to page, whose
// rows then go to the chunk's blocks; `flushed` counts the bytes already
// handed on, so the byte limits hold for the whole chunk.
struct Builder {
  const Leaf* leaf = nullptr;
  const ReadOptions* opt = nullptr;
  Column col;
  uint64_t rows = 0;
  bool has_nulls = false;  // col.validity holds this page's marks
  uint64_t flushed = 0;

  bool is_text() const { return leaf->dtype.is_variable(); }
  std::size_t width() const { return leaf->dtype.is_boolean() ? 1 : 8; }

  Status check_bytes(uint64_t more) const {
    if (flushed + col.data.size() + more > opt->max_column_bytes)
      return make_error(fmt::format("Column '{}': values exceed {} bytes in one row group", leaf->name, opt->max_column_bytes));
    return ok_status();
  }

  void push_offset() {
    col.offsets->push_back(static_cast<uint32_t>(col.data.size()));
  }

  // Appends `count` PLAIN fixed-width values (booleans excluded).
  Status append_fixed(const uint8_t* src, std::size_t count) {
    if (count == 0) return ok_status();
    const std::size_t w = plain_width(*leaf);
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
    SV_TRY(check_bytes(count * 8));
    std::size_t at = col.data.size();
    col.data.resize(at + count * 8);
    uint8_t* dst = col.data.data() + at;
    switch (leaf->conv) {
      case Conv::I32:
        for (std::size_t i = 0; i < count; ++i) { int32_t v; std::memcpy(&v, src + 4 * i, 4); int64_t o = v; std::memcpy(dst + 8 * i, &o, 8); }
        break;
      case Conv::U32:
        for (std::size_t i = 0; i < count; ++i) { uint32_t v; std::memcpy(&v, src + 4 * i, 4); int64_t o = v; std::memcpy(dst + 8 * i, &o, 8); }
        break;
      case Conv::I32Mul:
        for (std::size_t i = 0; i < count; ++i) { int32_t v; std::memcpy(&v, src + 4 * i, 4); int64_t o = int64_t{v} * leaf->factor; std::memcpy(dst + 8 * i, &o, 8); }
        break;
      case Conv::I64: case Conv::Double:
        std::memcpy(dst, src, count * 8);
        break;
      case Conv::U64:
        for (std::size_t i = 0; i < count; ++i) {
          uint64_t v; std::memcpy(&v, src + 8 * i, 8);
          if (v > static_cast<uint64_t>(INT64_MAX))
            return make_error(fmt::format("Column '{}': UINT64 value {} does not fit Int64", leaf->name, v));
          std::memcpy(dst + 8 * i, &v, 8);
        }
        break;
      case Conv::I64Mul:
        for (std::size_t i = 0; i < count; ++i) {
          int64_t v; std::memcpy(&v, src + 8 * i, 8);
          int64_t o;
          if (__builtin_mul_overflow(v, leaf->factor, &o))
            return make_error(fmt::format("Column '{}': timestamp {} out of range", leaf->name, v));
          std::memcpy(dst + 8 * i, &o, 8);
        }
        break;
      case Conv::I64Div:
        for (std::size_t i = 0; i < count; ++i) { int64_t v; std::memcpy(&v, src + 8 * i, 8); int64_t o = floor_div(v, leaf->factor); std::memcpy(dst + 8 * i, &o, 8); }
        break;
      case Conv::Int96:
        for (std::size_t i = 0; i < count; ++i) {
          int64_t nanos; int32_t jd;
          std::memcpy(&nanos, src + 12 * i, 8);
          std::memcpy(&jd, src + 12 * i + 8, 4);
          // Far Julian days overflow 64 bits: computed wide, refused when
          // outside the Timestamp range.
          const __int128 wide = (static_cast<__int128>(jd) - 2440588) * 86400000000LL + floor_div(nanos, 1000);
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
        for (std::size_t i = 0; i < count; ++i) { int64_t o; SV_TRY(dec_bytes_to_i64(src + w * i, w, leaf->name, o)); std::memcpy(dst + 8 * i, &o, 8); }
        break;
      default:
        return make_error(fmt::format("Column '{}': internal conversion fault", leaf->name));
    }
    return ok_status();
  }

  // Appends byte-array values given as offsets into a data buffer.
  Status append_arrays(const ByteArrays& a, std::size_t count) {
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
        if (a.offsets[i + 1] - a.offsets[i] != static_cast<uint32_t>(leaf->type_length))
          return make_error(fmt::format("Column '{}': value of the wrong fixed length", leaf->name));
      }
      return append_fixed(a.data.data(), count);
    }
    uint64_t bytes = a.offsets[count];
    SV_TRY(check_bytes(bytes));
    uint32_t base = static_cast<uint32_t>(col.data.size());
    col.data.append(a.data.data(), bytes);
    for (std::size_t i = 0; i < count; ++i) col.offsets->push_back(base + a.offsets[i + 1]);
    return ok_status();
  }

  // PLAIN byte arrays straight from the page.
  Status append_plain_arrays(Bytes in, std::size_t count) {
    if (leaf->conv != Conv::Text) {
      ByteArrays a;
      SV_TRY(decode_plain_byte_arrays(in, count, a));
      return append_arrays(a, count);
    }
    if (in.n / 4 < count) return make_error("Byte array values truncated");
    SV_TRY(check_bytes(in.n - count * 4));
    col.data.reserve(col.data.size() + (in.n - count * 4));
    return walk_plain_byte_arrays(in, count, [&](const uint8_t* p, uint32_t len) -> const char* {
      col.data.append(p, len);
      push_offset();
      return nullptr;
    });
  }
};

// Text values must be UTF-8. ASCII-only ranges pass with one scan; others
// are checked value by value so no value holds a split character.
Status check_text(const Builder& b, std::size_t off_from) {
  if (!b.is_text() || b.leaf->conv == Conv::Uuid) return ok_status();
  const Buffer<uint32_t>& o = *b.col.offsets;
  const std::size_t from = o[off_from], to = b.col.data.size();
  const uint8_t* d = b.col.data.data();
  uint64_t high = 0;
  std::size_t i = from;
  for (; i + 8 <= to; i += 8) {
    uint64_t w;
    std::memcpy(&w, d + i, 8);
    high |= w;
  }
  for (; i < to; ++i) high |= d[i];
  if (!(high & 0x8080808080808080ull)) return ok_status();
  for (std::size_t k = off_from; k + 1 < o.size(); ++k) {
    std::string bad = utf8_error(std::string_view(reinterpret_cast<const char*>(d) + o[k], o[k + 1] - o[k]));
    if (!bad.empty())
      return make_error(fmt::format("Column '{}': value is not UTF-8 text ({})", b.leaf->name, bad));
  }
  return ok_status();
}

struct Dictionary {
  Column values;  // engine-format values
  uint64_t count = 0;
};

Status decode_dictionary(const Leaf& leaf, const ReadOptions& opt, Bytes in, int32_t n, Dictionary& dict) {
  if (n < 0) return make_error("Negative dictionary size");
  if (leaf.phys == PhysicalType::Boolean) return make_error("Dictionary of booleans is not valid");
  Builder b;
  b.leaf = &leaf;
  b.opt = &opt;
  b.col = Column(leaf.dtype);
  if (b.is_text()) { b.col.offsets.emplace(); b.col.offsets->push_back(0); }
  std::size_t count = static_cast<std::size_t>(n);
  if (leaf.phys == PhysicalType::ByteArray) {
    SV_TRY(b.append_plain_arrays(in, count));
  } else {
    std::size_t w = plain_width(leaf);
    if (w == 0 || count > in.n / w) return make_error("Dictionary page truncated");
    SV_TRY(b.append_fixed(in.p, count));
  }
  SV_TRY(check_text(b, 0));
  dict.values = std::move(b.col);
  dict.count = count;
  return ok_status();
}

// Where each PLAIN text value of a page begins, reused from page to page.
thread_local Buffer<uint32_t> t_starts;

// Walks the `nn` PLAIN byte-array values of a text page without copying
// them: starts[i] is where value i's 4-byte length begins, starts[nn] where
// the last value ends, so value i is page bytes [starts[i] + 4,
// starts[i + 1]). The checks, their order and their messages are those of
// decoding the page into a builder: the byte limit, every length against the
// page's end, then UTF-8 (ASCII-only pages pass with one scan), then the
// 4 GiB bound of a row group's text. `bytes` is the values' total size.
Status index_plain_text(const Builder& b, Bytes in, std::size_t nn, Buffer<uint32_t>& starts, uint64_t& bytes) {
  const std::string& name = b.leaf->name;
  if (in.n / 4 < nn) return make_error(fmt::format("Column '{}': Byte array values truncated", name));
  SV_TRY(b.check_bytes(in.n - nn * 4));
  starts.resize(nn + 1);
  uint32_t* st = starts.data();
  const uint8_t* const p = in.p;
  const std::size_t end = in.n;
  std::size_t at = 0;
  uint64_t high = 0;
  for (std::size_t i = 0; i < nn; ++i) {
    st[i] = static_cast<uint32_t>(at);
    if (end - at < 4) return make_error(fmt::format("Column '{}': Byte array length truncated", name));
    const uint32_t len = load_le32(p + at);
    at += 4;
    if (len > end - at) return make_error(fmt::format("Column '{}': Byte array value exceeds the page", name));
    const uint8_t* v = p + at;
    std::size_t k = 0;
    for (; k + 8 <= len; k += 8) {
      uint64_t w;
      std::memcpy(&w, v + k, 8);
      high |= w;
    }
    for (; k < len; ++k) high |= v[k];
    at += len;
  }
  st[nn] = static_cast<uint32_t>(at);
  bytes = at - 4 * uint64_t{nn};
  if (high & 0x8080808080808080ull) {
    for (std::size_t i = 0; i < nn; ++i) {
      std::string bad = utf8_error(
          std::string_view(reinterpret_cast<const char*>(p) + st[i] + 4, st[i + 1] - st[i] - 4));
      if (!bad.empty()) return make_error(fmt::format("Column '{}': value is not UTF-8 text ({})", name, bad));
    }
  }
  if (b.flushed + bytes > UINT32_MAX)
    return make_error(fmt::format("Column '{}': text exceeds 4 GiB in one row group", name));
  return ok_status();
}

// The average bytes a PLAIN text value (its 4-byte length included) must
// take in a page for the page to keep the values as their store: the
// lengths' unused room is then at most 1/16 of it.
constexpr std::size_t kPackedValueBytes = 64;

// Moves the `nn` PLAIN values of a text page (value j at bytes [s[j] + 4,
// s[j + 1]), see index_plain_text) together, in order, to the page's start:
// value j then begins at s[j] - 4j.
void pack_plain_text(uint8_t* page, const uint32_t* s, std::size_t nn) {
  uint8_t* to = page;
  for (std::size_t j = 0; j < nn; ++j) {
    const uint32_t len = s[j + 1] - s[j] - 4;
    std::memmove(to, page + s[j] + 4, len);
    to += len;
  }
}

// The store a page was decompressed into, let go with the page (the blocks
// that borrow from it hold it on).
struct PageStore {
  SharedStore* s = nullptr;
  PageStore() = default;
  PageStore(const PageStore&) = delete;
  PageStore& operator=(const PageStore&) = delete;
  ~PageStore() {
    if (s) s->release();
  }
};

// Dictionary indices of a page, reused by the thread from page to page.
thread_local Buffer<uint32_t> t_indices;

// Decodes the `nn` dictionary indices of a page into idx, each checked
// against the dictionary's size.
Status dictionary_indices(Bytes in, std::size_t nn, const Dictionary* dict, Buffer<uint32_t>& idx) {
  if (!dict) return make_error("Dictionary-encoded page without a dictionary page");
  if (nn == 0) return ok_status();
  if (in.n < 1) return make_error("Dictionary index page truncated");
  int bw = in.p[0];
  if (bw > 32) return make_error(fmt::format("Invalid dictionary index bit width {}", bw));
  idx.resize(nn);
  auto r = decode_rle_hybrid(Bytes{in.p + 1, in.n - 1}, bw, nn, idx.data(), dict->count);
  if (!r.ok()) return make_error("Dictionary index: " + r.error());
  return ok_status();
}

// Decodes `nn` non-null values of one page and appends them densely.
Status decode_values(Builder& b, Encoding enc, Bytes in, std::size_t nn, const Dictionary* dict) {
  const Leaf& leaf = *b.leaf;
  switch (enc) {
    case Encoding::Plain: {
      if (leaf.phys == PhysicalType::Boolean) {
        if (nn > in.n * 8ull) return make_error("Boolean values truncated");
        std::size_t at = b.col.data.size();
        b.col.data.resize(at + nn);
        for (std::size_t i = 0; i < nn; ++i) b.col.data[at + i] = (in.p[i >> 3] >> (i & 7)) & 1;
        return ok_status();
      }
      if (leaf.phys == PhysicalType::ByteArray) return b.append_plain_arrays(in, nn);
      std::size_t w = plain_width(leaf);
      if (nn > in.n / w) return make_error(fmt::format("Page holds fewer than {} values", nn));
      return b.append_fixed(in.p, nn);
    }
    case Encoding::PlainDictionary: case Encoding::RleDictionary: {
      if (nn == 0 && dict) return ok_status();
      Buffer<uint32_t>& idx = t_indices;
      SV_TRY(dictionary_indices(in, nn, dict, idx));
      const Column& dv = dict->values;
      if (b.is_text()) {
        const uint32_t* o = dv.offsets->data();
        uint64_t bytes = 0;
        for (std::size_t i = 0; i < nn; ++i) bytes += o[idx[i] + 1] - o[idx[i]];
        SV_TRY(b.check_bytes(bytes));
        std::size_t at = b.col.data.size();
        b.col.data.resize(at + bytes);
        uint8_t* dst = b.col.data.data() + at;
        const uint8_t* src = dv.data.data();
        std::size_t off_at = b.col.offsets->size();
        b.col.offsets->resize(off_at + nn);
        uint32_t* offs = b.col.offsets->data() + off_at;
        uint32_t pos = static_cast<uint32_t>(at);
        for (std::size_t i = 0; i < nn; ++i) {
          uint32_t s = o[idx[i]], len = o[idx[i] + 1] - s;
          if (len) std::memcpy(dst, src + s, len);
          dst += len;
          pos += len;
          offs[i] = pos;
        }
        return ok_status();
      }
      std::size_t w = b.width();
      SV_TRY(b.check_bytes(nn * w));
      std::size_t at = b.col.data.size();
      b.col.data.resize(at + nn * w);
      if (w == 8) {
        const int64_t* src = dv.values<int64_t>();
        int64_t* dst = reinterpret_cast<int64_t*>(b.col.data.data() + at);
        for (std::size_t i = 0; i < nn; ++i) std::memcpy(dst + i, src + idx[i], 8);
      } else {
        for (std::size_t i = 0; i < nn; ++i) b.col.data[at + i] = dv.data[idx[i]];
      }
      return ok_status();
    }
    case Encoding::Rle: {
      if (leaf.phys != PhysicalType::Boolean) return make_error("RLE value encoding is only valid for booleans");
      if (in.n < 4) return make_error("RLE boolean page truncated");
      uint32_t len = load_le32(in.p);
      if (len > in.n - 4) return make_error("RLE boolean length exceeds the page");
      Buffer<uint32_t> v(nn);
      auto r = decode_rle_hybrid(Bytes{in.p + 4, len}, 1, nn, v.data(), 2);
      if (!r.ok()) return r.take_error();
      std::size_t at = b.col.data.size();
      b.col.data.resize(at + nn);
      for (std::size_t i = 0; i < nn; ++i) b.col.data[at + i] = static_cast<uint8_t>(v[i]);
      return ok_status();
    }
    case Encoding::DeltaBinaryPacked: {
      if (leaf.phys != PhysicalType::Int32 && leaf.phys != PhysicalType::Int64)
        return make_error("DELTA_BINARY_PACKED is only valid for INT32 and INT64");
      Buffer<int64_t> v(nn);
      auto r = decode_delta_binary(in, nn, v.data());
      if (!r.ok()) return r.take_error();
      if (leaf.phys == PhysicalType::Int32) {
        Buffer<int32_t> narrow(nn);
        for (std::size_t i = 0; i < nn; ++i) narrow[i] = static_cast<int32_t>(static_cast<uint32_t>(v[i]));
        return b.append_fixed(reinterpret_cast<const uint8_t*>(narrow.data()), nn);
      }
      return b.append_fixed(reinterpret_cast<const uint8_t*>(v.data()), nn);
    }
    case Encoding::DeltaLengthByteArray: case Encoding::DeltaByteArray: {
      if (leaf.phys != PhysicalType::ByteArray &&
          !(enc == Encoding::DeltaByteArray && leaf.phys == PhysicalType::FixedLenByteArray))
        return make_error("Delta byte-array encoding on a non byte-array column");
      ByteArrays a;
      if (enc == Encoding::DeltaLengthByteArray) SV_TRY(decode_delta_length(in, nn, a));
      else SV_TRY(decode_delta_byte_array(in, nn, a));
      return b.append_arrays(a, nn);
    }
    case Encoding::ByteStreamSplit: {
      std::size_t w = plain_width(leaf);
      if (w == 0 || leaf.phys == PhysicalType::Int96) return make_error("BYTE_STREAM_SPLIT on an unsupported type");
      if (nn > in.n / w) return make_error("BYTE_STREAM_SPLIT values truncated");
      ByteBuffer tmp(nn * w);
      SV_TRY(decode_byte_stream_split(Bytes{in.p, nn * w}, nn, w, tmp.data()));
      return b.append_fixed(tmp.data(), nn);
    }
    default:
      return make_error(fmt::format("Unsupported value encoding {}", static_cast<int>(enc)));
  }
}

// Spreads the `nn` values just appended over the page's `n` rows by their
// definition levels (1 = value present).
void spread_nulls(Builder& b, const uint32_t* defs, std::size_t n, std::size_t nn) {
  const std::size_t r0 = b.rows;
  if (!b.has_nulls) {
    if (!b.col.validity) b.col.validity.emplace();
    b.col.validity->assign(r0, 1);
    b.has_nulls = true;
  }
  ByteBuffer& val = *b.col.validity;
  val.resize(r0 + n);
  for (std::size_t i = 0; i < n; ++i) val[r0 + i] = defs[i] ? 1 : 0;
  if (b.is_text()) {
    Buffer<uint32_t>& o = *b.col.offsets;
    Buffer<uint32_t> dense(o.data() + r0 + 1, nn);
    o.resize(r0 + 1 + n);
    std::size_t j = 0;
    for (std::size_t i = 0; i < n; ++i) o[r0 + 1 + i] = defs[i] ? dense[j++] : o[r0 + i];
    return;
  }
  const std::size_t w = b.width();
  b.col.data.resize((r0 + n) * w);
  uint8_t* base = b.col.data.data() + r0 * w;
  std::size_t j = nn;
  for (std::size_t i = n; i-- > 0;) {
    if (defs[i]) {
      --j;
      if (j != i) std::memmove(base + i * w, base + j * w, w);
    } else {
      std::memset(base + i * w, 0, w);
    }
  }
}

// The text of a chunk's pieces before it moves to its final storage: the
// offsets (each piece's own, from 0) and bytes of every piece one after the
// other. A thread reuses them from chunk to chunk, so they cost no fresh
// pages.
struct TextWork {
  ByteBuffer bytes;
  Buffer<uint32_t> offs;
};

// Whole text pieces move to a shared store once their text reaches about
// this size: small enough that the work buffers stay warm and the allocator
// rounds a store up by little, large enough that a store holds many pieces.
inline constexpr std::size_t kTextStoreBytes = std::size_t{1} << 20;

// The rows of one chunk cut where the frame's blocks begin and end: the
// first piece completes the block the rows before the chunk left open (a
// whole block when they left none), then whole blocks, then the rest. A
// fixed-width piece is allocated when its first rows arrive, at its final
// size. Text pieces are built in the thread's TextWork; the whole blocks
// among them then share exactly sized stores (their slices 8-byte aligned),
// while a first or last piece that only completes a block elsewhere (it is
// copied into that block) gets storage of its own. A piece takes NULL marks
// only when a NULL lands in it.
class Pieces {
 public:
  Pieces(ColumnType dtype, uint64_t rows, uint64_t first_rows, uint64_t block_rows, TextWork& text)
      : dtype_(dtype), left_(rows), next_(std::min(first_rows, rows)), block_(block_rows), text_(text) {
    // Every piece but the first and the last is a whole block; rows already
    // decoded bound the count (a declared row count is not trusted).
    const auto guess = static_cast<std::size_t>(std::min<uint64_t>(rows / block_rows + 2, 1024));
    out_.reserve(guess);
    if (dtype.is_variable()) {
      spans_.reserve(guess);
      text_.bytes.clear();
      text_.offs.clear();
    }
  }

  // Appends rows [0, n) of a page column; `val` holds its NULL marks (or null).
  void take(const Column& page, const ByteBuffer* val, uint64_t n) {
    uint64_t from = 0;
    while (from < n) {
      if (out_.empty() || out_.back().len == cap_) open();
      Column& d = out_.back();
      const uint64_t take = std::min(cap_ - d.len, n - from);
      copy(page, val, from, take, d);
      from += take;
      if (d.len == cap_) close(d);
    }
  }

  // Marks `take` rows just added to d as values, when d keeps NULL marks.
  static void mark_valid(Column& d, uint64_t take) {
    if (!d.validity) return;
    const std::size_t v0 = d.validity->size();
    d.validity->resize(v0 + take);
    std::memset(d.validity->data() + v0, 1, take);
  }

  // Appends n values without NULLs written in place by write(dst, from,
  // take): values [from, from + take) of the page at dst, `w` bytes each.
  template <class Write>
  void take_fixed(uint64_t n, std::size_t w, Write&& write) {
    uint64_t from = 0;
    while (from < n) {
      if (out_.empty() || out_.back().len == cap_) open();
      Column& d = out_.back();
      const uint64_t take = std::min(cap_ - d.len, n - from);
      if (d.data.capacity() == 0) d.data.reserve(cap_ * w);
      const std::size_t at = d.data.size();
      d.data.resize(at + take * w);
      write(d.data.data() + at, from, take);
      mark_valid(d, take);
      d.len += take;
      from += take;
    }
  }

  // Room in the open text piece for `take` more rows of `size` bytes: where
  // the bytes go, the offsets to fill, and the byte position (in the piece)
  // the first of them continues from.
  struct TextRoom {
    uint8_t* dst;
    uint32_t* od;
    uint32_t pos;
  };
  TextRoom text_room(uint64_t take, uint64_t size) {
    ByteBuffer& bytes = text_.bytes;
    Buffer<uint32_t>& offs = text_.offs;
    const std::size_t at = bytes.size();
    bytes.resize(at + size);
    const std::size_t o0 = offs.size();
    offs.resize(o0 + take);
    return {bytes.data() + at, offs.data() + o0, static_cast<uint32_t>(at - spans_.back().b0)};
  }

  // Appends n text values without NULLs, value i being dictionary entry
  // idx[i] (entries at o[k]..o[k+1] in bytes). Each piece is sized exactly.
  void take_dictionary_text(uint64_t n, const uint32_t* idx, const uint32_t* o, const uint8_t* bytes) {
    uint64_t from = 0;
    while (from < n) {
      if (out_.empty() || out_.back().len == cap_) open();
      Column& d = out_.back();
      const uint64_t take = std::min(cap_ - d.len, n - from);
      const uint32_t* ix = idx + from;
      uint64_t size = 0;
      for (uint64_t i = 0; i < take; ++i) size += o[ix[i] + 1] - o[ix[i]];
      auto [dst, od, pos] = text_room(take, size);
      for (uint64_t i = 0; i < take; ++i) {
        const uint32_t s = o[ix[i]], len = o[ix[i] + 1] - s;
        std::memcpy(dst, bytes + s, len);
        dst += len;
        pos += len;
        od[i] = pos;
      }
      mark_valid(d, take);
      d.len += take;
      from += take;
      if (d.len == cap_) close(d);
    }
  }

  // Appends the n rows of a PLAIN text page straight from the page: value
  // j is page bytes [s[j] + 4, s[j + 1]) (see index_plain_text), given to
  // the rows whose definition level is 1 (every row when defs is null); the
  // other rows are NULL. Each piece is sized exactly.
  void take_plain_text(uint64_t n, const uint32_t* defs, const uint32_t* s, const uint8_t* page) {
    take_page_text(n, defs, s, page, nullptr, 0);
  }

  // The same for a page whose values were packed together in `store` from
  // byte `base` (pack_plain_text: value j then begins at base + s[j] - 4j):
  // a whole block borrows its bytes from the store instead of copying them.
  void take_packed_text(uint64_t n, const uint32_t* defs, const uint32_t* s, SharedStore& store, std::size_t base) {
    take_page_text(n, defs, s, nullptr, &store, base);
  }

  std::vector<Column> finish() {
    if (dtype_.is_variable()) store_text();
    return std::move(out_);
  }

 private:
  // Where a text piece lies in the TextWork: offsets [o0, o0 + len + 1),
  // bytes from b0 (none when its bytes are borrowed from a page's store).
  struct TextSpan {
    std::size_t o0, b0;
    bool borrowed = false;
  };

  void take_page_text(uint64_t n, const uint32_t* defs, const uint32_t* s, const uint8_t* page, SharedStore* store,
                      std::size_t base) {
    uint64_t from = 0;
    std::size_t j = 0;  // the next value
    while (from < n) {
      if (out_.empty() || out_.back().len == cap_) open();
      Column& d = out_.back();
      const uint64_t take = std::min(cap_ - d.len, n - from);
      const uint32_t* df = defs ? defs + from : nullptr;
      std::size_t count = take;
      if (df) {
        count = 0;
        for (uint64_t i = 0; i < take; ++i) count += df[i];
      }
      const uint64_t size = (s[j + count] - s[j]) - 4 * uint64_t{count};
      const bool borrow = store && d.len == 0 && take == block_;
      auto [dst, od, pos] = text_room(take, borrow ? 0 : size);
      if (store) {
        // Packed values: the piece's bytes are one run of the store.
        const std::size_t at = base + (s[j] - 4 * std::size_t{j});
        if (borrow) {
          d.data = ByteBuffer::borrow(*store, at, size);
          spans_.back().borrowed = true;
        } else if (size) {
          std::memcpy(dst, store->data() + at, size);
        }
        for (uint64_t i = 0; i < take; ++i) {
          if (!df || df[i]) {
            pos += s[j + 1] - s[j] - 4;
            ++j;
          }
          od[i] = pos;
        }
      } else if (!df) {
        const uint32_t* sj = s + j;
        for (uint64_t i = 0; i < take; ++i) {
          const uint32_t len = sj[i + 1] - sj[i] - 4;
          if (len) std::memcpy(dst, page + sj[i] + 4, len);
          dst += len;
          pos += len;
          od[i] = pos;
        }
        j += take;
      } else {
        for (uint64_t i = 0; i < take; ++i) {
          if (df[i]) {
            const uint32_t len = s[j + 1] - s[j] - 4;
            if (len) std::memcpy(dst, page + s[j] + 4, len);
            dst += len;
            pos += len;
            ++j;
          }
          od[i] = pos;
        }
      }
      mark_levels(d, df, take, count);
      d.len += take;
      from += take;
      if (d.len == cap_) close(d);
    }
  }

  static std::size_t align8(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

  void open() {
    cap_ = next_;
    left_ -= cap_;
    next_ = std::min(block_, left_);
    out_.emplace_back(dtype_);
    if (dtype_.is_variable()) {
      spans_.push_back({text_.offs.size(), text_.bytes.size()});
      text_.offs.push_back(0);
    }
  }

  // A full text piece: once the whole pieces waiting would, with one more of
  // its size, outgrow a store, they move to stores.
  void close(const Column& d) {
    if (!dtype_.is_variable() || d.len != block_) return;
    const std::size_t size = store_bytes(out_.size() - 1);
    waiting_ += size;
    if (waiting_ + size > kTextStoreBytes - SharedStore::kHeader) store_text();
  }

  // The bytes text piece k takes in a store (0: it gets storage of its own).
  std::size_t store_bytes(std::size_t k) const {
    const Column& d = out_[k];
    if (d.len != block_) return 0;
    const std::size_t bytes = spans_[k].borrowed ? 0 : align8(text_.offs[spans_[k].o0 + d.len]);
    return align8((d.len + 1) * 4) + bytes;
  }

  // How much of `left` bytes of pieces the next store takes. The allocator
  // hands out a block above 512 KiB in whole multiples of 512 KiB and a
  // smaller one in multiples of 64 KiB: the pieces go to one store when that
  // rounds up by little, else the store holds just under a multiple of
  // 512 KiB and the rest goes to a smaller one.
  static std::size_t store_budget(std::size_t left) {
    constexpr std::size_t kGrain = std::size_t{512} << 10, kFine = std::size_t{64} << 10;
    const std::size_t whole = left + SharedStore::kHeader;
    if (whole <= kGrain) return left;
    if (whole > kTextStoreBytes) return kTextStoreBytes - SharedStore::kHeader;
    const std::size_t down = whole / kGrain * kGrain;
    if (down + kGrain - whole <= kFine) return left;
    return down - SharedStore::kHeader;
  }

  // Gives the text pieces not yet stored their final storage (see the class
  // comment) and empties the TextWork.
  void store_text() {
    const std::size_t k1 = out_.size();
    std::size_t left = 0;
    for (std::size_t k = stored_; k < k1; ++k) left += store_bytes(k);
    for (std::size_t k = stored_; k < k1;) {
      const std::size_t budget = store_budget(left);
      std::size_t e = k, size = 0;
      while (e < k1 && (size == 0 || size + store_bytes(e) <= budget)) size += store_bytes(e++);
      fill_store(k, e, size);
      left -= size;
      k = e;
    }
    stored_ = k1;
    waiting_ = 0;
    text_.offs.clear();
    text_.bytes.clear();
  }

  // Moves the text of pieces [k0, k1) out of the TextWork: the whole ones
  // into one new store of `size` bytes, the others into storage of their own.
  void fill_store(std::size_t k0, std::size_t k1, std::size_t size) {
    SharedStore* store = size ? SharedStore::create(size) : nullptr;
    std::size_t at = 0;
    for (std::size_t k = k0; k < k1; ++k) {
      Column& d = out_[k];
      const uint32_t* o = text_.offs.data() + spans_[k].o0;
      const uint8_t* bytes = text_.bytes.data() + spans_[k].b0;
      const std::size_t n = d.len + 1, nb = o[d.len];
      if (d.len == block_) {
        std::memcpy(store->data() + at, o, n * 4);
        d.offsets = Buffer<uint32_t>::borrow(*store, at, n);
        at += align8(n * 4);
        if (spans_[k].borrowed) continue;  // its bytes stay in the page's store
        if (nb) std::memcpy(store->data() + at, bytes, nb);
        d.data = ByteBuffer::borrow(*store, at, nb);
        at += align8(nb);
      } else {
        d.offsets.emplace(o, n);
        d.data = ByteBuffer(bytes, nb);
      }
    }
    if (store) store->release();
  }

  // NULL marks of `take` rows just added to d, `values` of them present:
  // defs[i] is 1 for a value, 0 for a NULL (null defs: all values). d gets
  // marks when its first NULL arrives.
  void mark_levels(Column& d, const uint32_t* defs, uint64_t take, uint64_t values) const {
    if (!defs || values == take) {
      mark_valid(d, take);
      return;
    }
    if (!d.validity) {
      d.validity.emplace();
      d.validity->reserve(cap_);
      d.validity->assign(d.len, 1);
    }
    const std::size_t v0 = d.validity->size();
    d.validity->resize(v0 + take);
    uint8_t* v = d.validity->data() + v0;
    for (uint64_t i = 0; i < take; ++i) v[i] = defs[i] ? 1 : 0;
  }

  void copy(const Column& s, const ByteBuffer* val, uint64_t from, uint64_t take, Column& d) {
    const uint64_t at = d.len;
    if (s.offsets) {
      const uint32_t* so = s.offsets->data() + from;
      const uint32_t lo = so[0], bytes = so[take] - lo;
      auto [dst, od, base] = text_room(take, bytes);
      if (bytes) std::memcpy(dst, s.data.data() + lo, bytes);
      for (uint64_t i = 0; i < take; ++i) od[i] = so[i + 1] - lo + base;
    } else {
      const std::size_t w = s.dtype.is_boolean() ? 1 : 8;
      if (d.data.capacity() == 0) d.data.reserve(cap_ * w);
      d.data.append(s.data.data() + from * w, take * w);
    }
    if (val) {
      const uint8_t* v = val->data() + from;
      if (d.validity) {
        d.validity->append(v, take);
      } else if (std::memchr(v, 0, take)) {
        d.validity.emplace();
        d.validity->reserve(cap_);
        d.validity->assign(at, 1);
        d.validity->append(v, take);
      }
    } else if (d.validity) {
      const std::size_t v0 = d.validity->size();
      d.validity->resize(v0 + take);
      std::memset(d.validity->data() + v0, 1, take);
    }
    d.len = at + take;
  }

  ColumnType dtype_;
  uint64_t left_, next_, block_;
  uint64_t cap_ = 0;
  std::vector<Column> out_;
  TextWork& text_;
  std::vector<TextSpan> spans_;  // text: one per piece of out_
  std::size_t stored_ = 0;       // text: pieces of out_ with their final storage
  std::size_t waiting_ = 0;      // text: store bytes of the whole pieces not yet stored
};

// Buffers a thread reuses from chunk to chunk: they stay warm in its cache
// and cost no fresh pages. Larger ones (a large page, a hostile one) are let
// go after their chunk.
struct Scratch {
  ByteBuffer page;
  Buffer<uint32_t> defs;
  Builder b;
  TextWork text;

  void trim() {
    constexpr std::size_t kKeep = kScratchKeep;
    if (page.capacity() > kKeep) page = ByteBuffer();
    if (defs.capacity() * 4 > kKeep) defs = Buffer<uint32_t>();
    if (b.col.data.capacity() > kKeep) b.col.data = ByteBuffer();
    if (b.col.offsets && b.col.offsets->capacity() * 4 > kKeep) b.col.offsets.reset();
    if (b.col.validity && b.col.validity->capacity() > kKeep) b.col.validity.reset();
    if (t_indices.capacity() * 4 > kKeep) t_indices = Buffer<uint32_t>();
    if (t_starts.capacity() * 4 > kKeep) t_starts = Buffer<uint32_t>();
    if (text.bytes.capacity() > kKeep) text.bytes = ByteBuffer();
    if (text.offs.capacity() * 4 > kKeep) text.offs = Buffer<uint32_t>();
  }
};

thread_local Scratch t_scratch;

}  // namespace

namespace {

Result<std::vector<Column>> decode_chunk_pieces(const FileView& f, const Leaf& leaf, const ColumnChunk& cc,
                                               int64_t rg_rows, uint64_t first_rows, uint64_t block_rows,
                                               const ReadOptions& opt, Scratch& sc) {
  if (!cc.file_path.empty()) return make_error(fmt::format("Column '{}': column data in another file is not supported", leaf.name));
  if (!cc.meta) return make_error(fmt::format("Column '{}': column metadata missing", leaf.name));
  const ColumnMetaData& m = *cc.meta;
  if (m.type != leaf.phys) return make_error(fmt::format("Column '{}': chunk type does not match the schema", leaf.name));
  if (m.num_values != rg_rows)
    return make_error(fmt::format("Column '{}': chunk holds {} values for {} rows", leaf.name, m.num_values, rg_rows));
  int64_t start = m.data_page_offset;
  if (m.dictionary_page_offset && *m.dictionary_page_offset > 0 && *m.dictionary_page_offset < start)
    start = *m.dictionary_page_offset;
  if (start < 4 || m.total_compressed_size < 0 || static_cast<uint64_t>(start) > f.n ||
      static_cast<uint64_t>(m.total_compressed_size) > f.n - static_cast<uint64_t>(start))
    return make_error(fmt::format("Column '{}': chunk range lies outside the file", leaf.name));
  std::size_t pos = static_cast<std::size_t>(start);
  const std::size_t end = pos + static_cast<std::size_t>(m.total_compressed_size);
  if (pos < f.at || end - f.at > f.held)
    return make_error(ErrorKind::Internal, fmt::format("Column '{}': chunk bytes were not read", leaf.name));
  const uint8_t* const bytes = f.p;  // holds file bytes [f.at, end)

  Builder& b = sc.b;
  b.leaf = &leaf;
  b.opt = &opt;
  b.col.dtype = leaf.dtype;
  b.col.data.clear();
  b.flushed = 0;
  if (b.is_text()) {
    if (!b.col.offsets) b.col.offsets.emplace();
  } else {
    b.col.offsets.reset();
  }
  std::optional<Dictionary> dict;
  ByteBuffer& page = sc.page;
  Buffer<uint32_t>& defs = sc.defs;
  const uint64_t target = static_cast<uint64_t>(rg_rows);
  Pieces pieces(leaf.dtype, target, first_rows, std::max<uint64_t>(block_rows, 1), sc.text);
  // 8-byte values the engine keeps as the file stores them.
  const bool direct8 = !b.is_text() && b.width() == 8 && plain_width(leaf) == 8 &&
                       (leaf.conv == Conv::I64 || leaf.conv == Conv::Double);
  uint64_t done = 0;  // rows of the chunk decoded so far
  // A PLAIN text page of at least a block's rows and of long values, whose
  // codec can write into memory laid out beforehand, is decompressed into a
  // store of its own; its values are then packed together in place and whole
  // blocks borrow their bytes from it. The thread then needs no page-sized
  // buffer beside the frame's text, and the text is copied once fewer. The
  // store keeps the room of the values' 4-byte lengths unused, so short
  // values (where that room is a large share) take the copying road.
  const bool plain_text = leaf.phys == PhysicalType::ByteArray && leaf.conv == Conv::Text;
  auto packs = [&](Encoding e, std::size_t rows, std::size_t in, std::size_t out) {
    return plain_text && e == Encoding::Plain && rows >= std::max<uint64_t>(block_rows, 1) &&
           out / kPackedValueBytes >= rows && out <= UINT32_MAX && decompresses_into(m.codec, in, out);
  };
  // Decompresses a page's values into the page store or the thread's buffer.
  auto inflate = [&](PageStore& held, bool into_store, const uint8_t* in, std::size_t in_n, std::size_t out_n,
                     Bytes& values) -> Status {
    if (into_store) {
      held.s = SharedStore::create(out_n);
      SV_TRY(decompress_into(m.codec, in, in_n, out_n, held.s->data()));
      values = Bytes{held.s->data(), out_n};
      return ok_status();
    }
    SV_TRY(decompress(m.codec, in, in_n, out_n, page));
    values = Bytes{page.data(), page.size()};
    return ok_status();
  };

  while (done < target) {
    if (pos >= end)
      return make_error(fmt::format("Column '{}': chunk ended after {} of {} values", leaf.name, done, target));
    std::size_t hlen = 0;
    SV_ASSIGN(PageHeader h, read_page_header(bytes + (pos - f.at), end - pos, hlen));
    if (h.compressed_size < 0 || h.uncompressed_size < 0)
      return make_error(fmt::format("Column '{}': negative page size", leaf.name));
    pos += hlen;
    if (static_cast<std::size_t>(h.compressed_size) > end - pos)
      return make_error(fmt::format("Column '{}': page of {} bytes runs past the column chunk", leaf.name, h.compressed_size));
    const uint8_t* payload = bytes + (pos - f.at);
    const std::size_t plen = static_cast<std::size_t>(h.compressed_size);
    pos += plen;

    if (h.type == PageType::DictionaryPage) {
      if (!h.dict) return make_error(fmt::format("Column '{}': dictionary page without its header", leaf.name));
      if (h.dict->encoding != Encoding::Plain && h.dict->encoding != Encoding::PlainDictionary)
        return make_error(fmt::format("Column '{}': unsupported dictionary encoding {}", leaf.name, static_cast<int>(h.dict->encoding)));
      SV_TRY(decompress(m.codec, payload, plen, static_cast<std::size_t>(h.uncompressed_size), page));
      dict.emplace();
      SV_TRY(decode_dictionary(leaf, opt, Bytes{page.data(), page.size()}, h.dict->num_values, *dict));
      continue;
    }
    if (h.type != PageType::DataPage && h.type != PageType::DataPageV2) continue;  // index pages

    std::size_t n = 0;
    Bytes values;
    Encoding enc;
    bool have_defs = false;
    PageStore held;
    if (h.type == PageType::DataPage) {
      if (!h.v1) return make_error(fmt::format("Column '{}': data page without its header", leaf.name));
      if (h.v1->num_values < 0) return make_error(fmt::format("Column '{}': negative value count", leaf.name));
      n = static_cast<std::size_t>(h.v1->num_values);
      enc = h.v1->encoding;
      const auto usize = static_cast<std::size_t>(h.uncompressed_size);
      SV_TRY(inflate(held, packs(enc, n, plen, usize), payload, plen, usize, values));
      if (n > target - done)
        return make_error(fmt::format("Column '{}': pages hold more values than the row group", leaf.name));
      if (leaf.optional) {
        if (h.v1->def_encoding != Encoding::Rle)
          return make_error(fmt::format("Column '{}': unsupported definition level encoding {}", leaf.name, static_cast<int>(h.v1->def_encoding)));
        if (values.n < 4) return make_error(fmt::format("Column '{}': definition levels truncated", leaf.name));
        uint32_t len = load_le32(values.p);
        if (len > values.n - 4) return make_error(fmt::format("Column '{}': definition levels exceed the page", leaf.name));
        if (!levels_all_one(Bytes{values.p + 4, len}, n)) {
          defs.resize(n);
          auto r = decode_rle_hybrid(Bytes{values.p + 4, len}, 1, n, defs.data(), 2);
          if (!r.ok()) return make_error(fmt::format("Column '{}': definition levels: {}", leaf.name, r.error()));
          have_defs = true;
        }
        values.p += 4 + len;
        values.n -= 4 + len;
      }
    } else {
      if (!h.v2) return make_error(fmt::format("Column '{}': data page without its header", leaf.name));
      const DataPageHeaderV2& v2 = *h.v2;
      if (v2.num_values < 0 || v2.def_levels_length < 0 || v2.rep_levels_length < 0 || v2.num_nulls < 0)
        return make_error(fmt::format("Column '{}': negative page field", leaf.name));
      n = static_cast<std::size_t>(v2.num_values);
      enc = v2.encoding;
      if (n > target - done)
        return make_error(fmt::format("Column '{}': pages hold more values than the row group", leaf.name));
      std::size_t lev = static_cast<std::size_t>(v2.def_levels_length) + static_cast<std::size_t>(v2.rep_levels_length);
      if (lev > plen || lev > static_cast<std::size_t>(h.uncompressed_size))
        return make_error(fmt::format("Column '{}': levels exceed the page", leaf.name));
      if (leaf.optional && v2.def_levels_length > 0) {
        const Bytes levels{payload + v2.rep_levels_length, static_cast<std::size_t>(v2.def_levels_length)};
        if (!levels_all_one(levels, n)) {
          defs.resize(n);
          auto r = decode_rle_hybrid(levels, 1, n, defs.data(), 2);
          if (!r.ok()) return make_error(fmt::format("Column '{}': definition levels: {}", leaf.name, r.error()));
          have_defs = true;
        }
      } else if (leaf.optional && v2.num_nulls > 0) {
        return make_error(fmt::format("Column '{}': page has NULLs but no definition levels", leaf.name));
      }
      const uint8_t* vp = payload + lev;
      std::size_t vn = plen - lev;
      std::size_t vexpected = static_cast<std::size_t>(h.uncompressed_size) - lev;
      if (vexpected == 0) {
        // An empty page: nothing to decompress (a codec may refuse zero bytes).
        values = Bytes{vp, 0};
      } else if (v2.is_compressed && m.codec != Codec::Uncompressed) {
        SV_TRY(inflate(held, packs(enc, n, vn, vexpected), vp, vn, vexpected, values));
      } else {
        if (vn != vexpected) return make_error(fmt::format("Column '{}': page size mismatch", leaf.name));
        values = Bytes{vp, vn};
      }
    }

    std::size_t nn = n;
    if (have_defs) {
      nn = 0;
      for (std::size_t i = 0; i < n; ++i) nn += defs[i];
    }
    // Pages without NULLs of 8-byte values stored as the engine keeps them
    // (PLAIN, or dictionary indices) go straight into the blocks.
    if (nn == n && direct8) {
      if (enc == Encoding::Plain) {
        if (nn > values.n / 8) return make_error(fmt::format("Column '{}': Page holds fewer than {} values", leaf.name, nn));
        SV_TRY(b.check_bytes(n * 8));
        const uint8_t* src = values.p;
        pieces.take_fixed(n, 8, [&](uint8_t* dst, uint64_t from, uint64_t take) {
          std::memcpy(dst, src + from * 8, take * 8);
        });
        b.flushed += n * 8;
        done += n;
        continue;
      }
      if ((enc == Encoding::PlainDictionary || enc == Encoding::RleDictionary) && dict) {
        Buffer<uint32_t>& idx = t_indices;
        Status st = dictionary_indices(values, n, &*dict, idx);
        if (!st.ok()) return make_error(fmt::format("Column '{}': {}", leaf.name, st.error()));
        SV_TRY(b.check_bytes(n * 8));
        const uint8_t* dv = dict->values.data.data();
        const uint32_t* ix = idx.data();
        pieces.take_fixed(n, 8, [&](uint8_t* dst, uint64_t from, uint64_t take) {
          for (uint64_t i = 0; i < take; ++i) std::memcpy(dst + 8 * i, dv + 8 * std::size_t{ix[from + i]}, 8);
        });
        b.flushed += n * 8;
        done += n;
        continue;
      }
    }
    if (nn == n && b.is_text() && (enc == Encoding::PlainDictionary || enc == Encoding::RleDictionary) && dict &&
        n > 0) {
      Buffer<uint32_t>& idx = t_indices;
      Status st = dictionary_indices(values, n, &*dict, idx);
      if (!st.ok()) return make_error(fmt::format("Column '{}': {}", leaf.name, st.error()));
      const uint32_t* o = dict->values.offsets->data();
      uint64_t bytes = 0;
      for (std::size_t i = 0; i < n; ++i) bytes += o[idx[i] + 1] - o[idx[i]];
      SV_TRY(b.check_bytes(bytes));
      if (b.flushed + bytes > UINT32_MAX)
        return make_error(fmt::format("Column '{}': text exceeds 4 GiB in one row group", leaf.name));
      pieces.take_dictionary_text(n, idx.data(), o, dict->values.data.data());
      b.flushed += bytes;
      done += n;
      continue;
    }
    // PLAIN text pages go straight into the blocks, with or without NULLs.
    if (plain_text && enc == Encoding::Plain && values.n <= UINT32_MAX) {
      Buffer<uint32_t>& starts = t_starts;
      uint64_t bytes = 0;
      SV_TRY(index_plain_text(b, values, nn, starts, bytes));
      if (held.s) {
        const std::size_t base = static_cast<std::size_t>(values.p - held.s->data());
        pack_plain_text(held.s->data() + base, starts.data(), nn);
        pieces.take_packed_text(n, have_defs ? defs.data() : nullptr, starts.data(), *held.s, base);
      } else {
        pieces.take_plain_text(n, have_defs ? defs.data() : nullptr, starts.data(), values.p);
      }
      b.flushed += bytes;
      done += n;
      continue;
    }
    // A fresh page column.
    b.col.data.clear();
    if (b.is_text()) {
      b.col.offsets->clear();
      b.col.offsets->push_back(0);
    }
    b.rows = 0;
    b.has_nulls = false;
    Status st = decode_values(b, enc, values, nn, dict ? &*dict : nullptr);
    if (!st.ok()) {
      if (st.error().rfind("Column '", 0) == 0) return st.take_error();
      return make_error(fmt::format("Column '{}': {}", leaf.name, st.error()));
    }
    const bool from_dict = enc == Encoding::PlainDictionary || enc == Encoding::RleDictionary;
    if (!from_dict) SV_TRY(check_text(b, 0));
    if (have_defs && nn != n) spread_nulls(b, defs.data(), n, nn);
    if (b.is_text() && b.flushed + b.col.data.size() > UINT32_MAX)
      return make_error(fmt::format("Column '{}': text exceeds 4 GiB in one row group", leaf.name));
    b.col.len = n;
    pieces.take(b.col, b.has_nulls ? &*b.col.validity : nullptr, n);
    b.flushed += b.col.data.size();
    b.col.data.clear();
    done += n;
  }
  return pieces.finish();
}

}  // namespace

Result<std::vector<Column>> decode_chunk(const FileView& f, const Leaf& leaf, const ColumnChunk& cc, int64_t rg_rows,
                                         uint64_t first_rows, uint64_t block_rows, const ReadOptions& opt) {
  Scratch& sc = t_scratch;
  auto r = decode_chunk_pieces(f, leaf, cc, rg_rows, first_rows, block_rows, opt, sc);
  sc.trim();
  return r;
}

}  // namespace sorvan::parquet
