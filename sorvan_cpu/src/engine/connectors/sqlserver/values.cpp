/*
 * Decodes the value layer of a TDS reply: a column's TYPE_INFO into a ColumnInfo, each value's
 * wire framing into a RawValue, and each RawValue into a cell of its ColumnBuilder. read_type_info
 * settles framing, kind and column type once per column; read_raw then uses only the framing to
 * find a value's bytes, either in place in the input or gathered into the sink's scratch string;
 * append_cell uses only the kind to turn them into booleans, integers, doubles, day counts,
 * microsecond timestamps or UTF-8 text. Lengths are checked against the bytes that arrived, and
 * bad sizes are Corrupt errors naming the column.
 */
#include "engine/connectors/sqlserver/values.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "engine/base/byte_order.h"
#include "engine/base/calendar.h"
#include "engine/base/utf8.h"
#include "engine/connectors/sqlserver/wire.h"
#include "engine/frame/schema.h"

namespace sorvan::mssql {

// Protocol faults in these files go through here and so carry ErrorKind::Corrupt.
Error corrupt(std::string text) { return make_error(ErrorKind::Corrupt, std::move(text)); }

// B_VARCHAR / US_VARCHAR: a character count of one or two bytes, then UTF-16LE.
Result<std::string> read_name(TokenInput& in, bool ushort_count) {
  // The count is in characters, not bytes: a count of 3 needs 6 bytes of UTF-16LE, and need() is
  // asked for all of them before any conversion, so a count larger than the reply fails as Corrupt
  // instead of reading past it.
  SV_TRY(in.need(ushort_count ? 2 : 1));
  const std::size_t chars = ushort_count ? in.u16() : in.u8();
  SV_TRY(in.need(chars * 2));
  std::string out;
  append_utf8_from_utf16le(out, in.data(), chars * 2);
  in.skip(chars * 2);
  return out;
}
Status skip_name(TokenInput& in, bool ushort_count) {
  // Same framing as read_name, but the characters are only stepped over, so nothing is allocated
  // for names the reader ignores.
  SV_TRY(in.need(ushort_count ? 2 : 1));
  const std::size_t chars = ushort_count ? in.u16() : in.u8();
  SV_TRY(in.need(chars * 2));
  in.skip(chars * 2);
  return ok_status();
}

namespace {

constexpr int64_t kDaysTo1900 = -25567;      // 1900-01-01 from 1970-01-01
constexpr int64_t kDaysToYear1 = -719162;    // 0001-01-01 from 1970-01-01

// Time of day in units of 10^-scale seconds, as nanoseconds.
int64_t time_nanos(uint64_t units, uint8_t scale) {
  // A count at scale s is multiplied by 10^(9-s): at scale 7 one unit is 100 ns, so 36000000000
  // units, one hour, become 3600000000000 ns.
  return scale <= 9 ? static_cast<int64_t>(units) * power_of_ten_i64(9 - scale) : static_cast<int64_t>(units);
}

// Bytes of a time value by scale: 0 to 2 take 3 bytes, 3 and 4 take 4, 5 to 7 take 5; value sizes
// of time, datetime2 and datetimeoffset are checked against this.
std::size_t time_bytes(uint8_t scale) { return scale <= 2 ? 3 : scale <= 4 ? 4 : 5; }

constexpr int64_t kNanosPerDay = kMicrosPerDay * 1000;

// Whole microseconds since 1970 of a day and a time of day in nanoseconds
// (0 <= nanos < one day), rounded toward negative infinity: a fraction below
// one microsecond is dropped, never carried into the next second or day
// (1969-12-31 23:59:59.9999999 is 23:59:59.999999 of that day).
int64_t micros_of(int64_t days, int64_t nanos) { return days * kMicrosPerDay + nanos / 1000; }

// The decimal value's digits as text ("-123.45") from sign and magnitude.
std::string decimal_text(const uint8_t* p, std::size_t n, uint8_t scale) {
  // The first byte is the sign, 1 for positive; any other byte, or an empty value, renders as
  // negative.
  const bool positive = n > 0 && p[0] == 1;
  unsigned __int128 mag = 0;
  // The remaining bytes are the magnitude, least significant first: bytes 0x39, 0x30 give 0x3039 =
  // 12345. Callers allow at most 16 of them, which fits in 128 bits.
  for (std::size_t i = n; i > 1; --i) mag = (mag << 8) | p[i - 1];
  char digits[64];
  int len = 0;
  do {
    digits[len++] = static_cast<char>('0' + static_cast<int>(mag % 10));
    mag /= 10;
  } while (mag != 0 && len < 60);
  std::string out;
  if (!positive) out.push_back('-');
  for (int i = len - 1; i >= 0; --i) out.push_back(digits[i]);
  // The scale becomes a decimal exponent rather than a point: sign 1, magnitude 12345, scale 2
  // gives "12345e-2", which strtod reads as 123.45.
  if (scale > 0) {
    out += 'e';
    out += '-';
    out += std::to_string(scale);
  }
  return out;
}

double decimal_value(const uint8_t* p, std::size_t n, uint8_t scale) {
  const std::string t = decimal_text(p, n, scale);
  return std::strtod(t.c_str(), nullptr);  // correctly rounded
}

// Windows-1252 code points of the bytes 0x80 to 0x9F (0 where undefined).
constexpr uint16_t kCp1252High[32] = {0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD,
                                      0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};

// Bytes below 0x80 are copied; 0x80 to 0x9F take their code point from kCp1252High; 0xA0 to 0xFF
// are their own code point. Every code point here is below 0x10000, so two or three UTF-8 bytes
// suffice: 0xE9 becomes C3 A9.
void append_cp1252(std::string& out, const uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const uint8_t b = p[i];
    uint32_t cp = b;
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      continue;
    }
    if (b < 0xA0) cp = kCp1252High[b - 0x80];
    if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
}

// Two upper-case hex digits per byte after "0x": bytes 0xAB, 0x01 give "0xAB01", and an empty
// value gives just "0x".
void append_hex(std::string& out, const uint8_t* p, std::size_t n) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += "0x";
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 15]);
  }
}

