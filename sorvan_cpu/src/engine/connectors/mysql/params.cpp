#include "engine/connectors/mysql/params.h"

#include <cstring>
#include <optional>
#include <string_view>

#include "engine/base/calendar.h"
#include "engine/base/utf8.h"
#include "engine/connectors/mysql/sql_text.h"

namespace sorvan::mysql {

namespace {

// The MYSQL_TIME of a checked Date or Timestamp cell.
void param_time_of(const Column& c, uint64_t row, MYSQL_TIME& t) {
  const int64_t v = c.value_at<int64_t>(row);
  const bool date = c.dtype.tag == TypeTag::Date;
  const int64_t secs = date ? 0 : floor_div(v, 1000000);
  const int64_t days = date ? v : floor_div(secs, 86400);
  const CivilDate d = civil_from_days(days);
  std::memset(&t, 0, sizeof t);
  t.year = static_cast<unsigned>(d.year);
  t.month = d.month;
  t.day = d.day;
  if (date) {
    t.time_type = MYSQL_TIMESTAMP_DATE;
    return;
  }
  const int64_t tod = secs - days * 86400;
  t.hour = static_cast<unsigned>(tod / 3600);
  t.minute = static_cast<unsigned>(tod / 60 % 60);
  t.second = static_cast<unsigned>(tod % 60);
  t.second_part = static_cast<unsigned long>(floor_mod(v, 1000000));
  t.time_type = MYSQL_TIMESTAMP_DATETIME;
}

// What an empty text points at (a frame's empty text may have no bytes at all).
const char kParamEmpty[1] = {0};

bool param_valid_utf8(std::string_view t) {
  return utf8_valid(reinterpret_cast<const uint8_t*>(t.data()), t.size());
}

// Whether column i is marked to go as text.
bool marked(std::span<const uint8_t> as_text, std::size_t i) { return i < as_text.size() && as_text[i] != 0; }

// The bytes a text cell (a Decimal, Utf8 or Json one, or any cell of a
// column that goes as text) is sent as: the frame's own text when it is
// valid UTF-8; otherwise the text is appended to `arena` (a decimal's exact
// text at the column's scale, never through a double, a value's one text,
// or the repaired text) and nullopt comes back.
std::optional<std::string_view> param_text(const Column& c, uint64_t row, std::string& arena) {
  if (!c.dtype.is_variable()) {
    // A checked cell: its date is within MySQL's years.
    (void)append_value_text(arena, c, row);
    return std::nullopt;
  }
  const std::string_view t = c.text(row);
  if (param_valid_utf8(t)) return t;
  append_utf8_lossy(arena, t);
  return std::nullopt;
}

// The eight-byte values of rows [start, start + count), copied into `to`
// (the column's own bytes may lie at any alignment).
template <class T>
T* param_copy(std::vector<T>& to, const Column& c, uint64_t start, uint64_t count) {
  static_assert(sizeof(T) == 8);
  to.resize(count);
  if (count) std::memcpy(to.data(), c.data.data() + start * 8, count * 8);
  return to.data();
}

}  // namespace

uint64_t packet_row_bytes(const Block& block, uint64_t row, std::span<const uint8_t> as_text) {
  // The longest text of a double (5e-324 in positional digits) and of the
  // other fixed-size values.
  constexpr uint64_t kDoubleText = 330, kValueText = 32;
  uint64_t n = 0;
  for (std::size_t i = 0; i < block.columns.size(); ++i) {
    const Column& c = block.columns[i];
    n += 1;
    if (!c.is_valid(row)) continue;
    if (marked(as_text, i) && !c.dtype.is_variable()) {
      n += 9 + (c.dtype.tag == TypeTag::Float64 ? kDoubleText : kValueText);
      continue;
    }
    switch (c.dtype.tag) {
      case TypeTag::Utf8:
      case TypeTag::Json: {
        const std::string_view t = c.text(row);
        // Repaired text (not UTF-8) grows to at most 3 bytes per byte.
        n += 9 + uint64_t{t.size()} * (param_valid_utf8(t) ? 1 : 3);
        break;
      }
      case TypeTag::Decimal: n += 9 + 24; break;
      case TypeTag::Date:
      case TypeTag::Timestamp: n += 12; break;
      default: n += 8; break;
    }
  }
  return n;
}

void RowParams::fill(const Block& block, uint64_t start, uint64_t count) {
  const std::size_t n = static_cast<std::size_t>(count) * columns_;
  binds_.assign(n, MYSQL_BIND{});
  values_.resize(n);
  lengths_.assign(n, 0);
  nulls_.assign(n, 0);
  arena_.clear();
  in_arena_.clear();
  for (uint64_t k = 0; k < count; ++k) {
    const uint64_t row = start + k;
    for (std::size_t i = 0; i < columns_; ++i) {
      const Column& c = block.columns[i];
      const std::size_t at = static_cast<std::size_t>(k) * columns_ + i;
      MYSQL_BIND& b = binds_[at];
      b.is_null = &nulls_[at];
      if (!c.is_valid(row)) {
        nulls_[at] = 1;
        b.buffer_type = MYSQL_TYPE_NULL;
        continue;
      }
      Value& v = values_[at];
      const TypeTag tag = marked(as_text_, i) ? TypeTag::Utf8 : c.dtype.tag;
      switch (tag) {
        case TypeTag::Int64:
        case TypeTag::Boolean:
          v.i = c.dtype.tag == TypeTag::Int64 ? c.value_at<int64_t>(row) : (c.data[row] ? 1 : 0);
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &v.i;
          break;
        case TypeTag::Float64:
          v.d = c.value_at<double>(row);
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &v.d;
          break;
        case TypeTag::Date:
        case TypeTag::Timestamp:
          param_time_of(c, row, v.t);
          b.buffer_type = c.dtype.tag == TypeTag::Date ? MYSQL_TYPE_DATE : MYSQL_TYPE_DATETIME;
          b.buffer = &v.t;
          break;
        case TypeTag::Decimal:
        case TypeTag::Utf8:
        case TypeTag::Json: {
          b.buffer_type = tag == TypeTag::Decimal ? MYSQL_TYPE_NEWDECIMAL : MYSQL_TYPE_STRING;
          b.length = &lengths_[at];
          const std::size_t from = arena_.size();
          if (const auto t = param_text(c, row, arena_)) {
            b.buffer = const_cast<char*>(t->empty() ? kParamEmpty : t->data());
            lengths_[at] = static_cast<unsigned long>(t->size());
          } else {
            in_arena_.emplace_back(at, from);
            lengths_[at] = static_cast<unsigned long>(arena_.size() - from);
          }
          b.buffer_length = lengths_[at];
          break;
        }
      }
    }
  }
  // The arena has stopped growing: its texts have their final addresses.
  for (const auto& [at, off] : in_arena_) binds_[at].buffer = arena_.data() + off;
}

void ArrayParams::fill(const Block& block, uint64_t start, uint64_t count) {
  for (std::size_t i = 0; i < cols_.size(); ++i) {
    const Column& c = block.columns[i];
    ColumnArrays& a = cols_[i];
    MYSQL_BIND& b = binds_[i];
    std::memset(&b, 0, sizeof b);
    if (c.validity) {
      a.indicators.resize(count);
      const uint8_t* v = c.validity->data() + start;
      for (uint64_t k = 0; k < count; ++k) a.indicators[k] = v[k] ? STMT_INDICATOR_NONE : STMT_INDICATOR_NULL;
      b.u.indicator = a.indicators.data();
    }
    const bool as_text = marked(as_text_, i);
    switch (as_text ? TypeTag::Utf8 : c.dtype.tag) {
      case TypeTag::Int64:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = param_copy(a.ints, c, start, count);
        break;
      case TypeTag::Boolean:
        a.ints.resize(count);
        for (uint64_t k = 0; k < count; ++k) a.ints[k] = c.data[start + k] ? 1 : 0;
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = a.ints.data();
        break;
      case TypeTag::Float64:
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = param_copy(a.doubles, c, start, count);
        break;
      case TypeTag::Date:
      case TypeTag::Timestamp:
        a.times.resize(count);
        for (uint64_t k = 0; k < count; ++k) {
          if (!c.is_valid(start + k)) std::memset(&a.times[k], 0, sizeof(MYSQL_TIME));
          else param_time_of(c, start + k, a.times[k]);
        }
        // Date-times go as an array of pointers to MYSQL_TIME values (what
        // the client library reads for these types).
        a.time_pointers.resize(count);
        for (uint64_t k = 0; k < count; ++k) a.time_pointers[k] = &a.times[k];
        b.buffer_type = c.dtype.tag == TypeTag::Date ? MYSQL_TYPE_DATE : MYSQL_TYPE_DATETIME;
        b.buffer = a.time_pointers.data();
        break;
      case TypeTag::Decimal:
      case TypeTag::Utf8:
      case TypeTag::Json:
        fill_texts(c, a, start, count);
        b.buffer_type = !as_text && c.dtype.tag == TypeTag::Decimal ? MYSQL_TYPE_NEWDECIMAL : MYSQL_TYPE_STRING;
        b.buffer = a.pointers.data();
        b.length = a.lengths.data();
        break;
    }
  }
}

void ArrayParams::fill_texts(const Column& c, ColumnArrays& a, uint64_t start, uint64_t count) {
  a.pointers.assign(count, kParamEmpty);
  a.lengths.assign(count, 0);
  a.arena.clear();
  a.in_arena.clear();
  for (uint64_t k = 0; k < count; ++k) {
    const uint64_t row = start + k;
    if (!c.is_valid(row)) continue;
    const std::size_t from = a.arena.size();
    if (const auto t = param_text(c, row, a.arena)) {
      if (!t->empty()) a.pointers[k] = t->data();
      a.lengths[k] = static_cast<unsigned long>(t->size());
    } else {
      a.in_arena.emplace_back(k, from);
      a.lengths[k] = static_cast<unsigned long>(a.arena.size() - from);
    }
  }
  // The arena has stopped growing: its texts have their final addresses.
  for (const auto& [k, off] : a.in_arena) a.pointers[k] = a.arena.data() + off;
}

}  // namespace sorvan::mysql
