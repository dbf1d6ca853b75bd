#include "engine/connectors/mysql/value_fit.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include <fmt/format.h>

#include "engine/base/ascii.h"
#include "engine/base/calendar.h"
#include "engine/base/utf8.h"
#include "engine/base/number_text.h"
#include "engine/connectors/sql_write.h"
#include "engine/connectors/sql_names.h"
#include "engine/frame/column_view.h"
#include "engine/frame/schema.h"

namespace sorvan::mysql {

namespace {

bool fit_digit(char c) { return c >= '0' && c <= '9'; }

// Whether an unscaled decimal of scale `scale` has nonzero digits past `keep`
// fraction digits.
bool decimal_cut(int64_t unscaled, unsigned scale, unsigned keep) {
  if (scale <= keep) return false;
  const unsigned cut = scale - keep;
  if (cut > 18) return unscaled != 0;
  return unscaled % power_of_ten_i64(cut) != 0;
}

// A YEAR column reads the numbers 1 to 99 as years of this century or the
// last.
bool year_changes(double v) { return v >= 1 && v <= 99; }

// A date-time text ("YYYY-MM-DD HH:MM:SS.ffffff", a time "HH:MM:SS.ff") with
// nonzero fraction digits past `keep`; other texts are the server's to read.
bool text_fraction_cut(std::string_view s, unsigned keep) {
  s = ascii_trim(s);
  const std::size_t dot = s.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == s.size() || !fit_digit(s[dot - 1])) return false;
  if (s.find(':') > dot) return false;
  for (std::size_t i = dot + 1; i < s.size(); ++i)
    if (!fit_digit(s[i])) return false;
  for (std::size_t i = dot + 1 + keep; i < s.size(); ++i)
    if (s[i] != '0') return true;
  return false;
}

// A date-time text whose time of day is not midnight ("2024-01-02
// 03:04:05"); a date alone, or any other text, is the server's to read.
bool text_time_of_day(std::string_view s) {
  s = ascii_trim(s);
  std::size_t i = 0;
  for (int part = 0; part < 3; ++part) {
    const std::size_t from = i;
    while (i < s.size() && fit_digit(s[i])) ++i;
    if (i == from) return false;
    if (part < 2) {
      if (i == s.size() || s[i] != '-') return false;
      ++i;
    }
  }
  if (i == s.size() || (s[i] != ' ' && s[i] != 'T')) return false;
  bool nonzero = false;
  for (++i; i < s.size(); ++i) {
    if (s[i] == ':' || s[i] == '.') continue;
    if (!fit_digit(s[i])) return false;
    nonzero = nonzero || s[i] != '0';
  }
  return nonzero;
}

// The fraction digits of a double's shortest round-trip text (what the
// server makes of a double it turns into a decimal).
uint64_t double_fraction_digits(double v) {
  std::string text;
  append_float_text(text, v);
  return needed_fraction_digits(text).value_or(0);
}

// 2^63 and 2^64: the first doubles past BIGINT and BIGINT UNSIGNED, which
// the server would store as the largest value without a word.
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

// Whether a whole double lies within the column's integer range where the
// server does not check it itself (BIGINT).
bool within_bigint(const ColumnFit& fit, double v) {
  if (!fit.bigint) return true;
  return fit.is_unsigned ? v < kTwo64 : v >= -kTwo63 && v < kTwo63;
}

bool number_fits(const ColumnFit& fit, const Column& c, uint64_t row) {
  const unsigned keep = fit.kind == FitKind::Decimal ? fit.digits : 0;
  const bool year = fit.kind == FitKind::Year;
  switch (c.dtype.tag) {
    case TypeTag::Float64: {
      const double v = c.value_at<double>(row);
      if (!std::isfinite(v)) return false;
      if (keep == 0 ? v != std::trunc(v) : double_fraction_digits(v) > keep) return false;
      if (!within_bigint(fit, v)) return false;
      return !(year && year_changes(v));
    }
    case TypeTag::Decimal: {
      const int64_t v = c.value_at<int64_t>(row);
      if (decimal_cut(v, c.dtype.scale, keep)) return false;
      if (!year) return true;
      const int64_t whole = c.dtype.scale > 18 ? 0 : v / power_of_ten_i64(c.dtype.scale);
      return !year_changes(static_cast<double>(whole));
    }
    case TypeTag::Int64: return !(year && year_changes(static_cast<double>(c.value_at<int64_t>(row))));
    case TypeTag::Boolean: return !(year && c.data[row] != 0);
    case TypeTag::Utf8:
    case TypeTag::Json: {
      if (year) return true;
      const auto need = needed_fraction_digits(c.text(row));
      return !need || *need <= keep;
    }
    default: return true;
  }
}

// Whether any cell of the column needs looking at for this fit.
bool fit_checks(const ColumnFit& fit, ColumnType t) {
  switch (fit.kind) {
    case FitKind::Any: return false;
    case FitKind::Integer:
    case FitKind::Decimal:
      return t.tag == TypeTag::Float64 || t.tag == TypeTag::Decimal || t.is_variable();
    case FitKind::Year: return t.tag != TypeTag::Date && t.tag != TypeTag::Timestamp && !t.is_variable();
    case FitKind::Date: return t.tag == TypeTag::Timestamp || t.is_variable();
    case FitKind::DateTime: return (t.tag == TypeTag::Timestamp && fit.digits < 6) || t.is_variable();
  }
  return false;
}

// The value of a cell as the failure line shows it.
std::string cell_for_line(const Column& c, uint64_t row) {
  switch (c.dtype.tag) {
    case TypeTag::Int64: return std::to_string(c.value_at<int64_t>(row));
    case TypeTag::Boolean: return c.data[row] ? "1" : "0";
    case TypeTag::Float64: return fmt::format("{}", c.value_at<double>(row));
    case TypeTag::Decimal: return format_decimal(c.value_at<int64_t>(row), c.dtype.scale);
    case TypeTag::Date: return format_date(c.value_at<int64_t>(row)).value_or("?");
    case TypeTag::Timestamp: return format_timestamp(c.value_at<int64_t>(row), true).value_or("?");
    case TypeTag::Utf8:
    case TypeTag::Json: {
      constexpr std::size_t kShown = 40;
      std::string_view t = c.text(row);
      const bool cut = t.size() > kShown;
      if (cut) {
        std::size_t n = kShown;
        while (n > 0 && (static_cast<unsigned char>(t[n]) & 0xC0) == 0x80) --n;
        t = t.substr(0, n);
      }
      return fmt::format("'{}{}'", one_line(utf8_lossy(t)), cut ? "..." : "");
    }
  }
  return "?";
}

// The first days of year 0 and of year 10000: MySQL's dates lie between.
const int64_t kYear0Days = days_from_civil(0, 1, 1);
const int64_t kYear10000Days = days_from_civil(10000, 1, 1);

// The first row of [begin, end) whose Date or Timestamp MySQL cannot hold.
std::optional<Unwritable> first_out_of_years(const Column& c, const std::string& name, uint64_t begin,
                                             uint64_t end) {
  const bool date = c.dtype.tag == TypeTag::Date;
  for (uint64_t r = begin; r < end; ++r) {
    if (!c.is_valid(r)) continue;
    const int64_t v = c.value_at<int64_t>(r);
    const int64_t days = date ? v : floor_div(v, kMicrosPerDay);
    if (days >= kYear0Days && days < kYear10000Days) continue;
    if (!calendar_days_in_range(days)) return Unwritable{r, outside_calendar_error(c, name, r)};
    return Unwritable{r, make_error(ErrorKind::InvalidInput,
                                    fmt::format("column '{}': year {} is outside MySQL's years 0 to 9999", name,
                                                civil_from_days(days).year))};
  }
  return std::nullopt;
}

}  // namespace