// Hours, minutes and seconds come from the nanoseconds; the fraction is the raw units modulo
// 10^scale, zero-padded to scale digits: scale 3 with units 3723456 is 3723.456 s, giving
// "01:02:03.456". Scale 0 prints no fraction.
void append_time_text(std::string& out, uint64_t units, uint8_t scale) {
  const int64_t ns = time_nanos(units, scale);
  const int64_t secs = ns / 1000000000;
  out += fmt::format("{:02}:{:02}:{:02}", secs / 3600, secs / 60 % 60, secs % 60);
  if (scale > 0 && scale <= 7) out += fmt::format(".{:0{}}", static_cast<int64_t>(units % static_cast<uint64_t>(power_of_ten_i64(scale))), scale);
}

void append_guid_text(std::string& out, const uint8_t* p) {
  // The first three groups are read little-endian and the last eight bytes are printed in wire
  // order with a dash after the second of them, so bytes 00 01 02 03 lead to "03020100".
  out += fmt::format("{:08X}-{:04X}-{:04X}-", load_le32(p), load_le16(p + 4), load_le16(p + 6));
  for (int i = 8; i < 16; ++i) {
    if (i == 10) out.push_back('-');
    out += fmt::format("{:02X}", p[i]);
  }
}

// The ten-thousandths of a money value: 8 bytes (high half first) or 4.
int64_t money_units(const uint8_t* p, std::size_t n) {
  // With 8 bytes the first four are the high half, so the halves are swapped rather than read as
  // one little-endian integer: bytes 01 00 00 00 00 00 00 00 give 1 << 32. Four bytes are one
  // signed little-endian value.
  return n == 8 ? static_cast<int64_t>((load_le_n(p, 4) << 32) | load_le_n(p + 4, 4)) : static_cast<int32_t>(load_le32(p));
}

void append_double_text(std::string& out, double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, r.ptr);
}

}  // namespace

// ---------------------------------------------------------------- types

ColumnType column_type_for_sqlserver(uint8_t t) {
  using namespace tds;
  // Only the type byte decides: bits are boolean, integers int64, floats, money and decimals
  // float64, date a date and the date-time types timestamps; everything else, time, GUID, text,
  // binary and sql_variant included, is utf8 text.
  switch (t) {
    case BIT:
    case BITN:
      return ColumnType::boolean();
    case INT1:
    case INT2:
    case INT4:
    case INT8:
    case INTN:
      return ColumnType::int64();
    case FLT4:
    case FLT8:
    case FLTN:
    case MONEY:
    case MONEY4:
    case MONEYN:
    case DECIMALN:
    case NUMERICN:
    case DECIMAL:
    case NUMERIC:
      return ColumnType::float64();
    case DATEN:
      return ColumnType::date();
    case DATETIM4:
    case DATETIME:
    case DATETIMN:
    case DATETIME2N:
    case DATETIMEOFFSETN:
      return ColumnType::timestamp();
    default:
      return ColumnType::utf8();
  }
}


