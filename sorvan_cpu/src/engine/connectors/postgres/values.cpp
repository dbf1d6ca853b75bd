/*
 * Turns PostgreSQL result values into engine columns. A result column's type oid picks a
 * ValueKind, which fixes its column type, and for binary COPY a BinaryForm. A ColumnBuilder then
 * reads each value's text or bytes with the matching decoder and appends it, or a NULL cell when
 * it does not read. CopyTextReader and CopyBinaryReader cut rows or tuples out of the server's
 * COPY stream, validate a whole row before appending any field and feed one builder per column.
 * They also weigh the builders against their ResultBudget; finish hands the columns over.
 */
#include "engine/connectors/postgres/values.h"

#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "engine/base/byte_order.h"
#include "engine/base/calendar.h"
#include "engine/base/number_text.h"
#include "engine/connectors/number_cells.h"

namespace sorvan::pg {

// Any oid not listed, text and varchar included, is read from its text as Text.
ValueKind value_kind(unsigned t) {
  switch (t) {
    case oid::kBool: return ValueKind::Bool;
    case oid::kInt2:
    case oid::kInt4:
    case oid::kInt8: return ValueKind::Int;
    case oid::kFloat4: return ValueKind::Float4;
    case oid::kFloat8: return ValueKind::Float8;
    case oid::kNumeric: return ValueKind::Numeric;
    case oid::kMoney: return ValueKind::Money;
    case oid::kDate: return ValueKind::Date;
    case oid::kTimestamp: return ValueKind::Timestamp;
    case oid::kTimestampTz: return ValueKind::TimestampTz;
    case oid::kJson:
    case oid::kJsonb: return ValueKind::Json;
    default: return ValueKind::Text;
  }
}

// Several kinds share a column type (every float or decimal-like kind is Float64, both timestamp
// kinds Timestamp), so the kind, not the column type, decides the decoder.
ColumnType column_type_of(ValueKind k) {
  switch (k) {
    case ValueKind::Bool: return ColumnType::boolean();
    case ValueKind::Int: return ColumnType::int64();
    case ValueKind::Float4:
    case ValueKind::Float8:
    case ValueKind::Numeric:
    case ValueKind::Money: return ColumnType::float64();
    case ValueKind::Date: return ColumnType::date();
    case ValueKind::Timestamp:
    case ValueKind::TimestampTz: return ColumnType::timestamp();
    case ValueKind::Json: return ColumnType::json();
    case ValueKind::Text: break;
  }
  return ColumnType::utf8();
}

ColumnType postgres_column_type(unsigned type_oid) { return column_type_of(value_kind(type_oid)); }

// Bytes marks types whose binary field is their text; None marks types not decoded from binary,
// whose bytes append_binary still reads as text.
BinaryForm binary_form(unsigned t) {
  switch (t) {
    case oid::kBool: return BinaryForm::Bool;
    case oid::kInt2: return BinaryForm::Int2;
    case oid::kInt4: return BinaryForm::Int4;
    case oid::kInt8: return BinaryForm::Int8;
    case oid::kFloat4: return BinaryForm::Float4;
    case oid::kFloat8: return BinaryForm::Float8;
    case oid::kNumeric: return BinaryForm::Numeric;
    case oid::kDate: return BinaryForm::Date;
    case oid::kTimestamp:
    case oid::kTimestampTz: return BinaryForm::Timestamp;
    case oid::kJsonb: return BinaryForm::Jsonb;
    // Types whose binary form is their text: name, text, json, unknown,
    // char(n), varchar.
    case 19: case 25: case oid::kJson: case 705: case 1042: case 1043: return BinaryForm::Bytes;
    default: return BinaryForm::None;
  }
}

// ---------------------------------------------------------------- numbers

// The server writes its numbers bare: no white space is trimmed. Its
// special float texts ("NaN", "Infinity", "-Infinity") are literals of the
// grammar. int2/int4/int8 and float8/numeric texts read as read_int_cell and
// read_float_cell do.
std::optional<double> read_float4(std::string_view s) {
  // The literal is parsed into a float, so rounding happens at float precision; the widening to
  // double is exact.
  float f = 0;
  if (!parse_float_literal(s, f)) return std::nullopt;
  return static_cast<double>(f);
}

std::optional<double> read_money(std::string_view s) {
  bool neg = false;
  std::string digits;
  std::size_t point = std::string::npos;  // digits before the decimal point
  // The decimal point is the last '.' or ',' when the other mark also
  // occurs before it (1,234.56 / 1.234,56), or when it occurs once and is
  // not followed by exactly three digits; a lone mark before three digits
  // is a point when it is '.', a group separator when it is ','.
  std::size_t point_pos = std::string_view::npos;
  // Examples: "$1,234.56" has a ',' before its last '.', so the '.' is the point; "1.234,56"
  // likewise takes the ','; "$1,234" has one ',' before three digits, a group separator, giving
  // 1234; "$1.234" has one '.', a point, giving 1.234; "1,23" has one ',' before two digits, a
  // point.
  const std::size_t last = s.find_last_of(".,");
  if (last != std::string_view::npos) {
    const char mark = s[last];
    const char other = mark == '.' ? ',' : '.';
    std::size_t after = 0;
    for (std::size_t k = last + 1; k < s.size() && s[k] >= '0' && s[k] <= '9'; ++k) ++after;
    const bool once = s.find(mark) == last;
    if (s.find(other) < last) point_pos = last;
    else if (once && (after != 3 || mark == '.')) point_pos = last;
  }
  // Only digits are kept, and the point records how many precede it; any other byte ('$', spaces,
  // group marks, ')') is dropped, and a '-' or '(' anywhere makes the amount negative.
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') digits.push_back(c);
    else if (i == point_pos) point = digits.size();
    else if (c == '-' || c == '(') neg = true;
  }
  // A text without digits is no amount; more than 40 digits is refused before the number text is
  // built.
  if (digits.empty() || digits.size() > 40) return std::nullopt;
  // Digits "123456" with point 4 give "1234.56".
  std::string text = point == std::string::npos ? digits : digits.substr(0, point) + "." + digits.substr(point);
  auto v = read_float_cell(text);
  if (!v) return std::nullopt;
  return neg ? -*v : *v;
}

