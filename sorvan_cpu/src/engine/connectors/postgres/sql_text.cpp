/*
 * Writes engine values as the text PostgreSQL reads in a CSV COPY. Identifier quoting is passed to
 * the shared double-quoted helpers. Text cells are first repaired to valid UTF-8 and then quoted
 * only when CSV needs it. Dates and timestamps are written in ISO form with a " BC" suffix.
 * append_csv_rows runs append_delimited_rows with a per-cell writer, and a date or timestamp
 * outside the calendar range makes that writer return false.
 */
#include "engine/connectors/postgres/sql_text.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "engine/base/calendar.h"
#include "engine/base/utf8.h"
#include "engine/connectors/sql_names.h"

namespace sorvan::pg {

Result<std::string> quote_identifier(std::string_view name) { return quote_sql_identifier(kDoubleQuoted, name); }

Result<std::string> quote_table_name(std::string_view table) { return quote_sql_table_name(kDoubleQuoted, table); }

Result<std::string> quote_identifier_list(std::span<const std::string> names) {
  return quote_sql_identifier_list(kDoubleQuoted, names);
}

namespace {

bool needs_csv_quotes(std::string_view s) {
  // The empty string is quoted so that it differs from NULL's unquoted empty field, and a lone \.
  // is quoted so it is not read as COPY's end-of-data line.
  if (s.empty() || s == "\\.") return true;
  for (char c : s)
    if (c == ',' || c == '"' || c == '\n' || c == '\r') return true;
  return false;
}

void append_text_bytes(std::string& out, std::string_view text) {
  if (utf8_valid(reinterpret_cast<const uint8_t*>(text.data()), text.size())) out.append(text);
  else append_utf8_lossy(out, text);
}

inline void put2(std::string& out, unsigned v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// Year (>= 1) zero-padded to four digits.
void put_year(std::string& out, int64_t y) {
  // Years of four or more digits are written in full (12345 gives "12345"); shorter ones are
  // zero-padded (42 gives "0042").
  if (y >= 1000) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, y);
    out.append(buf, r.ptr);
    return;
  }
  out.push_back('0');
  out.push_back(static_cast<char>('0' + y / 100 % 10));
  out.push_back(static_cast<char>('0' + y / 10 % 10));
  out.push_back(static_cast<char>('0' + y % 10));
}

// "YYYY-MM-DD" of a day count in range; true when the year is before 1 (the
// caller appends " BC" after the rest of the value).
bool put_date(std::string& out, int64_t days) {
  const CivilDate d = civil_from_days_in_range(days);
  const bool bc = d.year < 1;
  // Year 0 is 1 BC and year -43 is 44 BC, hence 1 - year.
  put_year(out, bc ? 1 - d.year : d.year);
  out.push_back('-');
  put2(out, d.month);
  out.push_back('-');
  put2(out, d.day);
  return bc;
}

}  // namespace

void append_csv_quoted(std::string& out, std::string_view text) {
  if (!utf8_valid(reinterpret_cast<const uint8_t*>(text.data()), text.size())) {
    // Invalid bytes are repaired first, and the repaired text then goes through the same quoting
    // checks.
    append_csv_quoted(out, utf8_lossy(text));
    return;
  }
  if (!needs_csv_quotes(text)) {
    out.append(text);
    return;
  }
  append_double_quoted(out, text);
}

bool append_pg_date(std::string& out, int64_t days) {
  if (!calendar_days_in_range(days)) return false;
  if (put_date(out, days)) out += " BC";
  return true;
}

bool append_pg_timestamp(std::string& out, int64_t micros) {
  // Floor division keeps the fraction and time of day non-negative before the epoch: -1
  // microsecond gives secs -1, frac 999999, days -1 and tod 86399, which is 23:59:59.999999 of the
  // day before.
  const int64_t secs = floor_div(micros, 1000000);
  const int64_t frac = floor_mod(micros, 1000000);
  const int64_t days = floor_div(secs, 86400);
  if (!calendar_days_in_range(days)) return false;
  const int64_t tod = secs - days * 86400;
  const bool bc = put_date(out, days);
  out.push_back(' ');
  put2(out, static_cast<unsigned>(tod / 3600));
  out.push_back(':');
  put2(out, static_cast<unsigned>(tod / 60 % 60));
  out.push_back(':');
  put2(out, static_cast<unsigned>(tod % 60));
  out.push_back('.');
  // The fraction always has six digits, padded on the left: 5000 gives "005000".
  char f[6];
  int64_t v = frac;
  for (int i = 5; i >= 0; --i) {
    f[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(f, 6);
  if (bc) out += " BC";
  return true;
}

bool append_value_text(std::string& out, const Column& c, uint64_t row) {
  switch (c.dtype.tag) {
    case TypeTag::Int64: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, c.value_at<int64_t>(row));
      out.append(buf, r.ptr);
      return true;
    }
    case TypeTag::Float64: append_float_text(out, c.value_at<double>(row)); return true;
    case TypeTag::Boolean: out.push_back(c.data[row] ? 't' : 'f'); return true;
    case TypeTag::Date: return append_pg_date(out, c.value_at<int64_t>(row));
    case TypeTag::Timestamp: return append_pg_timestamp(out, c.value_at<int64_t>(row));
    case TypeTag::Decimal: out += format_decimal(c.value_at<int64_t>(row), c.dtype.scale); return true;
    case TypeTag::Utf8:
    case TypeTag::Json: append_text_bytes(out, c.text(row)); return true;
  }
  // A tag the switch does not list writes nothing and still counts as written.
  return true;
}

Status append_csv_rows(std::string& out, std::span<const Column> columns, std::span<const std::string> names,
                       uint64_t begin, uint64_t end) {
  // NULL: an empty unquoted field.
  return append_delimited_rows(out, columns, names, begin, end, "", [](std::string& o, const Column& c, uint64_t row) {
    // Fixed-width types pass on append_value_text's false for an out-of-range date. Variable-width
    // ones go through the CSV quoting path.
    if (!c.dtype.is_variable()) return append_value_text(o, c, row);
    append_csv_quoted(o, c.text(row));
    return true;
  });
}

}  // namespace sorvan::pg