// TYPE_INFO of a column description or a returned value.
Status read_type_info(TokenInput& in, ColumnInfo& c) {
  using namespace tds;
  SV_TRY(in.need(1));
  c.type = in.u8();
  c.ctype = column_type_for_sqlserver(c.type);
  // A collation is 5 bytes: a 4-byte little-endian info word, whose bit 26 is taken as the UTF-8
  // flag, then a sort id that is skipped.
  auto collation = [&]() -> Status {
    SV_TRY(in.need(5));
    const uint32_t info = in.u32();
    in.skip(1);  // sort id
    c.utf8_collation = (info >> 26) & 1;
    return ok_status();
  };
  // Each case consumes exactly the TYPE_INFO bytes its type carries, so the next column's
  // description starts at the right byte; an unknown type byte stops the reply as Corrupt because
  // its length can't be known.
  switch (c.type) {
    // NULLTYPE has no bytes in a row; read_raw returns NULL for it without touching the input.
    case NULLTYPE: c.framing = ValueFraming::Fixed; c.max_len = 0; c.kind = CellKind::Null; return ok_status();
    // Fixed types carry no length on the wire; max_len is the exact value size read_raw takes.
    case INT1: c.framing = ValueFraming::Fixed; c.max_len = 1; c.kind = CellKind::Int; return ok_status();
    case BIT: c.framing = ValueFraming::Fixed; c.max_len = 1; c.kind = CellKind::Bit; return ok_status();
    case INT2: c.framing = ValueFraming::Fixed; c.max_len = 2; c.kind = CellKind::Int; return ok_status();
    case INT4: c.framing = ValueFraming::Fixed; c.max_len = 4; c.kind = CellKind::Int; return ok_status();
    case INT8: c.framing = ValueFraming::Fixed; c.max_len = 8; c.kind = CellKind::Int; return ok_status();
    case DATETIM4: c.framing = ValueFraming::Fixed; c.max_len = 4; c.kind = CellKind::DateTime; return ok_status();
    case DATETIME: c.framing = ValueFraming::Fixed; c.max_len = 8; c.kind = CellKind::DateTime; return ok_status();
    case FLT4: c.framing = ValueFraming::Fixed; c.max_len = 4; c.kind = CellKind::Float; return ok_status();
    case FLT8: c.framing = ValueFraming::Fixed; c.max_len = 8; c.kind = CellKind::Float; return ok_status();
    case MONEY: c.framing = ValueFraming::Fixed; c.max_len = 8; c.kind = CellKind::Money; return ok_status();
    case MONEY4: c.framing = ValueFraming::Fixed; c.max_len = 4; c.kind = CellKind::Money; return ok_status();
    case GUID:
    case INTN:
    case BITN:
    case FLTN:
    case MONEYN:
    case DATETIMN:
    case CHAR:
    case VARCHAR:
    case BINARY:
    case VARBINARY: {
      SV_TRY(in.need(1));
      // One length byte gives the largest value size; each row value then carries its own length
      // byte, where 0 means NULL.
      c.max_len = in.u8();
      c.framing = ValueFraming::ByteLen;
      // These types share framing and differ only in kind; CHAR and VARCHAR have no collation
      // here, so utf8_collation keeps its default false.
      c.kind = c.type == GUID ? CellKind::Guid : c.type == INTN ? CellKind::Int : c.type == BITN ? CellKind::Bit
             : c.type == FLTN ? CellKind::Float : c.type == MONEYN ? CellKind::Money
             : c.type == DATETIMN ? CellKind::DateTime : (c.type == CHAR || c.type == VARCHAR) ? CellKind::CodePage
             : CellKind::Binary;
      return ok_status();
    }
    case DECIMALN:
    case NUMERICN:
    case DECIMAL:
    case NUMERIC:
      // Length, precision and scale come in that order; only the scale is used when decoding
      // values.
      SV_TRY(in.need(3));
      c.max_len = in.u8();
      c.precision = in.u8();
      c.scale = in.u8();
      // Scales above 38, the decimal type's limit, fail here.
      if (c.scale > 38) return corrupt(fmt::format("decimal scale {} above 38", c.scale));
      c.framing = ValueFraming::ByteLen;
      c.kind = CellKind::Decimal;
      return ok_status();
    case DATEN:
      // date has no TYPE_INFO bytes after the type; each value still carries a length byte, 3 for
      // a date and 0 for NULL.
      c.framing = ValueFraming::ByteLen;
      c.max_len = 3;
      c.kind = CellKind::Date;
      return ok_status();
    case TIMEN:
    case DATETIME2N:
    case DATETIMEOFFSETN:
      SV_TRY(in.need(1));
      c.scale = in.u8();
      // Scales above 7 fail here, since time_bytes and the fraction printing handle only 0 to 7.
      if (c.scale > 7) return corrupt(fmt::format("time scale {} above 7", c.scale));
      c.framing = ValueFraming::ByteLen;
      c.kind = c.type == TIMEN ? CellKind::Time : c.type == DATETIME2N ? CellKind::DateTime2 : CellKind::DateTimeOffset;
      return ok_status();
    case BIGVARBIN:
    case BIGBINARY:
    case BIGVARCHR:
    case BIGCHAR:
    case NVARCHAR:
    case NCHAR: {
      SV_TRY(in.need(2));
      c.max_len = in.u16();
      const bool text = c.type == BIGVARCHR || c.type == BIGCHAR || c.type == NVARCHAR || c.type == NCHAR;
      // Only the four text types carry a collation; the binary ones go straight on.
      if (text) SV_TRY(collation());
      // A maximum of 0xFFFF marks a (max) type, whose values come as PLP chunks instead of behind
      // a 2-byte length.
      c.framing = c.max_len == 0xFFFF ? ValueFraming::Plp : ValueFraming::UShortLen;
      c.kind = (c.type == NVARCHAR || c.type == NCHAR) ? CellKind::Unicode : text ? CellKind::CodePage : CellKind::Binary;
      return ok_status();
    }
    case TEXT:
    case NTEXT:
    case IMAGE: {
      SV_TRY(in.need(4));
      c.max_len = in.u32();
      if (c.type != IMAGE) SV_TRY(collation());
      SV_TRY(in.need(1));
      const uint8_t parts = in.u8();
      // The table name follows as a part count and that many US_VARCHAR parts, which are only
      // skipped.
      for (uint8_t i = 0; i < parts; ++i) SV_TRY(skip_name(in, true));
      // LongLen values carry a text pointer in each row, which read_raw steps over.
      c.framing = ValueFraming::LongLen;
      c.kind = c.type == NTEXT ? CellKind::Unicode : c.type == TEXT ? CellKind::CodePage : CellKind::Binary;
      return ok_status();
    }
    case XML: {
      SV_TRY(in.need(1));
      // A non-zero byte says a schema follows: database and owner names with one-byte counts, then
      // the collection name with a two-byte count, all skipped.
      if (in.u8() != 0) {
        SV_TRY(skip_name(in, false));
        SV_TRY(skip_name(in, false));
        SV_TRY(skip_name(in, true));
      }
      // XML values always arrive as PLP UTF-16LE, so they become Unicode text.
      c.framing = ValueFraming::Plp;
      c.kind = CellKind::Unicode;
      return ok_status();
    }
    case UDT: {
      // A UDT carries its max length and four names, three with one-byte counts and one with a
      // two-byte count; its values are read as PLP bytes and shown in hex.
      SV_TRY(in.need(2));
      c.max_len = in.u16();
      SV_TRY(skip_name(in, false));
      SV_TRY(skip_name(in, false));
      SV_TRY(skip_name(in, false));
      SV_TRY(skip_name(in, true));
      c.framing = ValueFraming::Plp;
      c.kind = CellKind::Binary;
      return ok_status();
    }
    case SSVARIANT:
      // Only the 4-byte max length follows; each value's own length is bounded by kMaxVariantBytes
      // in read_raw.
      SV_TRY(in.need(4));
      c.max_len = in.u32();
      c.framing = ValueFraming::Variant;
      c.kind = CellKind::Variant;
      return ok_status();
    default:
      return corrupt(fmt::format("unknown data type 0x{:02X}", c.type));
  }
}