std::optional<double> read_numeric_binary(std::string_view b) {
  // The header is four 16-bit big-endian words: digit count, weight, sign and a fourth word at
  // offset 6 that this decoder does not read.
  if (b.size() < 8) return std::nullopt;
  const uint16_t ndigits = load_be16(b.data());
  const int16_t weight = static_cast<int16_t>(load_be16(b.data() + 2));
  const uint16_t sign = load_be16(b.data() + 4);
  // The special signs are tested before the length, so NaN and the infinities need no digits.
  if (sign == 0xC000) return std::nan("");
  if (sign == 0xD000) return HUGE_VAL;
  if (sign == 0xF000) return -HUGE_VAL;
  // Only 0 (positive) and 0x4000 (negative) are ordinary signs, and the body must be exactly one
  // 16-bit word per announced digit.
  if ((sign != 0 && sign != 0x4000) || b.size() != 8 + 2 * std::size_t{ndigits}) return std::nullopt;
  // digits (base 10000, four decimal digits each) x 10000^(weight - ndigits + 1),
  // read as decimal text for the correctly rounded double.
  std::string text;
  text.reserve(4 * ndigits + 16);
  if (sign == 0x4000) text.push_back('-');
  // No digits is zero, negative zero under the negative sign.
  if (ndigits == 0) return sign == 0x4000 ? -0.0 : 0.0;
  for (uint16_t i = 0; i < ndigits; ++i) {
    const uint16_t d = load_be16(b.data() + 8 + 2 * i);
    if (d > 9999) return std::nullopt;
    // Each base-10000 digit becomes four decimal digits with leading zeros kept, so the exponent
    // is a multiple of four.
    text.push_back(static_cast<char>('0' + d / 1000));
    text.push_back(static_cast<char>('0' + d / 100 % 10));
    text.push_back(static_cast<char>('0' + d / 10 % 10));
    text.push_back(static_cast<char>('0' + d % 10));
  }
  // Two digits 1 and 5000 at weight 0 give "00015000" with exponent 4*(0-2+1) = -4, that is 1.5.
  text += fmt::format("e{}", 4 * (static_cast<int>(weight) - static_cast<int>(ndigits) + 1));
  return read_float_cell(text);
}

// ---------------------------------------------------------------- calendar

