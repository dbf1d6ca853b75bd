/*
 * Computes the min, max and sum of an Int64, Float64 or Decimal column by walking every row group.
 * For each group it decompresses that column's 8-byte values one chunk at a time and skips rows
 * whose NULL mark is 0. Decimal columns are accumulated as unscaled integers and divided by
 * 10^scale once at the end. srvn_column_extremes takes another path: it decodes each listed group
 * with decode_srvn_column and converts every value to a double before comparing.
 */
#include "engine/formats/srvn/column_stats.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "engine/formats/srvn/decode.h"
#include "engine/formats/srvn/decode_util.h"
#include "engine/frame/schema.h"

namespace sorvan {

using srvn_detail::check_holds;
using srvn_detail::decode_validity;
using srvn_detail::decompress_exact;
using srvn_detail::footer_index;
using srvn_detail::kDataError;
using srvn_detail::kValidityError;

namespace {

// How the statistics read a column: Int64 and Decimal values as 64-bit
// integers (a Decimal divided by 10^scale), Float64 values as doubles.
bool srvn_decimal_code(uint8_t code) { return (code & 0x80) != 0; }
// Code 0 is Int64, code 1 is Float64, and any code with the high bit set is a Decimal; only these
// codes pass stat_column.
bool srvn_stat_code(uint8_t code) { return code == 0 || code == 1 || srvn_decimal_code(code); }

// 10^scale of a Decimal code, as a double.
double srvn_decimal_divisor(uint8_t code) { return power_of_ten(code & 0x7F); }

// The column `name` if the statistics read it: NotFound for a name the file
// does not hold, a Type error for a column of another type.
Result<std::size_t> stat_column(const SrvnFile& f, std::string_view name, std::string_view what) {
  auto j = footer_index(f, name);
  if (!j) return make_error(ErrorKind::NotFound, fmt::format("Column '{}' not found", name));
  const uint8_t code = f.columns[*j].type_code;
  if (!srvn_stat_code(code))
    return make_error(ErrorKind::Type, fmt::format("Column '{}' is {}; {} reads Int64, Float64 and Decimal columns",
                                                   name, code_type_name(code), what));
  return *j;
}

// Calls visit(type_code, values, marks, count) with the decompressed 8-byte
// values of column j's chunk in every row group, one chunk at a time; marks
// are the chunk's NULL marks, null when it has none.
template <class Visit>
Status walk_numeric_chunks(const SrvnFile& f, std::size_t j, const char* what, Visit&& visit) {
  // The whole structure is indexed up front, so a structural error fails the call before any chunk
  // is decompressed.
  SV_ASSIGN(auto groups, index_srvn_groups(f));
  // buf and marks are reused for every group.
  ByteBuffer buf, marks;
  for (const auto& g : groups) {
    const ChunkRef& ch = g.chunks[j];
    if (!srvn_stat_code(ch.type_code)) continue;
    // The stream is checked to hold g.rows * 8 bytes before buf is sized from the row count.
    SV_TRY(check_holds(ch.data, ch.data_len, g.rows * 8, what));
    if (ch.validity) {
      SV_TRY(check_holds(ch.validity, ch.validity_len, g.rows, kValidityError));
      marks.resize(g.rows);
      // Marks come back as 0 or 1, where 0 means NULL.
      SV_TRY(decode_validity(ch, g.rows, marks.data(), f.columns[j].name));
    }
    buf.resize(g.rows * 8);
    SV_TRY(decompress_exact(ch.data, ch.data_len, buf.data(), buf.size(), what));
    // marks is passed only for a chunk that stores NULL marks, because the buffer may still hold
    // an earlier group's marks.
    visit(ch.type_code, buf.data(), ch.validity ? marks.data() : nullptr, g.rows);
  }
  return ok_status();
}

// Only code 0 (Int64) is converted from an integer; any other code is read as a double, which is
// how the Float64 path uses it.
double load_value(uint8_t code, const uint8_t* p) {
  if (code == 0) {
    int64_t v;
    std::memcpy(&v, p, 8);
    return static_cast<double>(v);
  }
  double d;
  std::memcpy(&d, p, 8);
  return d;
}

int64_t load_integer(const uint8_t* p) {
  int64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

Result<double> column_extreme(const SrvnFile& f, std::string_view name, bool want_min) {
  SV_ASSIGN(const std::size_t j, stat_column(f, name, want_min ? "srvn_min" : "srvn_max"));
  const char* what = want_min ? "Error decompressing for min" : "Error decompressing for max";
  const uint8_t code = f.columns[j].type_code;
  if (srvn_decimal_code(code)) {
    // The extreme unscaled integer, divided once.
    int64_t m = 0;
    bool seen = false;
    // Example: scale 2 with unscaled values -150 and 320 keeps -150 as the min, which becomes -1.5
    // after the division.
    SV_TRY(walk_numeric_chunks(f, j, what, [&](uint8_t, const uint8_t* p, const uint8_t* marks, uint64_t n) {
      for (uint64_t i = 0; i < n; ++i) {
        if (marks && !marks[i]) continue;
        const int64_t v = load_integer(p + i * 8);
        if (!seen || (want_min ? v < m : v > m)) m = v;
        seen = true;
      }
    }));
    // If no non-NULL value was met, seen stays false and the result is 0.0.
    return seen ? static_cast<double>(m) / srvn_decimal_divisor(code) : 0.0;
  }
  // Starting at plus or minus infinity lets the first value replace m. A NaN value fails both
  // comparisons, so it never becomes m.
  double m = want_min ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
  SV_TRY(walk_numeric_chunks(f, j, what, [&](uint8_t chunk_code, const uint8_t* p, const uint8_t* marks, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
      if (marks && !marks[i]) continue;
      double v = load_value(chunk_code, p + i * 8);
      if (want_min ? m > v : m < v) m = v;
    }
  }));
  // If m is still infinite, no value was kept, and the result is 0.0.
  return std::isinf(m) ? 0.0 : m;
}

}  // namespace

Result<double> srvn_column_min(const SrvnFile& f, std::string_view name) { return column_extreme(f, name, true); }
Result<double> srvn_column_max(const SrvnFile& f, std::string_view name) { return column_extreme(f, name, false); }

Result<SumCount> srvn_column_sum(const SrvnFile& f, std::string_view name) {
  SV_ASSIGN(const std::size_t j, stat_column(f, name, "the sum"));
  SumCount out;
  const uint8_t code = f.columns[j].type_code;
  if (srvn_decimal_code(code)) {
    // The exact total of the unscaled integers (128 bits cannot overflow for
    // any file), divided once.
    __int128 total = 0;
    SV_TRY(walk_numeric_chunks(f, j, kDataError, [&](uint8_t, const uint8_t* p, const uint8_t* marks, uint64_t n) {
      for (uint64_t i = 0; i < n; ++i) {
        if (marks && !marks[i]) continue;
        total += load_integer(p + i * 8);
        ++out.count;
      }
    }));
    // Example: scale 3 and a total of 12345 give 12.345.
    out.sum = static_cast<double>(total) / srvn_decimal_divisor(code);
    return out;
  }
  SV_TRY(walk_numeric_chunks(f, j, kDataError, [&](uint8_t chunk_code, const uint8_t* p, const uint8_t* marks, uint64_t n) {
    // Without marks every row counts, so the count grows by n at once.
    if (!marks) {
      for (uint64_t i = 0; i < n; ++i) out.sum += load_value(chunk_code, p + i * 8);
      out.count += n;
      return;
    }
    for (uint64_t i = 0; i < n; ++i)
      if (marks[i]) {
        out.sum += load_value(chunk_code, p + i * 8);
        ++out.count;
      }
  }));
  return out;
}
Result<SrvnExtremes> srvn_column_extremes(const SrvnFile& file, const std::vector<GroupRef>& groups, std::size_t j) {
  // lo and hi start as NaN but are used only after seen is true.
  double lo = std::numeric_limits<double>::quiet_NaN(), hi = lo;
  bool seen = false;
  for (const GroupRef& g : groups) {
    // Each group is decoded whole (take is g.rows), values and marks together.
    SV_ASSIGN(Column c, decode_srvn_column(file, g, j, g.rows));
    const bool ints = c.dtype.tag == TypeTag::Int64 || c.dtype.tag == TypeTag::Decimal;
    // Example: a Decimal of scale 2 holding 1999 gives 19.99.
    const double div = c.dtype.tag == TypeTag::Decimal ? power_of_ten(c.dtype.scale) : 1.0;
    for (uint64_t i = 0; i < c.len; ++i) {
      if (!c.is_valid(i)) continue;
      const double v = ints ? static_cast<double>(c.value_at<int64_t>(i)) / div : c.value_at<double>(i);
      // NaN is skipped explicitly, because it would fail every comparison yet still set seen.
      if (std::isnan(v)) continue;
      if (!seen || v < lo) lo = v;
      if (!seen || v > hi) hi = v;
      seen = true;
    }
  }
  // If no group held a value, both min and max are 0.0.
  if (!seen) return SrvnExtremes{};
  return SrvnExtremes{lo, hi};
}

}  // namespace sorvan
