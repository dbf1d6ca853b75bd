#include "engine/connectors/mysql/values.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "engine/base/calendar.h"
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

std::optional<int64_t> read_mysql_int(std::string_view s) {
  std::size_t i = 0;
  const bool neg = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) i = 1;
  if (i == s.size()) return std::nullopt;
  // Magnitude as unsigned, so INT64_MIN reads.
  uint64_t mag = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') return std::nullopt;
    if (mag > (UINT64_MAX - 9) / 10) return std::nullopt;
    mag = mag * 10 + static_cast<uint64_t>(c - '0');
  }
  if (neg) {
    if (mag > uint64_t{1} << 63) return std::nullopt;
    return static_cast<int64_t>(0 - mag);
  }
  if (mag > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(mag);
}

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<double> read_mysql_float(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  std::string_view body = s;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  if (iequals(body, "inf") || iequals(body, "infinity"))
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (iequals(body, "nan")) return std::nan("");
  // Digits only from here (from_chars would also take "inf" forms).
  if (!((body[0] >= '0' && body[0] <= '9') || body[0] == '.')) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (p != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    const std::size_t epos = body.find_first_of("eE");
    const bool tiny = epos != std::string_view::npos && body.find('-', epos) != std::string_view::npos;
    v = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return neg ? -v : v;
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
      if (col_.data().size() + t.size() > UINT32_MAX) {
        ++misfits_;
        col_.append_null();
      } else {
        col_.append_text(t);
      }
      return ok_status();
    }
  }
}

}  // namespace sorvan::mysql