namespace {

// Reads exactly n decimal digits at pos; a shortfall or a non-digit fails and leaves out
// unchanged.
bool digits_at(std::string_view s, std::size_t pos, std::size_t n, unsigned& out) {
  if (pos + n > s.size()) return false;
  unsigned v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  out = v;
  return true;
}

// Strips a trailing " BC"; true when it was there.
bool strip_bc(std::string_view& s) {
  if (s.size() >= 3 && s.substr(s.size() - 3) == " BC") {
    s.remove_suffix(3);
    return true;
  }
  return false;
}

// "YYYY-MM-DD" at the start of s (year: 4 to 7 digits); the day count and the
// bytes used.
bool date_prefix(std::string_view s, bool bc, int64_t& days, std::size_t& used) {
  // Up to seven year digits are taken; fewer than four, or no '-' after them, is not a date.
  std::size_t n = 0;
  int64_t year = 0;
  while (n < s.size() && n < 7 && s[n] >= '0' && s[n] <= '9') year = year * 10 + (s[n++] - '0');
  if (n < 4 || n >= s.size() || s[n] != '-') return false;
  unsigned month, day;
  if (!digits_at(s, n + 1, 2, month) || n + 3 >= s.size() || s[n + 3] != '-' || !digits_at(s, n + 4, 2, day))
    return false;
  // A BC year becomes an astronomical one: "0044-03-15 BC" gives 1 - 44 = -43; year 0 BC does not
  // exist and is refused.
  if (bc) {
    if (year == 0) return false;
    year = 1 - year;  // 1 BC is year 0
  }
  if (year < kMinYear || year > kMaxYear || !valid_civil(year, month, day)) return false;
  days = days_from_civil(year, month, day);
  // The year digits, then "-MM-DD" in six bytes: "2024-03-05" uses 10.
  used = n + 6;
  return true;
}

}  // namespace

std::optional<int64_t> read_date(std::string_view s) {
  // " BC" is stripped first because it ends the server's text, after even a timestamp's offset.
  const bool bc = strip_bc(s);
  int64_t days;
  std::size_t used;
  // The date must take the whole text; any trailing byte makes it unreadable.
  if (!date_prefix(s, bc, days, used) || used != s.size()) return std::nullopt;
  return days;
}

std::optional<int64_t> read_timestamp(std::string_view s) {
  const bool bc = strip_bc(s);
  int64_t days;
  std::size_t p;
  if (!date_prefix(s, bc, days, p)) return std::nullopt;
  unsigned hh, mm, ss;
  if (p >= s.size() || s[p] != ' ' || !digits_at(s, p + 1, 2, hh) || p + 3 >= s.size() || s[p + 3] != ':' ||
      !digits_at(s, p + 4, 2, mm) || p + 6 >= s.size() || s[p + 6] != ':' || !digits_at(s, p + 7, 2, ss))
    return std::nullopt;
  // 24:00:00 is the end of the day.
  if (hh > 24 || mm > 59 || ss > 60 || (hh == 24 && (mm || ss))) return std::nullopt;
  // " HH:MM:SS" is nine bytes.
  p += 9;
  int64_t micros = 0;
  if (p < s.size() && s[p] == '.') {
    ++p;
    std::size_t n = 0;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      // Fraction digits past the sixth are read over and dropped, truncating to microseconds;
      // fewer are padded, so ".5" is 500000 microseconds.
      if (n < 6) micros = micros * 10 + (s[p] - '0');
      ++p, ++n;
    }
    // A '.' with no digit after it is unreadable.
    if (n == 0) return std::nullopt;
    for (; n < 6; ++n) micros *= 10;
  }
  int64_t offset = 0;  // seconds east of UTC
  if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
    const int sign = s[p] == '-' ? -1 : 1;
    unsigned oh, om = 0, os = 0;
    if (!digits_at(s, p + 1, 2, oh)) return std::nullopt;
    p += 3;
    if (p < s.size() && s[p] == ':') {
      if (!digits_at(s, p + 1, 2, om)) return std::nullopt;
      p += 3;
      if (p < s.size() && s[p] == ':') {
        if (!digits_at(s, p + 1, 2, os)) return std::nullopt;
        p += 3;
      }
    }
    // "+05:30" gives 5*3600 + 30*60 = 19800 seconds, subtracted below so the result is UTC;
    // "1970-01-01 00:00:00+01" becomes -3600000000.
    offset = sign * (int64_t{oh} * 3600 + om * 60 + os);
  }
  if (p != s.size()) return std::nullopt;
  // |days| < 2^27, so the seconds and microseconds below cannot overflow.
  const int64_t secs = days * 86400 + int64_t{hh} * 3600 + mm * 60 + ss - offset;
  return secs * 1000000 + micros;
}

