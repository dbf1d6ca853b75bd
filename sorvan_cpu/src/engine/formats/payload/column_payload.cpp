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

class PayloadCursor {
 public:
  PayloadCursor(std::span<const uint8_t> bytes, PayloadErrorTexts texts) : bytes_(bytes), texts_(texts) {}

  std::size_t left() const { return bytes_.size() - pos_; }

  Error eof(Field f) const {
    if (texts_ == PayloadErrorTexts::Record) return make_error(ErrorKind::Corrupt, "SRVNVER1: unexpected EOF");
    static constexpr const char* kNames[] = {"u8", "u32", "u64", "bytes"};
    return make_error(ErrorKind::Corrupt, fmt::format("Unexpected EOF ({})", kNames[int(f)]));
  }

  Result<uint8_t> u8() {
    if (left() < 1) return eof(Field::U8);
    return bytes_[pos_++];
  }
  Result<uint32_t> u32() {
    if (left() < 4) return eof(Field::U32);
    const uint32_t v = load_le32(bytes_.data() + pos_);
    pos_ += 4;
    return v;
  }
  Result<uint64_t> u64() {
    if (left() < 8) return eof(Field::U64);
    const uint64_t v = load_le64(bytes_.data() + pos_);
    pos_ += 8;
    return v;
  }
  // `n` bytes at the read position; the length is tested before anything is
  // reserved for it.
  Result<std::span<const uint8_t>> bytes(uint64_t n, Field f) {
    if (n > left()) return eof(f);
    auto s = bytes_.subspan(pos_, std::size_t(n));
    pos_ += std::size_t(n);
    return s;
  }

 private:
  std::span<const uint8_t> bytes_;
  std::size_t pos_ = 0;
  PayloadErrorTexts texts_;
};

}  // namespace

Result<Column> decode_column_payload(ColumnType type, uint64_t rows, std::span<const uint8_t> bytes,
                                     PayloadErrorTexts texts) {
  PayloadCursor cur(bytes, texts);
  SV_ASSIGN(const uint64_t data_len, cur.u64());
  SV_ASSIGN(const auto data, cur.bytes(data_len, Field::Bytes));
  SV_ASSIGN(const uint8_t has_offsets, cur.u8());
  std::span<const uint8_t> offsets;
  if (has_offsets == 1) {
    SV_ASSIGN(const uint32_t count, cur.u32());
    SV_ASSIGN(offsets, cur.bytes(uint64_t{4} * count, Field::U32));
  }
  SV_ASSIGN(const uint8_t has_validity, cur.u8());
  std::span<const uint8_t> validity;
  if (has_validity == 1) {
    SV_ASSIGN(const uint64_t validity_len, cur.u64());
    SV_ASSIGN(validity, cur.bytes(validity_len, Field::Bytes));
  }

  Column c(type);
  c.len = rows;
  c.data.append(data.data(), data.size());
  if (has_offsets == 1) {
    c.offsets.emplace();
    c.offsets->resize(offsets.size() / 4);
    if (!offsets.empty()) std::memcpy(c.offsets->data(), offsets.data(), offsets.size());
  }
  if (has_validity == 1) c.validity.emplace(validity.data(), validity.size());
  if (Status s = check_payload_column(c); !s.ok()) {
    const char* prefix = texts == PayloadErrorTexts::Record ? "SRVNVER1: corrupt column payload: "
                                                            : "Corrupt column payload: ";
    return make_error(ErrorKind::Corrupt, prefix + s.error());
  }
  return c;
}

}  // namespace sorvan
