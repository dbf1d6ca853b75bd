#include "engine/connectors/mysql/values.h"

#include <fmt/format.h>

#include "engine/base/calendar.h"
#include "engine/base/number_text.h"
#include "engine/base/utf8.h"

namespace sorvan::mysql {

ColumnType column_type_for_mysql(unsigned t) {
  switch (t) {
    case 0:    // DECIMAL
    case 4:    // FLOAT
    case 5:    // DOUBLE
    case 246:  // NEWDECIMAL
      return ColumnType::float64();
    case 1: case 2: case 3: case 8: case 9:  // TINY SHORT LONG LONGLONG INT24
    case 13:                                 // YEAR
      return ColumnType::int64();
    case 10: case 14: return ColumnType::date();                         // DATE NEWDATE
    case 7: case 12: case 17: case 18: return ColumnType::timestamp();  // TIMESTAMP DATETIME (2)
    case 245: return ColumnType::json();
    default: return ColumnType::utf8();
  }
}

// The server writes its numbers bare: no white space is trimmed.
std::optional<int64_t> read_mysql_int(std::string_view s) {
  int64_t v = 0;
  if (!parse_i64_literal(s, v)) return std::nullopt;
  return v;
}

std::optional<double> read_mysql_float(std::string_view s) {
  double v = 0;
  if (!parse_float_literal(s, v)) return std::nullopt;
  return v;
}

std::optional<int64_t> read_mysql_date(std::string_view s) {
  if (auto d = parse_date_text(s)) return d;
  if (auto t = parse_timestamp_text(s)) return floor_div(*t, 86400000000);
  return std::nullopt;
}

std::optional<int64_t> read_mysql_timestamp(std::string_view s) { return parse_timestamp_text(s); }

Status split_text_row(std::string_view packet, std::size_t columns,
                      std::vector<std::optional<std::string_view>>& cells) {
  cells.clear();
  const auto* p = reinterpret_cast<const uint8_t*>(packet.data());
  const std::size_t n = packet.size();
  std::size_t pos = 0;
  auto corrupt = [](std::string why) { return make_error(ErrorKind::Corrupt, std::move(why)); };
  for (std::size_t c = 0; c < columns; ++c) {
    if (pos >= n) return corrupt(fmt::format("it ends after {} of {} values", c, columns));
    const uint8_t first = p[pos++];
    if (first == 0xFB) {
      cells.emplace_back(std::nullopt);
      continue;
    }
    if (first == 0xFF) return corrupt(fmt::format("value {} has the length prefix 0xFF", c));
    uint64_t len = first;
    const std::size_t width = first == 0xFC ? 2 : first == 0xFD ? 3 : first == 0xFE ? 8 : 0;
    if (width) {
      if (n - pos < width) return corrupt(fmt::format("it ends inside the length of value {}", c));
      len = 0;
      for (std::size_t k = 0; k < width; ++k) len |= uint64_t{p[pos + k]} << (8 * k);
      pos += width;
    }
    if (len > n - pos)
      return corrupt(fmt::format("value {} announces {} bytes, {} are left in its packet", c, len, n - pos));
    cells.emplace_back(packet.substr(pos, static_cast<std::size_t>(len)));
    pos += static_cast<std::size_t>(len);
  }
  if (pos != n) return corrupt(fmt::format("it has {} more bytes after the value of its last column", n - pos));
  return ok_status();
}

Status CellColumn::append(const char* text, std::size_t len) {
  if (!text) {
    col_.append_null();
    return ok_status();
  }
  const std::string_view s(text, len);
  switch (col_.type().tag) {
    case TypeTag::Int64: {
      const auto v = read_mysql_int(s);
      // Digits alone past INT64_MAX: a BIGINT UNSIGNED value this column
      // cannot hold (its type allows up to 20 digits).
      if (!v && unsigned_64_ && !s.empty() && s.size() <= 20 &&
          s.find_first_not_of("0123456789") == std::string_view::npos)
        return make_error(ErrorKind::InvalidInput,
                          fmt::format("column '{}': BIGINT UNSIGNED value {} does not fit Int64", name_, s));
      append_read(v);
      return ok_status();
    }
    case TypeTag::Date: append_read(read_mysql_date(s)); return ok_status();
    case TypeTag::Timestamp: append_read(read_mysql_timestamp(s)); return ok_status();
    case TypeTag::Float64: append_read(read_mysql_float(s)); return ok_status();
    default: {
      // Invalid UTF-8 is repaired; a text that would carry the column past
      // 4 GiB (its offsets are 32-bit) is NULL.
      std::string repaired;
      std::string_view t = s;
      if (!utf8_valid(reinterpret_cast<const uint8_t*>(text), len)) t = repaired = utf8_lossy(s);
      if (!col_.append_text(t)) ++misfits_;
      return ok_status();
    }
  }
}

}  // namespace sorvan::mysql