// ---------------------------------------------------------------- builders

void ColumnBuilder::append(std::string_view s) {
  switch (kind_) {
    case ValueKind::Bool: {
      // Only these four spellings read; for any other text the second argument is false, so the
      // cell holds no value.
      const bool t = s == "t" || s == "true";
      const bool f = s == "f" || s == "false";
      col_.append_bool(t, t || f);
      return;
    }
    // Each decoder's nullopt goes through append_optional as a NULL cell.
    case ValueKind::Int: col_.append_optional(read_int_cell(s)); return;
    case ValueKind::Float4: col_.append_optional(read_float4(s)); return;
    case ValueKind::Float8:
    case ValueKind::Numeric: col_.append_optional(read_float_cell(s)); return;
    case ValueKind::Money: col_.append_optional(read_money(s)); return;
    case ValueKind::Date: col_.append_optional(read_date(s)); return;
    case ValueKind::Timestamp:
    case ValueKind::TimestampTz: col_.append_optional(read_timestamp(s)); return;
    case ValueKind::Json:
    case ValueKind::Text:
      // A column whose texts would pass 4 GiB keeps the rest as NULL.
      col_.append_text(s);
      return;
  }
}

void ColumnBuilder::append_binary(BinaryForm form, std::string_view b) {
  const char* p = b.data();
  const std::size_t n = b.size();
  switch (form) {
    case BinaryForm::Bool:
      // A field of any size but one byte holds no value; any nonzero byte is true.
      col_.append_bool(n == 1 && p[0] != 0, n == 1);
      return;
    case BinaryForm::Int2:
    case BinaryForm::Int4:
    case BinaryForm::Int8: {
      // The width follows the form, and a field of another width holds no value; the signed casts
      // sign-extend, so an int2 of 0xFFFF reads as -1.
      const std::size_t w = form == BinaryForm::Int2 ? 2 : form == BinaryForm::Int4 ? 4 : 8;
      int64_t v = 0;
      if (n == w)
        v = w == 2   ? static_cast<int16_t>(load_be16(p))
            : w == 4 ? static_cast<int32_t>(load_be32(p))
                     : static_cast<int64_t>(load_be64(p));
      col_.append_fixed(v, n == w);
      return;
    }
    case BinaryForm::Float4: {
      float f = 0;
      if (n == 4) {
        const uint32_t u = load_be32(p);
        // The big-endian bits are copied into the float unchanged, so NaN and the infinities pass
        // through.
        std::memcpy(&f, &u, 4);
      }
      col_.append_fixed(static_cast<double>(f), n == 4);
      return;
    }
    case BinaryForm::Float8: {
      double d = 0;
      if (n == 8) {
        const uint64_t u = load_be64(p);
        std::memcpy(&d, &u, 8);
      }
      col_.append_fixed(d, n == 8);
      return;
    }
    case BinaryForm::Numeric: {
      col_.append_optional(read_numeric_binary(b));
      return;
    }
    case BinaryForm::Date: {
      // Days since 2000-01-01; the extremes are -infinity and infinity.
      constexpr int64_t kEpochShift = 10957;
      bool ok = n == 4;
      int64_t days = 0;
      if (ok) {
        const int32_t v = static_cast<int32_t>(load_be32(p));
        // The two extreme int32 values, the infinities, become NULL cells, as do days outside the
        // calendar's range.
        ok = v != INT32_MIN && v != INT32_MAX;
        // The shift moves days from the 2000-01-01 epoch to the 1970-01-01 epoch that read_date
        // also returns.
        days = int64_t{v} + kEpochShift;
        ok = ok && calendar_days_in_range(days);
      }
      col_.append_fixed<int64_t>(ok ? days : 0, ok);
      return;
    }
    case BinaryForm::Timestamp: {
      // Microseconds since 2000-01-01 00:00:00; the extremes are the infinities.
      constexpr int64_t kEpochShift = 946684800000000;
      bool ok = n == 8;
      int64_t micros = 0;
      if (ok) {
        const int64_t v = static_cast<int64_t>(load_be64(p));
        // The shift is added with an overflow check, then the day of the result (floor_div, so
        // times before 1970 round down to their day) must lie in the calendar's range.
        ok = v != INT64_MIN && v != INT64_MAX && !__builtin_add_overflow(v, kEpochShift, &micros) &&
             calendar_days_in_range(floor_div(micros, kMicrosPerDay));
      }
      col_.append_fixed<int64_t>(ok ? micros : 0, ok);
      return;
    }
    // Only version 1 is read, as the text after that byte; an empty field or another version is a
    // NULL cell.
    case BinaryForm::Jsonb:
      // A version byte (1), then the text.
      if (n >= 1 && p[0] == 1) append(b.substr(1));
      else append_null();
      return;
    case BinaryForm::Bytes:
    case BinaryForm::None:
      // Text-like and undecodable forms take the text path, so their bytes are read as a text
      // value of the builder's kind.
      append(b);
      return;
  }
}

