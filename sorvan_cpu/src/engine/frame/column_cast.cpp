/*
 * Converts a frame's column to another type. cast_column checks the pair against the allowed
 * casts, then converts the column of each block through cast_column_values into new columns. A
 * copied schema and the new columns are swapped in only after all blocks succeed.
 * cast_column_values gets the values from convert_values and then merges in the source's NULLs.
 * values_lost counts the rows that became NULL by conversion, and one report line gives the total.
 */
#include "engine/frame/column_cast.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "engine/base/number_text.h"
#include "engine/base/utf8.h"
#include "engine/base/report.h"

namespace sorvan {

namespace {

// Allowed pairs: Int64, Float64 and Boolean among each other, Date with Timestamp, Decimal to
// Int64 or Float64, and Utf8 or Json to any type.
bool cast_allowed(ColumnType s, ColumnType t) {
  switch (s.tag) {
    case TypeTag::Int64: return t.tag == TypeTag::Float64 || t.tag == TypeTag::Boolean;
    case TypeTag::Float64: return t.tag == TypeTag::Int64 || t.tag == TypeTag::Boolean;
    case TypeTag::Boolean: return t.tag == TypeTag::Int64 || t.tag == TypeTag::Float64;
    case TypeTag::Date: return t.tag == TypeTag::Timestamp;
    case TypeTag::Timestamp: return t.tag == TypeTag::Date;
    case TypeTag::Decimal: return t.tag == TypeTag::Int64 || t.tag == TypeTag::Float64;
    case TypeTag::Utf8:
    case TypeTag::Json: return true;
  }
  return false;
}

// NaN gives 0, values at or past either end of the 64-bit range give that end, and others
// truncate: -2.7 gives -2. convert_values then sets the NaN and out-of-range rows NULL.
int64_t f64_to_i64(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775807.0) return INT64_MAX;
  if (d <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(d);  // truncates toward zero
}

// The rows that held a value in `from` and are NULL in `to`.
uint64_t values_lost(const Column& from, const Column& to) {
  // Without validity in the result, no row became NULL.
  if (!to.validity) return 0;
  uint64_t n = 0;
  const uint64_t rows = std::min<uint64_t>(to.len, to.validity->size());
  // A row counts only when it is NULL in to and valid in from, so rows that were NULL before the
  // cast are not counted.
  for (uint64_t i = 0; i < rows; ++i) n += (*to.validity)[i] == 0 && from.is_valid(i);
  return n;
}

}  // namespace

namespace {

// Each 8-byte value of c converted by f into a column of `target`.
template <class Src, class Dst, class F>
Result<Column> map_fixed(const Column& c, ColumnType target, F f) {
  const uint64_t n = c.len;
  // Confirms n whole 8-byte values before reading them through a typed pointer.
  if (c.data.size() / 8 < n) return make_error("Column data shorter than its rows");
  Column out(target);
  out.len = n;
  out.data.resize(n * 8);
  const Src* src = c.values<Src>();
  Dst* dst = out.values<Dst>();
  for (uint64_t i = 0; i < n; ++i) dst[i] = f(src[i]);
  return out;
}

// The converted values of one column, validity not yet attached.
Result<Column> convert_values(const Column& c, ColumnType target) {
  const uint64_t n = c.len;
  const TypeTag s = c.dtype.tag, t = target.tag;
  if (s == TypeTag::Int64 && t == TypeTag::Float64)
    return map_fixed<int64_t, double>(c, target, [](int64_t v) { return static_cast<double>(v); });
  if (s == TypeTag::Float64 && t == TypeTag::Int64) {
    auto converted = map_fixed<double, int64_t>(c, target, f64_to_i64);
    if (!converted) return converted;
    Column out = std::move(converted).value();
    // NaN and values beyond the 64-bit range have no integer: those rows
    // become NULL (and are counted in the cast's line), never a clamped end.
    const double* src = c.values<double>();
    for (uint64_t i = 0; i < n; ++i) {
      // Keeps rows in [-2^63, 2^63); 2^63 itself is excluded because it already exceeds INT64_MAX.
      if (!std::isnan(src[i]) && src[i] < 9223372036854775808.0 && src[i] >= -9223372036854775808.0) continue;
      // Validity is created on the first row without an integer, starting with every row valid.
      if (!out.validity) out.validity.emplace(std::size_t(n), uint8_t{1});
      (*out.validity)[i] = 0;
    }
    return out;
  }
  if (s == TypeTag::Utf8 && (t == TypeTag::Int64 || t == TypeTag::Float64)) {
    if (!c.offsets) return make_error("Utf8 column missing offsets");
    const auto& o = *c.offsets;
    if (o.size() < n + 1) return make_error("Utf8 offsets shorter than its rows");
    Column out(target);
    out.len = n;
    out.data.resize(n * 8);
    ByteBuffer parsed(n);  // 0 where the text is not a number of the target type
    bool any_failed = false;
    for (uint64_t i = 0; i < n; ++i) {
      std::string_view cell;
      // A cell whose offsets are out of order or past the data reads as empty text instead of
      // reading outside the buffer.
      if (o[i] <= o[i + 1] && o[i + 1] <= c.data.size())
        cell = std::string_view(reinterpret_cast<const char*>(c.data.data()) + o[i], o[i + 1] - o[i]);
      bool utf8 = utf8_error(cell).empty();
      // Text with invalid UTF-8 is not parsed at all; valid text is trimmed before parsing.
      std::string_view v = utf8 ? trim_unicode(cell) : std::string_view();
      bool ok = false;
      if (t == TypeTag::Int64) {
        int64_t x = 0;
        ok = utf8 && parse_i64_literal(v, x);
        if (!ok) x = 0;
        std::memcpy(out.data.data() + i * 8, &x, 8);
      } else {
        double x = 0.0;
        ok = utf8 && parse_float_literal(v, x);
        if (!ok) x = 0.0;
        std::memcpy(out.data.data() + i * 8, &x, 8);
      }
      parsed[i] = ok ? 1 : 0;
      any_failed = any_failed || !ok;
    }
    // Validity is attached only when some row failed, so a column whose text all parsed stays
    // without validity.
    if (any_failed) out.validity.emplace(std::move(parsed));
    return out;
  }
  return make_error(fmt::format("Unimplemented cast path: {} -> {}", type_name(c.dtype), type_name(target)));
}

}  // namespace

Result<Column> cast_column_values(const Column& c, ColumnType target) {
  // Validity shorter than len is rejected before converting, because the merge below reads len
  // entries of it.
  if (c.validity && c.validity->size() < c.len) return make_error("Validity shorter than its rows");
  SV_ASSIGN(Column out, convert_values(c, target));
  // A row is NULL when it was NULL or did not convert.
  if (c.validity) {
    if (!out.validity) {
      // When conversion made no NULLs, the source's first len validity bytes are copied.
      out.validity = ByteBuffer(c.validity->data(), c.len);
    } else {
      // Otherwise the two are combined by AND: source {1,0,1} and converted {1,1,0} give {1,0,0}.
      for (uint64_t i = 0; i < c.len; ++i) (*out.validity)[i] &= static_cast<uint8_t>((*c.validity)[i] != 0);
    }
  }
  return out;
}

Status cast_column(Frame& frame, const std::string& name, ColumnType target) {
  auto idx = frame.schema->find(name);
  if (!idx || *idx >= frame.schema->column_types.size())
    return make_error(fmt::format("Column '{}' not found", name));
  const ColumnType source = frame.schema->column_types[*idx];
  // A cast to the same tag is accepted without touching any block.
  if (source.tag == target.tag) return ok_status();
  if (!cast_allowed(source, target))
    return make_error(fmt::format("Cannot safely cast {} to {}", type_name(source), type_name(target)));
  // Convert into new columns first; the frame changes only when all succeed.
  std::vector<Column> converted;
  converted.reserve(frame.blocks.size());
  uint64_t misfits = 0;
  for (const auto& b : frame.blocks) {
    if (*idx >= b.columns.size())
      return make_error(fmt::format("Cast failed in block for column '{}': {}", name, "Column missing in block"));
    auto r = cast_column_values(b.columns[*idx], target);
    if (!r) return make_error(fmt::format("Cast failed in block for column '{}': {}", name, r.error()));
    // Comparing with the source column keeps rows that were NULL before the cast out of the count.
    misfits += values_lost(b.columns[*idx], *r);
    converted.push_back(std::move(r).value());
  }
  // A copy of the schema takes the new type before every block's column is replaced with its
  // converted one.
  auto schema = std::make_shared<Schema>(*frame.schema);
  schema->column_types[*idx] = target;
  frame.schema = std::move(schema);
  for (std::size_t i = 0; i < frame.blocks.size(); ++i) frame.blocks[i].columns[*idx] = std::move(converted[i]);
  // One report line covers the total over all blocks, written only when some values were lost.
  if (misfits != 0)
    report_misfit_values("[SorvaN Cast]", name, misfits, type_name(target));
  return ok_status();
}

}  // namespace sorvan
