#include "engine/formats/payload/column_payload.h"

#include <bit>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "engine/io/file_util.h"

namespace sorvan {

static_assert(std::endian::native == std::endian::little,
              "offsets are copied as little-endian u32 arrays");

std::size_t column_payload_size(const Column& column) {
  std::size_t n = 8 + column.data.size() + 1 + 1;
  if (column.offsets) n += 4 + std::size_t{4} * uint32_t(column.offsets->size());
  if (column.validity) n += 8 + column.validity->size();
  return n;
}

void append_column_payload(ByteBuffer& out, const Column& column) {
  out.reserve(out.size() + column_payload_size(column));
  put_le<8>(out, uint64_t(column.data.size()));
  out.append(column.data.data(), column.data.size());
  if (column.offsets) {
    // The count field holds the low 32 bits; only that many entries follow.
    const uint32_t count = uint32_t(column.offsets->size());
    put_le<1>(out, 1);
    put_le<4>(out, count);
    out.append(reinterpret_cast<const uint8_t*>(column.offsets->data()), std::size_t{4} * count);
  } else {
    put_le<1>(out, 0);
  }
  if (column.validity) {
    put_le<1>(out, 1);
    put_le<8>(out, uint64_t(column.validity->size()));
    out.append(column.validity->data(), column.validity->size());
  } else {
    put_le<1>(out, 0);
  }
}

ByteBuffer encode_column_payload(const Column& column) {
  ByteBuffer out;
  append_column_payload(out, column);
  return out;
}

Status append_gathered_payload(ByteBuffer& out, ColumnType type, std::span<const Column* const> pieces,
                               std::size_t extra_capacity) {
  // First pass: check each piece and size the record.
  const bool text = type.is_variable();
  const uint64_t width = type.is_boolean() ? 1 : 8;
  uint64_t rows = 0, data_bytes = 0;
  bool any_validity = false;
  for (const Column* c : pieces) {
    if (!(c->dtype == type))
      return make_error(ErrorKind::Type, fmt::format("a piece holds {}, not {}", type_name(c->dtype), type_name(type)));
    if (c->validity) {
      if (c->validity->size() < c->len) return make_error(ErrorKind::Internal, "validity shorter than the rows");
      any_validity = true;
    }
    rows += c->len;
    if (c->len == 0) continue;
    if (text) {
      if (!c->offsets || c->offsets->size() < c->len + 1)
        return make_error(ErrorKind::Internal, "offsets shorter than the rows");
      const uint32_t* o = c->offsets->data();
      for (uint64_t k = 0; k < c->len; ++k)
        if (o[k + 1] < o[k]) return make_error(ErrorKind::Internal, "offsets decrease");
      if (o[c->len] > c->data.size()) return make_error(ErrorKind::Internal, "offsets past the end of data");
      data_bytes += o[c->len] - o[0];
    } else {
      if (c->offsets) return make_error(ErrorKind::Internal, fmt::format("offsets on a {} column", type_name(type)));
      if (c->data.size() / width < c->len) return make_error(ErrorKind::Internal, "data shorter than the rows");
      data_bytes += c->len * width;
    }
  }
  if (text && data_bytes > UINT32_MAX) return make_error(ErrorKind::Unsupported, "Column text exceeds 4 GiB");
  std::size_t size = 8 + data_bytes + 2;
  if (text) size += 4 + 4 * (rows + 1);
  if (any_validity) size += 8 + rows;
  out.reserve(out.size() + size + extra_capacity);

  // Second pass: write.
  put_le<8>(out, data_bytes);
  for (const Column* c : pieces) {
    if (c->len == 0) continue;
    if (text) {
      const uint32_t* o = c->offsets->data();
      out.append(c->data.data() + o[0], o[c->len] - o[0]);
    } else {
      out.append(c->data.data(), c->len * width);
    }
  }
  if (text) {
    put_le<1>(out, 1);
    put_le<4>(out, uint32_t(rows + 1));
    const std::size_t at = out.size();
    out.resize(at + 4 * (rows + 1));
    uint8_t* dst = out.data() + at;
    uint32_t base = 0;
    std::memcpy(dst, &base, 4);
    dst += 4;
    for (const Column* c : pieces) {
      if (c->len == 0) continue;
      const uint32_t* o = c->offsets->data();
      const uint32_t first = o[0];
      for (uint64_t k = 1; k <= c->len; ++k) {
        const uint32_t v = base + (o[k] - first);
        std::memcpy(dst, &v, 4);
        dst += 4;
      }
      base += o[c->len] - first;
    }
  } else {
    put_le<1>(out, 0);
  }
  if (any_validity) {
    put_le<1>(out, 1);
    put_le<8>(out, rows);
    for (const Column* c : pieces) {
      if (c->validity) {
        out.append(c->validity->data(), c->len);
      } else {
        const std::size_t at = out.size();
        out.resize(at + c->len);
        std::memset(out.data() + at, 1, c->len);
      }
    }
  } else {
    put_le<1>(out, 0);
  }
  return ok_status();
}

Status check_payload_column(const Column& c) {
  const uint64_t rows = c.len;
  if (c.dtype.is_variable()) {
    if (!c.offsets) {
      if (rows != 0) return make_error(ErrorKind::Corrupt, fmt::format("{} rows of {} without offsets", rows, type_name(c.dtype)));
    } else {
      const auto& o = *c.offsets;
      if (rows == UINT64_MAX || o.size() != rows + 1)
        return make_error(ErrorKind::Corrupt, fmt::format("{} offsets for {} rows", o.size(), rows));
      for (std::size_t i = 1; i < o.size(); ++i)
        if (o[i] < o[i - 1]) return make_error(ErrorKind::Corrupt, fmt::format("offsets decrease at entry {}", i));
      if (!o.empty() && o.back() > c.data.size())
        return make_error(ErrorKind::Corrupt,
                          fmt::format("offsets end at {}, past the {} data bytes", o.back(), c.data.size()));
    }
  } else {
    if (c.offsets) return make_error(ErrorKind::Corrupt, fmt::format("offsets on a {} column", type_name(c.dtype)));
    const uint64_t width = c.dtype.is_boolean() ? 1 : 8;
    if (rows > UINT64_MAX / width || c.data.size() != rows * width)
      return make_error(ErrorKind::Corrupt, fmt::format("{} data bytes for {} rows of {}", c.data.size(), rows,
                                                        type_name(c.dtype)));
  }
  if (c.validity && c.validity->size() != rows)
    return make_error(ErrorKind::Corrupt, fmt::format("{} validity bytes for {} rows", c.validity->size(), rows));
  return ok_status();
}

namespace {

enum class Field : uint8_t { U8, U32, U64, Bytes };

Error eof(Field f, PayloadErrorTexts texts) {
  if (texts == PayloadErrorTexts::Record) return make_error(ErrorKind::Corrupt, "SRVNVER1: unexpected EOF");
  static constexpr const char* kNames[] = {"u8", "u32", "u64", "bytes"};
  return make_error(ErrorKind::Corrupt, fmt::format("Unexpected EOF ({})", kNames[int(f)]));
}

// Record bytes held in memory.
class SpanSource final : public PayloadByteSource {
 public:
  explicit SpanSource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  std::size_t left() const override { return bytes_.size() - pos_; }
  Status read(uint8_t* dst, std::size_t n) override {
    if (n) std::memcpy(dst, bytes_.data() + pos_, n);
    pos_ += n;
    return ok_status();
  }