namespace {


// A value of n bytes after its length prefix (none when the prefix marks NULL).
Status counted(TokenInput& in, std::size_t n, bool is_null, RawValue& v) {
  // A NULL consumes no bytes after its length prefix.
  if (is_null) {
    v.null = true;
    return ok_status();
  }
  SV_TRY(in.need(n));
  // v.p points into the input's buffer, not a copy: the next need() may erase or reallocate pulled
  // bytes, so the value has to be used before the input reads again.
  v.p = in.data();
  v.n = n;
  in.skip(n);
  return ok_status();
}

}  // namespace

// Appends n bytes of the stream to `scratch`, taken in pieces: memory
// follows the bytes that arrive, not the length a value claims; a value
// that alone outgrows the budget fails. Without scratch the bytes are
// skipped (a value nobody keeps costs no memory).
Status take_pieces(TokenInput& in, std::size_t n, std::string* scratch, const ResultBudget* budget, uint64_t rows) {
  while (n > 0) {
    // Pieces are at most 65536 bytes, so need() never waits for more than one piece at a time:
    // 150000 bytes go as 65536, 65536 and 18928.
    const std::size_t piece = std::min<std::size_t>(n, 1 << 16);
    SV_TRY(in.need(piece));
    if (scratch) {
      scratch->append(reinterpret_cast<const char*>(in.data()), piece);
      // The budget sees the scratch size after each piece, so one oversized value fails as soon as
      // it outgrows the budget instead of after it has all arrived.
      if (budget) SV_TRY(budget->check(scratch->size(), rows));
    }
    in.skip(piece);
    n -= piece;
  }
  return ok_status();
}