std::optional<uint64_t> needed_fraction_digits(std::string_view s) {
  s = ascii_trim(s);
  // The engine's number grammar decides what is a number; inf and nan are
  // the server's to read.
  double value = 0;
  if (!parse_float_literal(s, value) || !std::isfinite(value)) return std::nullopt;
  std::size_t i = 0;
  if (s[i] == '+' || s[i] == '-') ++i;
  // The mantissa's digits: how many follow the point, and how many trailing
  // zeros (of the whole digit run) there are.
  uint64_t fraction = 0, trailing_zeros = 0;
  bool nonzero = false, point = false;
  for (; i < s.size() && s[i] != 'e' && s[i] != 'E'; ++i) {
    if (s[i] == '.') {
      point = true;
      continue;
    }
    if (point) ++fraction;
    if (s[i] == '0') {
      ++trailing_zeros;
    } else {
      trailing_zeros = 0;
      nonzero = true;
    }
  }
  if (!nonzero) return 0;
  int64_t exponent = 0;
  if (i < s.size()) {
    ++i;
    const bool negative = s[i] == '-';
    if (s[i] == '+' || s[i] == '-') ++i;
    for (; i < s.size(); ++i) exponent = std::min<int64_t>(exponent * 10 + (s[i] - '0'), 1000000);
    if (negative) exponent = -exponent;
  }
  // The significant digits end `trailing_zeros` before the last digit, which
  // sits at 10^(exponent - fraction).
  const int64_t need = static_cast<int64_t>(fraction) - static_cast<int64_t>(trailing_zeros) - exponent;
  return need > 0 ? static_cast<uint64_t>(need) : 0;
}