 private:
  std::span<const uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// Fields of a record: every read first checks that the bytes are there.
class FieldReader {
 public:
  FieldReader(PayloadByteSource& src, PayloadErrorTexts texts) : src_(src), texts_(texts) {}

  Result<uint64_t> le(int width, Field f) {
    if (src_.left() < std::size_t(width)) return eof(f, texts_);
    uint8_t b[8] = {};
    SV_TRY(src_.read(b, std::size_t(width)));
    return load_le64(b);
  }
  // `n` bytes into `dst` (resized first; nothing is reserved for a length the
  // source cannot hold).
  template <class T>
  Status into(Buffer<T>& dst, uint64_t count, Field f) {
    if (count > src_.left() / sizeof(T)) return eof(f, texts_);
    dst.resize(std::size_t(count));
    return src_.read(reinterpret_cast<uint8_t*>(dst.data()), std::size_t(count) * sizeof(T));
  }

 private:
  PayloadByteSource& src_;
  PayloadErrorTexts texts_;
};

}  // namespace

Result<Column> decode_column_payload_from(ColumnType type, uint64_t rows, PayloadByteSource& source,
                                          PayloadErrorTexts texts) {
  FieldReader r(source, texts);
  Column c(type);
  c.len = rows;
  SV_ASSIGN(const uint64_t data_len, r.le(8, Field::U64));
  SV_TRY(r.into(c.data, data_len, Field::Bytes));
  SV_ASSIGN(const uint64_t has_offsets, r.le(1, Field::U8));
  if (has_offsets == 1) {
    SV_ASSIGN(const uint64_t count, r.le(4, Field::U32));
    c.offsets.emplace();
    SV_TRY(r.into(*c.offsets, count, Field::U32));
  }
  SV_ASSIGN(const uint64_t has_validity, r.le(1, Field::U8));
  if (has_validity == 1) {
    SV_ASSIGN(const uint64_t validity_len, r.le(8, Field::U64));
    c.validity.emplace();
    SV_TRY(r.into(*c.validity, validity_len, Field::Bytes));
  }
  if (Status s = check_payload_column(c); !s.ok()) {
    const char* prefix = texts == PayloadErrorTexts::Record ? "SRVNVER1: corrupt column payload: "
                                                            : "Corrupt column payload: ";
    return make_error(ErrorKind::Corrupt, prefix + s.error());
  }
  return c;
}

Result<Column> decode_column_payload(ColumnType type, uint64_t rows, std::span<const uint8_t> bytes,
                                     PayloadErrorTexts texts) {
  SpanSource source(bytes);
  return decode_column_payload_from(type, rows, source, texts);
}

}  // namespace sorvan