namespace {


// The longest sql_variant value (base type, properties and data).
constexpr std::size_t kMaxVariantBytes = 8016;

}  // namespace


Status read_raw(TokenInput& in, const ColumnInfo& c, const ValueSink& sink, RawValue& v) {
  // RawValue is reused across cells, so the NULL flag of the previous cell is cleared first.
  v.null = false;
  switch (c.framing) {
    case ValueFraming::Fixed:
      if (c.kind == CellKind::Null) {
        v.null = true;
        return ok_status();
      }
      // A fixed value's size comes from its type; nothing in the row says how long it is.
      SV_TRY(in.need(c.max_len));
      v.p = in.data();
      v.n = c.max_len;
      in.skip(c.max_len);
      return ok_status();
    case ValueFraming::ByteLen: {  // zero length is NULL for every type framed this way
      SV_TRY(in.need(1));
      const std::size_t n = in.u8();
      return counted(in, n, n == 0, v);
    }
    case ValueFraming::UShortLen: {
      SV_TRY(in.need(2));
      const std::size_t n = in.u16();
      // 0xFFFF marks NULL here; a length of 0 is an empty value, not NULL.
      return counted(in, n, n == 0xFFFF, v);
    }
    case ValueFraming::Variant: {
      SV_TRY(in.need(4));
      const std::size_t n = in.u32();
      // A length above the largest sql_variant is Corrupt before need() waits for any of its
      // bytes.
      if (n > kMaxVariantBytes) return corrupt(fmt::format("column '{}': a sql_variant of {} bytes", c.name, n));
      // For sql_variant a length of 0 is NULL.
      return counted(in, n, n == 0, v);
    }
    case ValueFraming::LongLen: {
      SV_TRY(in.need(1));
      // The first byte is the text pointer's length; 0 means NULL with nothing else in the row.
      const std::size_t ptr = in.u8();
      if (ptr == 0) {
        v.null = true;
        return ok_status();
      }
      // The text pointer and an 8-byte timestamp are skipped, then the 4-byte data length is read.
      SV_TRY(in.need(ptr + 8 + 4));
      in.skip(ptr + 8);
      // The data lands in the sink's scratch rather than the input, so v.p stays valid across
      // later reads until the scratch is next cleared; a sink without scratch skips the bytes and
      // the value has no data.
      if (sink.scratch) sink.scratch->clear();
      SV_TRY(take_pieces(in, in.u32(), sink.scratch, sink.budget, sink.rows));
      v.p = sink.scratch ? reinterpret_cast<const uint8_t*>(sink.scratch->data()) : nullptr;
      v.n = sink.scratch ? sink.scratch->size() : 0;
      return ok_status();
    }
    case ValueFraming::Plp: {
      SV_TRY(in.need(8));
      const uint64_t total = in.u64();
      // An all-ones total marks NULL; otherwise the total is not used at all, and chunks with
      // their own 4-byte lengths are read until a zero-length one, so memory follows the bytes
      // that arrive.
      if (total == ~0ULL) {
        v.null = true;
        return ok_status();
      }
      if (sink.scratch) sink.scratch->clear();
      for (;;) {
        SV_TRY(in.need(4));
        const std::size_t chunk = in.u32();
        if (chunk == 0) break;
        SV_TRY(take_pieces(in, chunk, sink.scratch, sink.budget, sink.rows));
      }
      v.p = sink.scratch ? reinterpret_cast<const uint8_t*>(sink.scratch->data()) : nullptr;
      v.n = sink.scratch ? sink.scratch->size() : 0;
      return ok_status();
    }
  }
  return ok_status();
}