// ---------------------------------------------------------------- COPY text

namespace {

// Into a std::string or a ByteBuffer (the reader's, whose allocation
// failure is an exception to catch).
template <class Out>
void pg_unescape_into(std::string_view f, Out& out) {
  using Byte = typename Out::value_type;
  auto put = [&](char ch) { out.push_back(static_cast<Byte>(ch)); };
  // out is cleared first, so one buffer serves every field.
  out.clear();
  for (std::size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    // A backslash as the last byte has nothing to escape and is kept.
    if (c != '\\' || i + 1 == f.size()) {
      put(c);
      continue;
    }
    c = f[++i];
    switch (c) {
      case 'b': put('\b'); break;
      case 'f': put('\f'); break;
      case 'n': put('\n'); break;
      case 'r': put('\r'); break;
      case 't': put('\t'); break;
      case 'v': put('\v'); break;
      case 'x': {
        // At most two hex digits are taken ("\x41z" gives byte 0x41 then 'z'); "\x" without a hex
        // digit stands for 'x'.
        unsigned v = 0, n = 0;
        while (n < 2 && i + 1 < f.size() && std::isxdigit(static_cast<unsigned char>(f[i + 1]))) {
          const char h = f[++i];
          v = v * 16 + static_cast<unsigned>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
          ++n;
        }
        if (n == 0) put('x');
        else put(static_cast<char>(v));
        break;
      }
      default:
        // One to three octal digits, masked to a byte: "\777" (511) gives 0xFF.
        if (c >= '0' && c <= '7') {
          unsigned v = static_cast<unsigned>(c - '0'), n = 1;
          while (n < 3 && i + 1 < f.size() && f[i + 1] >= '0' && f[i + 1] <= '7') {
            v = v * 8 + static_cast<unsigned>(f[++i] - '0');
            ++n;
          }
          put(static_cast<char>(v & 0xFF));
        } else {
          // Any other escaped byte, a backslash included, stands for itself.
          put(c);
        }
    }
  }
}

}  // namespace

void unescape_copy_field(std::string_view f, std::string& out) { pg_unescape_into(f, out); }

namespace {

// A row this large is weighed at once, not only every kCheckRows rows, so
// a few huge rows cannot carry the columns far past the budget.
constexpr std::size_t kPgLargeRow = 64 << 10;

// The bytes held by all builders, the figure the budget weighs.
uint64_t pg_builders_bytes(const std::vector<ColumnBuilder>& builders) {
  uint64_t n = 0;
  for (const ColumnBuilder& b : builders) n += b.bytes();
  return n;
}

}  // namespace

CopyTextReader::CopyTextReader(std::vector<ValueKind> kinds, ResultBudget budget) : budget_(budget) {
  builders_.reserve(kinds.size());
  // One builder per result column, in column order.
  for (ValueKind k : kinds) builders_.emplace_back(k);
}

