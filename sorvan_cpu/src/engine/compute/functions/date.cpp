/*
 * Adds days to, subtracts, takes parts of and formats columns of Date, Timestamp or Int64 values.
 * Timestamps become days by floor division by the microseconds in a day before any calendar step.
 * A day outside the calendar's range becomes a NULL in the result of date_diff, date_extract and
 * date_format, while date_add fails when a sum leaves the 64-bit range. Rows are handled in
 * parallel ranges, read block by block through for_runs; an atomic flag records any out-of-range
 * row, and validity is computed afterwards. DatePattern::compile turns a pattern into literal and
 * conversion steps with a maximum byte width, which render_into relies on to write into a
 * preallocated buffer.
 */
#include "engine/compute/functions/date.h"

#include <atomic>
#include <cstring>

#include <fmt/format.h>

#include "engine/base/calendar.h"
#include "engine/base/parallel.h"
#include "engine/compute/functions/string.h"
#include "engine/compute/text_builder.h"
#include "engine/frame/column_view.h"

namespace sorvan {

namespace {

constexpr std::size_t kMaxPatternBytes = 1024;

// The pieces of one date-like column (Date, Timestamp or Int64), checked.
Result<ColumnPieces> date_pieces(const Frame& frame, std::string_view name) {
  // A frame with no blocks is rejected before its column is looked up.
  if (frame.blocks.empty()) return make_error(ErrorKind::InvalidInput, fmt::format("Column '{}' is empty", name));
  SV_ASSIGN(ColumnPieces pieces, block_column_pieces(frame, name));
  for (const ColumnPieces::Piece& p : pieces.pieces) {
    const TypeTag t = p.column->dtype.tag;
    // Each block's own type is checked, so every block of the column must be date-like.
    if (t != TypeTag::Int64 && t != TypeTag::Date && t != TypeTag::Timestamp)
      return make_error(ErrorKind::Type, fmt::format("Column '{}' is {}, expected Date/Timestamp/Int64", name,
                                                     type_name(p.column->dtype)));
  }
  return pieces;
}

// One date-like column as contiguous values.
struct DateValues {
  // v may point into store, so store must live at least as long as v is read.
  Column store;                   // holds the values when the column spans several blocks
  const int64_t* v = nullptr;
  const uint8_t* valid = nullptr;  // null when the column has no NULLs
  uint64_t n = 0;
  ColumnType type;
};

Result<DateValues> date_values(const Frame& frame, std::string_view name) {
  SV_ASSIGN(ColumnPieces pieces, date_pieces(frame, name));
  DateValues out;
  // joined_column returns the only piece itself, or copies every piece into out.store.
  SV_ASSIGN(const Column* joined, joined_column(pieces, out.store));
  out.v = joined->values<int64_t>();
  out.valid = joined->validity ? joined->validity->data() : nullptr;
  out.n = pieces.elements;
  out.type = pieces.dtype;
  return out;
}

// The validity of a one-column result: the column's flags ANDed with
// ok(value) when some value failed (any_bad); nullopt when every row holds a
// value.
template <class Ok>
std::optional<ByteBuffer> runs_validity(const ColumnPieces& in, bool any_bad, Ok&& ok) {
  // When no value failed, the column's own NULLs are the whole validity.
  if (!any_bad) return joined_validity(in);
  ByteBuffer v(in.elements);
  uint8_t* out = v.data();
  parallel_for(in.elements, kRowGrain, [&](std::size_t b, std::size_t e) {
    in.for_runs<int64_t>(b, e, [&](uint64_t rb, uint64_t re, const int64_t* src, const uint8_t* f) {
      // A run without flags counts all of its rows as valid.
      for (uint64_t i = 0; i < re - rb; ++i) out[rb + i] = static_cast<uint8_t>((!f || f[i]) && ok(src[i]));
    });
  });
  return v;
}

// Floor division sends negative timestamps to the earlier day: -1 microsecond is day -1, not day
// 0.
inline int64_t to_days(int64_t v, bool ts) { return ts ? floor_div(v, kMicrosPerDay) : v; }

// The result's validity: the inputs' validity ANDed with ok(i); nullopt when
// every row holds a value.
template <class Ok>
std::optional<ByteBuffer> result_validity(uint64_t n, const uint8_t* va, const uint8_t* vb, bool any_bad, Ok&& ok) {
  // Returns nullopt only when neither input has NULLs and no row failed.
  if (!va && !vb && !any_bad) return std::nullopt;
  ByteBuffer v(n);
  uint8_t* out = v.data();
  parallel_for(n, kRowGrain, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i)
      out[i] = static_cast<uint8_t>((!va || va[i]) && (!vb || vb[i]) && (!any_bad || ok(i)));
  });
  return v;
}