namespace {

Error bad_size(const ColumnInfo& c, std::size_t n) {
  return corrupt(fmt::format("column '{}': a value of {} bytes for data type 0x{:02X}", c.name, n, c.type));
}

// The microseconds of a date-time value; kind and size already checked.
Result<int64_t> timestamp_of(const ColumnInfo& c, CellKind kind, uint8_t scale, const uint8_t* p, std::size_t n) {
  switch (kind) {
    case CellKind::DateTime:
      // datetime is a signed day count from 1900-01-01 followed by a time of day in 1/300 s ticks.
      if (n == 8) {
        const int32_t days = static_cast<int32_t>(load_le32(p));
        const uint32_t ticks = load_le32(p + 4);
        // datetime covers 1753 to 9999; anything far outside is no datetime.
        if (days < -100000 || days > 3000000)
          return corrupt(fmt::format("column '{}': datetime day {} is outside the type's years", c.name, days));
        // Any 32-bit tick count times 10^9 stays below 4.3e18 and fits in int64; dividing after
        // multiplying keeps the steps exact enough: 1 tick is 3333333 ns, 300 ticks exactly one
        // second.
        const int64_t nanos = static_cast<int64_t>(ticks) * 1000000000 / 300;
        if (nanos >= kNanosPerDay)
          return corrupt(fmt::format("column '{}': datetime time of day of {} ticks is a day or more", c.name, ticks));
        // Day 0, tick 0 is 1900-01-01 00:00, that is micros_of(-25567, 0).
        return micros_of(kDaysTo1900 + days, nanos);
      }
      if (n == 4) {
        // smalldatetime is an unsigned 2-byte day count from 1900-01-01 followed by 2 bytes of
        // minutes since midnight.
        const uint16_t minutes = load_le16(p + 2);
        if (minutes >= 24 * 60)
          return corrupt(fmt::format("column '{}': smalldatetime time of day of {} minutes", c.name, minutes));
        return micros_of(kDaysTo1900 + load_le16(p), static_cast<int64_t>(minutes) * 60 * 1000000000LL);
      }
      return bad_size(c, n);
    case CellKind::DateTime2:
    case CellKind::DateTimeOffset: {
      const std::size_t tb = time_bytes(scale);
      // The time comes first, sized by scale, then a 3-byte day count from 0001-01-01;
      // datetimeoffset adds a 2-byte offset that is not read. At scale 7 that is 5 + 3 = 8 bytes,
      // or 10 with the offset.
      const std::size_t want = tb + 3 + (kind == CellKind::DateTimeOffset ? 2 : 0);
      if (n != want) return bad_size(c, n);
      const int64_t nanos = time_nanos(load_le_n(p, tb), scale);
      if (nanos >= kNanosPerDay)
        return corrupt(fmt::format("column '{}': a time of day of {} units at scale {} is a day or more", c.name,
                                   load_le_n(p, tb), scale));
      const int64_t days = kDaysToYear1 + static_cast<int64_t>(load_le_n(p + tb, 3));
      // A datetimeoffset is sent in UTC: the cell is that instant.
      return micros_of(days, nanos);
    }
    default:
      return bad_size(c, n);
  }
}

// The text of a sql_variant value.
Status variant_text(const ColumnInfo& c, const uint8_t* p, std::size_t n, std::string& out) {
  using namespace tds;
  // A sql_variant is a base type byte, a property count, that many property bytes, then the data;
  // the count is checked against n so the data pointer stays inside the value.
  if (n < 2) return bad_size(c, n);
  const uint8_t base = p[0];
  const std::size_t props = p[1];
  if (props > n - 2) return bad_size(c, n);
  const uint8_t* d = p + 2 + props;
  const std::size_t dn = n - 2 - props;
  // Fixed-size base types demand exactly their data length; a mismatch is reported with the whole
  // value's size.
  auto need = [&](std::size_t k) { return dn == k ? ok_status() : Status(bad_size(c, n)); };
  switch (base) {
    // A one-byte integer is unsigned, 0 to 255.
    case INT1: SV_TRY(need(1)); out += std::to_string(d[0]); return ok_status();
    case INT2: SV_TRY(need(2)); out += std::to_string(static_cast<int16_t>(load_le16(d))); return ok_status();
    case INT4: SV_TRY(need(4)); out += std::to_string(static_cast<int32_t>(load_le32(d))); return ok_status();
    case INT8: SV_TRY(need(8)); out += std::to_string(static_cast<int64_t>(load_le_n(d, 8))); return ok_status();
    case BIT: SV_TRY(need(1)); out += d[0] ? "1" : "0"; return ok_status();
    case FLT4: {
      SV_TRY(need(4));
      float f;
      std::memcpy(&f, d, 4);
      // The float is widened to double before printing, so its shortest double text can show more
      // digits than the float had: 0.1f prints as 0.10000000149011612.
      append_double_text(out, f);
      return ok_status();
    }
    case FLT8: {
      SV_TRY(need(8));
      double f;
      std::memcpy(&f, d, 8);
      append_double_text(out, f);
      return ok_status();
    }
    case DECIMALN:
    case NUMERICN: {
      // The properties are precision then scale; the data is the sign byte plus up to 16 magnitude
      // bytes.
      if (props < 2 || dn < 1 || dn > 17) return bad_size(c, n);
      const uint8_t scale = p[3];
      if (scale > 38) return bad_size(c, n);
      // The digits are built at scale 0 and the point inserted by hand: "5" at scale 3 is padded
      // to "0005" and becomes "0.005"; "12345" at scale 2 becomes "123.45".
      std::string digits = decimal_text(d, dn, 0);
      const bool neg = digits[0] == '-';
      if (neg) digits.erase(0, 1);
      if (scale > 0) {
        if (digits.size() <= scale) digits.insert(0, scale + 1 - digits.size(), '0');
        digits.insert(digits.size() - scale, ".");
      }
      if (neg) out.push_back('-');
      out += digits;
      return ok_status();
    }
    case GUID: SV_TRY(need(16)); append_guid_text(out, d); return ok_status();
    case BIGVARCHR:
    case BIGCHAR:
      // Single-byte variant text is decoded as Windows-1252; the collation bytes among its
      // properties are not read.
      append_cp1252(out, d, dn);
      return ok_status();
    case NVARCHAR:
    case NCHAR:
      append_utf8_from_utf16le(out, d, dn);
      return ok_status();
    case DATEN: {
      SV_TRY(need(3));
      // The day count from 0001-01-01 is shifted to days since 1970; when format_date gives no
      // text nothing is appended.
      if (auto t = format_date(kDaysToYear1 + static_cast<int64_t>(load_le_n(d, 3)))) out += *t;
      return ok_status();
    }
    case TIMEN: {
      // The scale is the first property, and the data size must match time_bytes for it.
      if (props < 1 || p[2] > 7 || dn != time_bytes(p[2])) return bad_size(c, n);
      append_time_text(out, load_le_n(d, dn), p[2]);
      return ok_status();
    }
    case DATETIME:
    case DATETIM4:
    case DATETIME2N:
    case DATETIMEOFFSETN: {
      // Only datetime2 and datetimeoffset carry a scale property; datetime and smalldatetime use
      // 0, and timestamp_of tells them apart by size, 8 or 4.
      const uint8_t scale = (base == DATETIME2N || base == DATETIMEOFFSETN) && props >= 1 ? p[2] : 0;
      if (scale > 7) return bad_size(c, n);
      const CellKind k = base == DATETIME2N ? CellKind::DateTime2
                         : base == DATETIMEOFFSETN ? CellKind::DateTimeOffset : CellKind::DateTime;
      SV_ASSIGN(int64_t us, timestamp_of(c, k, scale, d, dn));
      if (auto t = format_timestamp(us, true)) out += *t;
      return ok_status();
    }
    case MONEY:
    case MONEY4: {
      if (dn != 8 && dn != 4) return bad_size(c, n);
      // Money is printed from its ten-thousandths with four decimals.
      out += format_decimal(money_units(d, dn), 4);
      return ok_status();
    }
    default:
      // Binary and any other base type show only the data bytes as hex; the base type and
      // properties are left out.
      append_hex(out, d, dn);
      return ok_status();
  }
}

}  // namespace