Status CopyTextReader::add_row(std::string_view row) {
  // Only one trailing line feed is removed; a carriage return stays in the last field.
  if (!row.empty() && row.back() == '\n') row.remove_suffix(1);
  const std::size_t n = builders_.size();
  // Split first, so a malformed row appends nothing.
  fields_.clear();
  std::size_t pos = 0;
  for (;;) {
    // memchr finds each tab; the last field runs to the end of the row.
    const void* tab = pos < row.size() ? std::memchr(row.data() + pos, '\t', row.size() - pos) : nullptr;
    const std::size_t stop = tab ? static_cast<std::size_t>(static_cast<const char*>(tab) - row.data()) : row.size();
    fields_.push_back(row.substr(pos, stop - pos));
    if (!tab) break;
    pos = stop + 1;
    // Splitting stops once one field more than the columns is found, so an overlong row costs at
    // most n + 1 views.
    if (fields_.size() > n) break;
  }
  // With no columns an empty row splits into one empty field; clearing it makes such a row a valid
  // row of zero fields.
  if (n == 0 && row.empty()) fields_.clear();
  if (fields_.size() != n) {
    // rows_ is the zero-based index of this row, since it grows only after a row is appended.
    if (fields_.size() > n)
      return make_error(ErrorKind::Corrupt, fmt::format("COPY row {} has more than {} fields", rows_, n));
    return make_error(ErrorKind::Corrupt, fmt::format("COPY row {} has {} fields, expected {}", rows_, fields_.size(), n));
  }
  for (std::size_t c = 0; c < n; ++c) {
    const std::string_view field = fields_[c];
    // Only the exact bytes \N are NULL; an empty field is an empty text.
    if (field == "\\N") {
      builders_[c].append_null();
    } else if (!field.empty() && std::memchr(field.data(), '\\', field.size())) {
      // Only fields holding a backslash are unescaped into scratch_; the others are appended as
      // they stand.
      pg_unescape_into(field, scratch_);
      builders_[c].append(std::string_view(reinterpret_cast<const char*>(scratch_.data()), scratch_.size()));
    } else {
      builders_[c].append(field);
    }
  }
  ++rows_;
  // Weighing walks every builder, so it runs only on due rows or after a row of at least
  // kPgLargeRow bytes.
  if (ResultBudget::due(rows_) || row.size() >= kPgLargeRow)
    return budget_.check(pg_builders_bytes(builders_), rows_);
  return ok_status();
}

// check_field rejects a field of a fixed-size form whose size differs from this.
std::size_t binary_field_size(BinaryForm form) {
  switch (form) {
    case BinaryForm::Bool: return 1;
    case BinaryForm::Int2: return 2;
    case BinaryForm::Int4:
    case BinaryForm::Float4:
    case BinaryForm::Date: return 4;
    case BinaryForm::Int8:
    case BinaryForm::Float8:
    case BinaryForm::Timestamp: return 8;
    case BinaryForm::Numeric:
    case BinaryForm::Jsonb:
    case BinaryForm::Bytes:
    case BinaryForm::None: break;
  }
  return 0;
}

namespace {

const char* pg_binary_form_name(BinaryForm form) {
  switch (form) {
    case BinaryForm::Bool: return "bool";
    case BinaryForm::Int2: return "int2";
    case BinaryForm::Int4: return "int4";
    case BinaryForm::Int8: return "int8";
    case BinaryForm::Float4: return "float4";
    case BinaryForm::Float8: return "float8";
    case BinaryForm::Numeric: return "numeric";
    case BinaryForm::Date: return "date";
    case BinaryForm::Timestamp: return "timestamp";
    case BinaryForm::Jsonb: return "jsonb";
    case BinaryForm::Bytes:
    case BinaryForm::None: break;
  }
  return "text";
}

}  // namespace

CopyBinaryReader::CopyBinaryReader(const std::vector<ValueKind>& kinds, std::vector<BinaryForm> forms,
                                   ResultBudget budget, std::vector<std::string> names)
    : budget_(budget), names_(std::move(names)), forms_(std::move(forms)) {
  builders_.reserve(kinds.size());
  for (ValueKind k : kinds) builders_.emplace_back(k);
  // forms_ is fitted to the kinds: missing forms are Bytes, read as text, and extra ones are
  // dropped.
  forms_.resize(kinds.size(), BinaryForm::Bytes);
}

Status CopyBinaryReader::check_field(std::size_t c, std::string_view f) const {
  const BinaryForm form = forms_[c];
  const std::size_t want = binary_field_size(form);
  std::string why;
  if (want != 0 && f.size() != want) {
    why = fmt::format("has a field of {} bytes, its type has {}", f.size(), want);
  } else if (form == BinaryForm::Numeric) {
    // A header of four 16-bit words, then as many 16-bit digits as the
    // first word says.
    const std::size_t digits = f.size() >= 2 ? load_be16(f.data()) : 0;
    // A 12-byte field announcing 2 digits fits; one announcing 3 is an error.
    if (f.size() < 8 || f.size() != 8 + 2 * digits)
      why = f.size() < 8 ? fmt::format("has a field of {} bytes, shorter than its 8-byte header", f.size())
                         : fmt::format("has a field of {} bytes that announces {} digits", f.size(), digits);
  }
  if (why.empty()) return ok_status();
  // A column is named by its quoted name when names were given, else by its 1-based position.
  const std::string name = c < names_.size() ? fmt::format("'{}'", names_[c]) : fmt::format("{}", c + 1);
  return make_error(ErrorKind::Corrupt,
                    fmt::format("COPY binary data: column {} ({}) {} (row {})", name, pg_binary_form_name(form), why, rows_));
}