// Gives a column of n 8-byte slots; the caller writes every slot.
Column i64_result(uint64_t n, ColumnType t = ColumnType::int64()) {
  Column c(t);
  c.data.resize(n * 8);
  c.len = n;
  return c;
}

// Indexed by iso_weekday minus 1, with 1 for Monday and 7 for Sunday.
const char* const kWeekdayNames[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
const char* const kMonthNames[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};

inline char* put2(char* p, unsigned v) {
  // Writes only the last two digits of v: 123 gives "23".
  p[0] = static_cast<char>('0' + v / 10 % 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}
inline char* put3(char* p, unsigned v) {
  *p++ = static_cast<char>('0' + v / 100 % 10);
  return put2(p, v % 100);
}
inline char* put_text(char* p, const char* s, std::size_t n) {
  std::memcpy(p, s, n);
  return p + n;
}
// At least four digits, '-' before negative years (at most 7 bytes in range).
inline char* put_year(char* p, int64_t y) {
  // Years 0 to 9999 take the four-digit path: 987 gives "0987".
  if (y >= 0 && y <= 9999) {
    p = put2(p, static_cast<unsigned>(y / 100));
    return put2(p, static_cast<unsigned>(y % 100));
  }
  if (y < 0) *p++ = '-';
  // Negating through uint64_t keeps INT64_MIN from overflowing.
  uint64_t a = y < 0 ? 0 - static_cast<uint64_t>(y) : static_cast<uint64_t>(y);
  char buf[24];
  int k = 0;
  do {
    buf[k++] = static_cast<char>('0' + a % 10);
    a /= 10;
  } while (a);
  while (k < 4) buf[k++] = '0';
  while (k) *p++ = buf[--k];
  return p;
}
inline char* put_int(char* p, int64_t v) {
  // Writes at most 24 bytes, which is enough for any int64_t.
  const auto r = fmt::format_to_n(p, 24, "{}", v);
  return r.out;
}

// Most bytes one conversion writes for a date inside the calendar's years.
std::size_t max_width(char conv) {
  // These widths bound what render_into writes, since compile sums them to size the output buffer.
  // 'F' is 7 + 1 + 2 + 1 + 2 = 13, 'D' is 2 + 1 + 2 + 1 + 2 = 8, and the default 2 covers the
  // two-digit conversions.
  switch (conv) {
    case 'Y': case 'G': return 7;
    case 'C': return 5;
    case 'j': return 3;
    case 'a': case 'b': case 'h': return 3;
    case 'A': case 'B': return 9;
    case 'u': case 'w': return 1;
    case 'F': return 13;
    case 'D': case 'x': return 8;
    default: return 2;
  }
}

// ISO 8601 week-numbering year and week of a day count.
void iso_week(int64_t days, int64_t& year, unsigned& week) {
  // The ISO week and its year are those of that week's Thursday. days minus (weekday - 1) is the
  // Monday, and adding 3 gives the Thursday. A Thursday on day 10 of its year is in week 2.
  const int64_t thursday = days - (iso_weekday(days) - 1) + 3;
  year = civil_from_days_in_range(thursday).year;
  week = (day_of_year(thursday) - 1) / 7 + 1;
}

bool is_date_conversion(char c) {
  // 'n', 't' and '%' appear here too, but compile turns them into literals before this check.
  return std::strchr("YCyGgmdejaAbhBuwUWVFDxnt%", c) != nullptr;
}
bool is_time_conversion(char c) {
  // Compile rejects these, because a date has no time of day.
  return std::strchr("HIMSprRTXczZsklPf", c) != nullptr;
}

}  // namespace

Result<DateUnit> parse_date_unit(std::string_view unit) {
  const std::string u = utf8_lower(unit);
  // An empty unit means days.
  if (u.empty() || u == "days") return DateUnit::Days;
  if (u == "months") return DateUnit::Months;
  if (u == "years") return DateUnit::Years;
  return make_error(ErrorKind::InvalidInput, fmt::format("Unknown unit '{}'; expected days, months or years", unit));
}

Result<DatePart> parse_date_part(std::string_view part) {
  const std::string p = utf8_lower(part);
  if (p == "year") return DatePart::Year;
  if (p == "month") return DatePart::Month;
  if (p == "day") return DatePart::Day;
  if (p == "weekday") return DatePart::Weekday;
  return make_error(ErrorKind::InvalidInput,
                    fmt::format("Unknown date part '{}'; expected year, month, day or weekday", part));
}

Result<Column> date_add(const Frame& frame, std::string_view column, int64_t days) {
  SV_ASSIGN(const ColumnPieces runs, date_pieces(frame, column));
  const uint64_t n = runs.elements;
  const bool ts = runs.dtype.tag == TypeTag::Timestamp;
  Column out = i64_result(n, runs.dtype);
  int64_t delta = days;
  // For timestamps the delta is in microseconds; if that product overflows, every valid row fails.
  const bool delta_overflows = ts && __builtin_mul_overflow(days, kMicrosPerDay, &delta);
  int64_t* dst = out.values<int64_t>();
  // The first valid row whose sum leaves the range (n: none).
  std::atomic<uint64_t> first_bad{n};
  parallel_for(n, kRowGrain, [&](std::size_t b, std::size_t e) {
    runs.for_runs<int64_t>(b, e, [&](uint64_t rb, uint64_t re, const int64_t* src, const uint8_t* f) {
      int64_t* o = dst + rb;
      const uint64_t m = re - rb;
      bool bad = false;
      // Fast path: add every value and OR the overflow flags; a run with no overflow is finished.
      for (uint64_t i = 0; i < m; ++i) bad |= __builtin_add_overflow(src[i], delta, &o[i]);
      if (!bad && !delta_overflows) return;
      // Slow path: rescan the run, zero each overflowing slot, skip NULL rows, and stop at the
      // first valid overflowing row, since no later row in this run can come before it.
      for (uint64_t i = 0; i < m; ++i) {
        int64_t r;
        if (!delta_overflows && !__builtin_add_overflow(src[i], delta, &r)) continue;
        o[i] = 0;  // a NULL row: its slot holds nothing meaningful
        if (f && !f[i]) continue;
        uint64_t seen = first_bad.load(std::memory_order_relaxed);
        // This compare-exchange loop keeps the smallest failing row across threads, so the error
        // names the earliest row whatever the scheduling.
        while (rb + i < seen && !first_bad.compare_exchange_weak(seen, rb + i)) {
        }
        break;
      }
    });
  });
  if (const uint64_t bad = first_bad.load(); bad < n)
    return make_error(ErrorKind::InvalidInput, fmt::format("Adding {} days to row {} leaves the 64-bit range", days, bad));
  out.validity = joined_validity(runs);
  return out;
}

Result<Column> date_diff(const Frame& frame, std::string_view a, std::string_view b, DateUnit unit) {
  SV_ASSIGN(DateValues av, date_values(frame, a));
  SV_ASSIGN(DateValues bv, date_values(frame, b));
  // Both columns must have the same number of rows, because rows are paired by index.
  if (av.n != bv.n)
    return make_error(ErrorKind::InvalidInput,
                      fmt::format("Columns '{}' and '{}' have different lengths ({} vs {})", a, b, av.n, bv.n));
  const bool ats = av.type.tag == TypeTag::Timestamp, bts = bv.type.tag == TypeTag::Timestamp;
  const uint64_t n = av.n;
  Column out = i64_result(n);
  int64_t* dst = out.values<int64_t>();
  const int64_t *pa = av.v, *pb = bv.v;
  const int64_t lo = calendar_min_days(), hi = calendar_max_days();
  auto in_range = [&](std::size_t i) {
    const int64_t da = to_days(pa[i], ats), db = to_days(pb[i], bts);
    return da >= lo && da <= hi && db >= lo && db <= hi;
  };
  std::atomic<bool> bad{false};
  parallel_for(n, kRowGrain, [&](std::size_t s, std::size_t e) {
    bool o = false;
    for (std::size_t i = s; i < e; ++i) {
      const int64_t da = to_days(pa[i], ats), db = to_days(pb[i], bts);
      // If either day is out of range, the slot gets 0 and the flag is set; validity later turns
      // the row into a NULL.
      if (da < lo || da > hi || db < lo || db > hi) {
        dst[i] = 0;
        o = true;
        continue;
      }
      if (unit == DateUnit::Days) {
        dst[i] = da - db;
      } else {
        const CivilDate ca = civil_from_days_in_range(da), cb = civil_from_days_in_range(db);
        // Months count whole calendar months and ignore days: 2024-03 minus 2023-11 is 12 + (3 -
        // 11) = 4. Years ignore months, so 2024-01 minus 2023-12 is 1.
        dst[i] = unit == DateUnit::Years ? ca.year - cb.year
                                         : (ca.year - cb.year) * 12 + (static_cast<int64_t>(ca.month) - cb.month);
      }
    }
    if (o) bad.store(true, std::memory_order_relaxed);
  });
  // in_range is evaluated again for each row only when some row failed.
  out.validity = result_validity(n, av.valid, bv.valid, bad.load(), in_range);
  return out;
}

Result<Column> date_extract(const Frame& frame, std::string_view column, DatePart part) {
  SV_ASSIGN(const ColumnPieces runs, date_pieces(frame, column));
  const bool ts = runs.dtype.tag == TypeTag::Timestamp;
  const uint64_t n = runs.elements;
  Column out = i64_result(n);
  int64_t* dst = out.values<int64_t>();
  const int64_t lo = calendar_min_days(), hi = calendar_max_days();
  std::atomic<bool> bad{false};
  auto run = [&](auto value_of) {
    parallel_for(n, kRowGrain, [&](std::size_t s, std::size_t e) {
      bool o = false;
      // NULL rows are computed too; validity hides them afterwards.
      runs.for_runs<int64_t>(s, e, [&](uint64_t rb, uint64_t re, const int64_t* src, const uint8_t*) {
        int64_t* d = dst + rb;
        for (uint64_t i = 0; i < re - rb; ++i) {
          const int64_t day = to_days(src[i], ts);
          const bool in = day >= lo && day <= hi;
          // An out-of-range day is replaced by day 0, so the calendar functions are only called
          // with days in range.
          d[i] = value_of(in ? day : 0);
          o |= !in;
        }
      });
      if (o) bad.store(true, std::memory_order_relaxed);
    });
  };
  switch (part) {
    case DatePart::Year: run([](int64_t d) { return civil_from_days_in_range(d).year; }); break;
    case DatePart::Month: run([](int64_t d) { return static_cast<int64_t>(civil_from_days_in_range(d).month); }); break;
    case DatePart::Day: run([](int64_t d) { return static_cast<int64_t>(civil_from_days_in_range(d).day); }); break;
    case DatePart::Weekday: run([](int64_t d) { return static_cast<int64_t>(iso_weekday(d)); }); break;
  }
  out.validity = runs_validity(runs, bad.load(), [&](int64_t v) {
    const int64_t d = to_days(v, ts);
    return d >= lo && d <= hi;
  });
  return out;
}

Result<DatePattern> DatePattern::compile(std::string_view pattern) {
  DatePattern p;
  std::string lit;
  auto flush = [&] {
    // A literal step has conv 0, and it records where its bytes start in literals_ and how many
    // there are.
    if (lit.empty()) return;
    p.steps_.push_back({0, static_cast<uint32_t>(p.literals_.size()), static_cast<uint32_t>(lit.size())});
    p.literals_ += lit;
    p.max_len_ += lit.size();
    lit.clear();
  };
  if (pattern.size() > kMaxPatternBytes)
    return make_error(ErrorKind::InvalidInput, fmt::format("Pattern is longer than {} bytes", kMaxPatternBytes));
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char ch = pattern[i];
    if (ch != '%') {
      lit.push_back(ch);
      continue;
    }
    if (i + 1 == pattern.size())
      return make_error(ErrorKind::InvalidInput, "Pattern ends with a lone '%'");
    const char c = pattern[++i];
    // %%, %n and %t become literal bytes, so they merge with the text around them into one step.
    if (c == '%') lit.push_back('%');
    else if (c == 'n') lit.push_back('\n');
    else if (c == 't') lit.push_back('\t');
    else if (is_date_conversion(c)) {
      flush();
      p.steps_.push_back({c, 0, 0});
      // Set by any date conversion, so render_into converts the day to a calendar date only when
      // some step needs it.
      p.needs_civil_ = true;
      p.max_len_ += max_width(c);
    } else if (is_time_conversion(c)) {
      return make_error(ErrorKind::InvalidInput,
                        fmt::format("Pattern conversion '%{}' needs a time of day or an offset, which a date lacks", c));
    } else {
      const unsigned char u = static_cast<unsigned char>(c);
      // Printable characters are named in the error; any other byte is reported by its position.
      if (u >= 0x20 && u < 0x7F)
        return make_error(ErrorKind::InvalidInput, fmt::format("Unknown pattern conversion '%{}'", c));
      return make_error(ErrorKind::InvalidInput, fmt::format("Unknown pattern conversion at byte {}", i));
    }
  }
  flush();
  return p;
}