// Appends one value to its column.
Status append_cell(ColumnBuilder& b, const ColumnInfo& c, const RawValue& v, std::string& text) {
  if (v.null) {
    b.append_null();
    return ok_status();
  }
  const uint8_t* p = v.p;
  const std::size_t n = v.n;
  switch (c.kind) {
    case CellKind::Bit:
      if (n != 1) return bad_size(c, n);
      b.append_bool(p[0] != 0);
      break;
    case CellKind::Int: {
      int64_t x;
      // One byte is tinyint and unsigned; 2, 4 and 8 bytes are signed, so an INTN column takes its
      // width from each value.
      if (n == 1) x = p[0];
      else if (n == 2) x = static_cast<int16_t>(load_le16(p));
      else if (n == 4) x = static_cast<int32_t>(load_le32(p));
      else if (n == 8) x = static_cast<int64_t>(load_le_n(p, 8));
      else return bad_size(c, n);
      b.append_fixed(x);
      break;
    }
    case CellKind::Float: {
      double x;
      if (n == 4) {
        float f;
        std::memcpy(&f, p, 4);
        x = f;
      } else if (n == 8) {
        std::memcpy(&x, p, 8);
      } else {
        return bad_size(c, n);
      }
      b.append_fixed(x);
      break;
    }
    case CellKind::Money: {
      if (n != 8 && n != 4) return bad_size(c, n);
      // Money is in ten-thousandths: units 12345 give 1.2345.
      b.append_fixed(static_cast<double>(money_units(p, n)) / 10000.0);
      break;
    }
    case CellKind::Decimal:
      // A decimal is a sign byte plus 1 to 16 magnitude bytes, so 2 to 17 bytes in all.
      if (n < 2 || n > 17) return bad_size(c, n);
      b.append_fixed(decimal_value(p, n, c.scale));
      break;
    case CellKind::Date:
      if (n != 3) return bad_size(c, n);
      // Kept as days since 1970: the 3-byte count from 0001-01-01 is shifted by kDaysToYear1, so
      // day 719162 becomes 0.
      b.append_fixed(kDaysToYear1 + static_cast<int64_t>(load_le_n(p, 3)));
      break;
    case CellKind::DateTime:
    case CellKind::DateTime2:
    case CellKind::DateTimeOffset: {
      SV_ASSIGN(int64_t us, timestamp_of(c, c.kind, c.scale, p, n));
      b.append_fixed(us);
      break;
    }
    default: {
      // Text columns: the bytes go straight into the column's data.
      ByteBuffer& data = b.data();
      if (c.kind == CellKind::Unicode) {
        std::size_t at = data.size();
        // Each 2-byte UTF-16 unit gives at most 3 UTF-8 bytes, and a 4-byte surrogate pair gives
        // 4, so n / 2 * 3 bytes suffice; growth doubles the capacity or adds 64 KiB over the need,
        // so many small cells do not reallocate each time.
        if (at + n / 2 * 3 > data.capacity())
          data.reserve(std::max<std::size_t>(data.capacity() * 2, at + n / 2 * 3 + (1 << 16)));
        // The data is sized for the worst case, the converter writes in place, and the size then
        // drops to the bytes written: "AB" in 4 bytes reserves 6 and keeps 2.
        data.resize(at + n / 2 * 3);
        at += utf16le_to_utf8(p, n, data.data() + at);
        data.resize(at);
      } else if (c.kind == CellKind::CodePage && c.utf8_collation && utf8_valid(p, n)) {
        data.append(p, n);
      } else {
        // Every other text is rendered into `text` first.
        text.clear();
        switch (c.kind) {
          case CellKind::CodePage:
            if (c.utf8_collation) append_utf8_lossy(text, std::string_view(reinterpret_cast<const char*>(p), n));
            else append_cp1252(text, p, n);
            break;
          case CellKind::Time:
            // A time value must have the size its scale gives before it is printed.
            if (n != time_bytes(c.scale)) return bad_size(c, n);
            append_time_text(text, load_le_n(p, n), c.scale);
            break;
          case CellKind::Guid:
            if (n != 16) return bad_size(c, n);
            append_guid_text(text, p);
            break;
          case CellKind::Variant: SV_TRY(variant_text(c, p, n, text)); break;
          // Binary values become "0x" hex text.
          default: append_hex(text, p, n); break;
        }
        append_bytes(data, text);
      }
      // The limit is checked after the value is appended, so the cell that takes the column past
      // UINT32_MAX bytes fails as Unsupported.
      if (data.size() > UINT32_MAX)
        return make_error(ErrorKind::Unsupported,
                          fmt::format("text column '{}' holds more than 4 GiB, more than a column can", c.name));
      b.end_text();
    }
  }
  return ok_status();
}

}  // namespace sorvan::mssql
