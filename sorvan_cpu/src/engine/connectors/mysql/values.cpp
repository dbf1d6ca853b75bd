#include "engine/connectors/mysql/values.h"

#include <fmt/format.h>

#include "engine/base/calendar.h"
#include "engine/base/json_scan.h"
#include "engine/base/utf8.h"
#include "engine/connectors/number_cells.h"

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

std::optional<int64_t> read_mysql_date(std::string_view s) {
  if (auto d = parse_date_text(s)) return d;
  if (auto t = parse_timestamp_text(s)) return floor_div(*t, kMicrosPerDay);
  return std::nullopt;
}

std::optional<int64_t> read_mysql_timestamp(std::string_view s) { return parse_timestamp_text(s); }

Status CellColumn::append_null() {
  SV_TRY(reserve(true));
  col_.append_null();
  return ok_status();
}

Status CellColumn::append(const char* text, std::size_t len) {
  if (!text) return append_null();
  const std::string_view s(text, len);
  switch (col_.type().tag) {
    case TypeTag::Int64: return append_int(s);
    case TypeTag::Float64: return append_float(s);
    case TypeTag::Date: return append_read(read_mysql_date(s));
    case TypeTag::Timestamp: return append_read(read_mysql_timestamp(s));
    // One JSON value, checked as the engine's JSON reader checks it (bounded
    // depth, valid UTF-8 in its strings).
    case TypeTag::Json: return json::valid(s) ? append_text(s) : append_misfit();
    default: return append_text(s);
  }
}

Status CellColumn::append_int(std::string_view s) {
  const auto v = read_int_cell(s);
  // Digits alone past INT64_MAX: a BIGINT UNSIGNED value this column
  // cannot hold (its type allows up to 20 digits).
  if (!v && sign_ == Sign::UnsignedBigint && !s.empty() && s.size() <= 20 &&
      s.find_first_not_of("0123456789") == std::string_view::npos)
    return make_error(ErrorKind::InvalidInput,
                      fmt::format("row {}: column '{}': BIGINT UNSIGNED value {} does not fit Int64", rows(), name_, s));
  if (v && *v < 0 && sign_ != Sign::Signed) return append_misfit();
  return append_read(v);
}

Status CellColumn::append_float(std::string_view s) {
  const auto v = read_float_cell(s);
  if (v && *v < 0 && sign_ != Sign::Signed) return append_misfit();
  return append_read(v);
}

Status CellColumn::append_text(std::string_view s) {
  if (utf8_valid(reinterpret_cast<const uint8_t*>(s.data()), s.size())) {
    SV_TRY(reserve(false, s.size()));
    if (!col_.append_text(s)) ++misfits_;
    return ok_status();
  }
  // Repaired straight into the column: its length first, then its runs.
  std::size_t repaired_bytes = 0;
  utf8_lossy_runs(s, [&](const char*, std::size_t n) { repaired_bytes += n; });
  SV_TRY(reserve(false, repaired_bytes));
  if (!col_.text_fits(repaired_bytes)) {
    ++misfits_;
    col_.append_null();
    return ok_status();
  }
  ByteBuffer& data = col_.data();
  utf8_lossy_runs(s, [&](const char* p, std::size_t n) { data.append(reinterpret_cast<const uint8_t*>(p), n); });
  col_.end_text();
  ++repaired_;
  return ok_status();
}

}  // namespace sorvan::mysql