void DatePattern::render(int64_t days, std::string& out) const {
  // Patterns of at most 64 bytes render into a stack buffer, which max_len_ guarantees is large
  // enough.
  if (max_len_ <= 64) {
    char buf[64];
    out.append(buf, static_cast<std::size_t>(render_into(days, buf) - buf));
    return;
  }
  const std::size_t at = out.size();
  // Grows out by the widest possible text, then shrinks it to what was actually written.
  out.resize(at + max_len_);
  out.resize(static_cast<std::size_t>(render_into(days, out.data() + at) - out.data()));
}

char* DatePattern::render_into(int64_t days, char* p) const {
  // Only patterns made entirely of literals leave this default unused.
  CivilDate c{0, 1, 1};
  if (needs_civil_) c = civil_from_days_in_range(days);
  for (const Step& s : steps_) {
    switch (s.conv) {
      case 0: p = put_text(p, literals_.data() + s.lit_begin, s.lit_len); break;
      case 'Y': p = put_year(p, c.year); break;
      case 'C': {
        // Floor division: year -50 is century -1, which goes through put_int; centuries 0 to 99
        // are written with two digits.
        const int64_t cen = floor_div(c.year, 100);
        p = cen >= 0 && cen < 100 ? put2(p, static_cast<unsigned>(cen)) : put_int(p, cen);
        break;
      }
      // floor_mod keeps the value between 0 and 99, so year -1 gives "99".
      case 'y': p = put2(p, static_cast<unsigned>(floor_mod(c.year, 100))); break;
      case 'G':
      case 'g':
      case 'V': {
        int64_t y;
        unsigned w;
        iso_week(days, y, w);
        if (s.conv == 'G') p = put_year(p, y);
        else if (s.conv == 'g') p = put2(p, static_cast<unsigned>(floor_mod(y, 100)));
        else p = put2(p, w);
        break;
      }
      case 'm': p = put2(p, c.month); break;
      case 'd': p = put2(p, c.day); break;
      case 'e':
        *p++ = c.day < 10 ? ' ' : static_cast<char>('0' + c.day / 10);
        *p++ = static_cast<char>('0' + c.day % 10);
        break;
      case 'j': p = put3(p, day_of_year(days)); break;
      case 'a': p = put_text(p, kWeekdayNames[iso_weekday(days) - 1], 3); break;
      case 'A': {
        const char* name = kWeekdayNames[iso_weekday(days) - 1];
        p = put_text(p, name, std::strlen(name));
        break;
      }
      case 'b':
      case 'h': p = put_text(p, kMonthNames[c.month - 1], 3); break;
      case 'B': {
        const char* name = kMonthNames[c.month - 1];
        p = put_text(p, name, std::strlen(name));
        break;
      }
      case 'u': *p++ = static_cast<char>('0' + iso_weekday(days)); break;
      // Taking %7 turns Sunday's 7 into 0, and leaves Monday to Saturday as 1 to 6.
      case 'w': *p++ = static_cast<char>('0' + iso_weekday(days) % 7); break;
      case 'U':
      case 'W': {
        const unsigned yday = day_of_year(days) - 1;                    // 0-based
        const unsigned wday = iso_weekday(days) % 7;                    // 0 Sunday
        const unsigned first = s.conv == 'U' ? wday : (wday + 6) % 7;  // days since the week began
        // For %U, a Sunday 1 January gives (0 + 7 - 0) / 7 = 1, so week 01. A Monday 1 January
        // gives (0 + 7 - 1) / 7 = 0, so week 00.
        p = put2(p, (yday + 7 - first) / 7);
        break;
      }
      case 'F':
        p = put_year(p, c.year);
        *p++ = '-';
        p = put2(p, c.month);
        *p++ = '-';
        p = put2(p, c.day);
        break;
      case 'D':
      case 'x':
        p = put2(p, c.month);
        *p++ = '/';
        p = put2(p, c.day);
        *p++ = '/';
        p = put2(p, static_cast<unsigned>(floor_mod(c.year, 100)));
        break;
      // Compile emits no other conversions.
      default: break;
    }
  }
  return p;
}