Status CopyBinaryReader::add_bytes(std::string_view b) {
  auto corrupt = [&](const char* what) {
    return make_error(ErrorKind::Corrupt, fmt::format("COPY binary data: {} (row {})", what, rows_));
  };
  std::size_t p = 0;
  if (!header_done_) {
    // After the signature, a 32-bit flags word (bytes 11 to 14, not read) and a 32-bit extension
    // length at byte 15 give 19 fixed bytes before the extension.
    static constexpr char kSignature[] = "PGCOPY\n\377\r\n";  // and a NUL: 11 bytes
    // The header must come whole in the first piece; memcmp covers the ten visible bytes and b[10]
    // the NUL.
    if (b.size() < 19 || std::memcmp(b.data(), kSignature, 10) != 0 || b[10] != '\0') return corrupt("no header");
    const uint32_t ext = load_be32(b.data() + 15);
    // b.size() - 19 cannot underflow after the size check, and the comparison keeps 19 + ext
    // within the piece.
    if (ext > b.size() - 19) return corrupt("header extension runs past the data");
    p = 19 + ext;
    header_done_ = true;
  }
  const std::size_t n = builders_.size();
  while (p < b.size()) {
    // After the trailer, any further byte, in this piece or a later one, is an error.
    if (ended_) return corrupt("data after the trailer");
    if (b.size() - p < 2) return corrupt("truncated tuple");
    const std::size_t tuple_start = p;
    // The count is read as signed so the trailer's -1 can be told from a field count.
    const int16_t count = static_cast<int16_t>(load_be16(b.data() + p));
    p += 2;
    if (count == -1) {
      ended_ = true;
      continue;
    }
    // A negative count converts to a huge size and cannot equal n.
    if (static_cast<std::size_t>(count) != n || count < 0) return corrupt("field count differs from the columns");
    // Split first, so a malformed tuple appends nothing.
    fields_.assign(n, std::string_view());
    nulls_.assign(n, false);
    for (std::size_t c = 0; c < n; ++c) {
      if (b.size() - p < 4) return corrupt("truncated tuple");
      const int32_t len = static_cast<int32_t>(load_be32(b.data() + p));
      p += 4;
      // A length of -1 is NULL and is followed by no bytes.
      if (len == -1) {
        nulls_[c] = true;
        continue;
      }
      // The length is compared with what remains, so no field reaches past the piece.
      if (len < 0 || static_cast<std::size_t>(len) > b.size() - p) return corrupt("field runs past the data");
      fields_[c] = b.substr(p, static_cast<std::size_t>(len));
      // Each field's size is checked against its form before any field of the tuple is appended.
      SV_TRY(check_field(c, fields_[c]));
      p += static_cast<std::size_t>(len);
    }
    // fields_ views the piece, so the tuple is appended within this call, while those bytes are
    // still there.
    for (std::size_t c = 0; c < n; ++c) {
      if (nulls_[c]) builders_[c].append_null();
      else builders_[c].append_binary(forms_[c], fields_[c]);
    }
    ++rows_;
    // p - tuple_start is the whole tuple's size, its count and length words included.
    if (ResultBudget::due(rows_) || p - tuple_start >= kPgLargeRow)
      SV_TRY(budget_.check(pg_builders_bytes(builders_), rows_));
  }
  return ok_status();
}

std::vector<Column> CopyBinaryReader::finish() {
  std::vector<Column> cols;
  cols.reserve(builders_.size());
  for (ColumnBuilder& b : builders_) cols.push_back(b.finish());
  // The row count restarts at 0 along with the builders, which their finish empties.
  rows_ = 0;
  return cols;
}

std::vector<Column> CopyTextReader::finish() {
  std::vector<Column> cols;
  cols.reserve(builders_.size());
  for (ColumnBuilder& b : builders_) cols.push_back(b.finish());
  // As in CopyBinaryReader::finish, the count restarts with the emptied builders.
  rows_ = 0;
  return cols;
}

}  // namespace sorvan::pg