ColumnFit column_fit_of(const CatalogueColumn& c) {
  ColumnFit f;
  f.type = c.column_type;
  const std::string& t = c.data_type;
  auto one_of = [&t](std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), t) != names.end();
  };
  if (one_of({"tinyint", "smallint", "mediumint", "int", "integer", "bigint"})) {
    f.kind = FitKind::Integer;
    f.bigint = t == "bigint";
    f.is_unsigned = c.column_type.find("unsigned") != std::string::npos;
  } else if (t == "decimal" || t == "numeric") {
    f.kind = FitKind::Decimal, f.digits = c.scale;
  } else if (t == "year") {
    f.kind = FitKind::Year;
  } else if (t == "date") {
    f.kind = FitKind::Date;
  } else if (t == "datetime" || t == "timestamp" || t == "time") {
    f.kind = FitKind::DateTime, f.digits = std::min(c.fsp, 6u);
  }
  if (one_of({"char", "varchar", "tinytext", "text", "mediumtext", "longtext", "binary", "varbinary", "tinyblob",
              "blob", "mediumblob", "longblob"}))
    f.carry = Carry::Text;
  else if (f.kind == FitKind::Integer || f.kind == FitKind::Decimal || one_of({"float", "double", "real"}))
    f.carry = Carry::Number;
  else if (one_of({"date", "datetime", "timestamp"}))
    f.carry = Carry::DateTime;
  else
    f.carry = Carry::TextOnly;
  return f;
}

const CatalogueColumn* table_column_named(const std::vector<CatalogueColumn>& table, const std::string& name) {
  const auto at = find_name(
      table.size(), [&](std::size_t i) -> std::string_view { return table[i].name; }, name,
      NameMatch::ExactThenUniqueAnyCase);
  return at ? &table[*at] : nullptr;
}

std::vector<ColumnFit> frame_column_fits(const std::vector<CatalogueColumn>& table,
                                         const std::vector<std::string>& names) {
  std::vector<ColumnFit> out(names.size());
  for (std::size_t i = 0; i < names.size(); ++i)
    if (const CatalogueColumn* c = table_column_named(table, names[i])) out[i] = column_fit_of(*c);
  return out;
}

bool binds_as_text(const ColumnFit& fit) { return fit.carry == Carry::Text; }

bool load_carries(const ColumnFit& fit, ColumnType t) {
  if (t.is_variable()) return fit.carry != Carry::Unknown;
  switch (fit.carry) {
    case Carry::Text: return true;
    case Carry::Number:
      return t.tag == TypeTag::Int64 || t.tag == TypeTag::Boolean || t.tag == TypeTag::Float64 ||
             t.tag == TypeTag::Decimal;
    case Carry::DateTime: return t.tag == TypeTag::Date || t.tag == TypeTag::Timestamp;
    case Carry::TextOnly:
    case Carry::Unknown: return false;
  }
  return false;
}

bool cell_fits(const ColumnFit& fit, const Column& c, uint64_t row) {
  switch (fit.kind) {
    case FitKind::Any: return true;
    case FitKind::Integer:
    case FitKind::Year:
    case FitKind::Decimal: return number_fits(fit, c, row);
    case FitKind::Date:
      if (c.dtype.tag == TypeTag::Timestamp) return floor_mod(c.value_at<int64_t>(row), kMicrosPerDay) == 0;
      if (c.dtype.is_variable()) return !text_time_of_day(c.text(row));
      return true;
    case FitKind::DateTime:
      if (c.dtype.tag == TypeTag::Timestamp)
        return fit.digits >= 6 || floor_mod(c.value_at<int64_t>(row), power_of_ten_i64(6 - fit.digits)) == 0;
      if (c.dtype.is_variable()) return !text_fraction_cut(c.text(row), fit.digits);
      return true;
  }
  return true;
}

std::optional<Unwritable> first_unwritable(const Block& block, std::span<const std::string> names,
                                           std::span<const ColumnFit> fits, uint64_t begin, uint64_t end) {
  std::optional<Unwritable> first;
  for (std::size_t i = 0; i < block.columns.size() && begin < end; ++i) {
    const Column& c = block.columns[i];
    // A later column wins only with an earlier row.
    const uint64_t stop = first ? first->row : end;
    if (c.dtype.tag == TypeTag::Date || c.dtype.tag == TypeTag::Timestamp)
      if (auto bad = first_out_of_years(c, names[i], begin, stop)) first = std::move(bad);
    if (i >= fits.size() || !fit_checks(fits[i], c.dtype)) continue;
    const uint64_t until = first ? first->row : end;
    for (uint64_t r = begin; r < until; ++r) {
      if (!c.is_valid(r)) continue;
      if (cell_fits(fits[i], c, r)) continue;
      first = Unwritable{r, make_error(ErrorKind::InvalidInput,
                                       fmt::format("column '{}': {} cannot hold the value {} unchanged", names[i],
                                                   fits[i].type, cell_for_line(c, r)))};
      break;
    }
  }
  return first;
}

}  // namespace sorvan::mysql