Result<Column> date_format(const Frame& frame, std::string_view column, const DatePattern& pattern) {
  SV_ASSIGN(const ColumnPieces runs, date_pieces(frame, column));
  const bool ts = runs.dtype.tag == TypeTag::Timestamp;
  const int64_t lo = calendar_min_days(), hi = calendar_max_days();
  const uint64_t n = runs.elements;
  const std::size_t width = pattern.max_bytes();
  std::atomic<bool> bad{false};
  auto value_text = [&](int64_t v, bool valid, char* p) -> char* {
    // A NULL row renders as empty text.
    if (!valid) return p;
    const int64_t d = to_days(v, ts);
    if (d < lo || d > hi) {
      bad.store(true, std::memory_order_relaxed);
      return p;
    }
    return pattern.render_into(d, p);
  };
  Column out(ColumnType::utf8());
  // Uses the one-pass path only when every row at its widest width still fits the uint32 offsets.
  // The 128-bit product keeps n * width from overflowing.
  if (static_cast<unsigned __int128>(n) * width <= UINT32_MAX) {
    // Every row fits its widest text: render each range of rows into its own
    // slot of the result, then close the gaps.
    constexpr uint64_t kRows = 1 << 14;
    const std::size_t ranges = static_cast<std::size_t>((n + kRows - 1) / kRows);
    out.len = n;
    out.data.resize(n * width);
    out.offsets.emplace(n + 1);
    char* data = reinterpret_cast<char*>(out.data.data());
    uint32_t* off = out.offsets->data();
    off[0] = 0;
    std::vector<uint64_t> used(ranges);
    parallel_each(ranges, [&](std::size_t k) {
      const uint64_t b = k * kRows, e = std::min(n, b + kRows);
      // Range k writes from b * width onwards, which leaves room for its rows' widest text, so no
      // two ranges overlap.
      char* const start = data + b * width;
      char* p = start;
      runs.for_runs<int64_t>(b, e, [&](uint64_t rb, uint64_t re, const int64_t* src, const uint8_t* f) {
        for (uint64_t i = 0; i < re - rb; ++i) {
          p = value_text(src[i], !f || f[i], p);
          off[rb + i + 1] = static_cast<uint32_t>(p - start);  // inside the range for now
        }
      });
      used[k] = static_cast<uint64_t>(p - start);
    });
    // close_text_gaps moves the ranges down in order, adds each range's new start to its offsets,
    // and returns the total size used to trim data.
    out.data.resize(close_text_gaps(data, off, n, kRows, used, [&](std::size_t k) { return k * kRows * width; }));
  } else {
    // Otherwise the column is joined and rendered with build_text_column, which fails if the text
    // reaches 4 GiB.
    Column store;
    SV_ASSIGN(const Column* flat, joined_column(runs, store));
    const int64_t* v = flat->values<int64_t>();
    const uint8_t* valid = flat->validity ? flat->validity->data() : nullptr;
    SV_ASSIGN(out, build_text_column(n, [&](uint64_t i, std::string& text) {
      const std::size_t at = text.size();
      // Reserves the widest width, renders into it, then trims to the bytes actually written.
      text.resize(at + width);
      const char* end = value_text(v[i], !valid || valid[i], text.data() + at);
      text.resize(static_cast<std::size_t>(end - text.data()));
    }, width));
  }
  out.validity = runs_validity(runs, bad.load(), [&](int64_t v) {
    const int64_t d = to_days(v, ts);
    return d >= lo && d <= hi;
  });
  return out;
}

}  // namespace sorvan
