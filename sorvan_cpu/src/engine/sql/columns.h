// Cell access for the SQL steps: a column of a block checked once against the
// block's rows, then read without further bounds checks.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "engine/base/result.h"
#include "engine/frame/frame.h"

namespace sorvan::sql {

// How the SQL steps read a column's values.
enum class ValueKind : uint8_t { Int, Float, Decimal, Text, Bool };

inline ValueKind kind_of(ColumnType t) {
  switch (t.tag) {
    case TypeTag::Int64:
    case TypeTag::Date:
    case TypeTag::Timestamp: return ValueKind::Int;
    case TypeTag::Float64: return ValueKind::Float;
    case TypeTag::Decimal: return ValueKind::Decimal;
    case TypeTag::Utf8:
    case TypeTag::Json: return ValueKind::Text;
    case TypeTag::Boolean: return ValueKind::Bool;
  }
  return ValueKind::Bool;
}

inline bool is_numeric(ValueKind k) {
  return k == ValueKind::Int || k == ValueKind::Float || k == ValueKind::Decimal;
}

// The column of a block, with its buffers checked against the block's rows so
// that the loops of the SQL steps can read without further bounds checks.
inline Result<const Column*> block_column(const Block& b, std::size_t ci) {
  if (ci >= b.columns.size()) return make_error("Block is missing a schema column");
  const Column& c = b.columns[ci];
  const uint64_t n = b.rows;
  if (c.len < n) return make_error("Column shorter than its block");
  if (c.dtype.is_variable()) {
    if (!c.offsets || c.offsets->size() < n + 1) return make_error("Text column without offsets");
  } else if (c.data.size() / (c.dtype.is_boolean() ? 1 : 8) < n) {
    return make_error("Column data shorter than its rows");
  }
  if (c.validity && c.validity->size() < n) return make_error("Validity shorter than its rows");
  return &c;
}

// Text of row i; a row whose offsets fall outside the data reads as empty.
inline std::string_view text_at(const Column& c, uint64_t i) {
  const uint32_t* o = c.offsets->data();
  uint32_t a = o[i], b = o[i + 1];
  if (a > b || b > c.data.size()) return {};
  return std::string_view(reinterpret_cast<const char*>(c.data.data()) + a, b - a);
}

inline int64_t i64_at(const Column& c, uint64_t i) { return c.value_at<int64_t>(i); }
inline double f64_at(const Column& c, uint64_t i) { return c.value_at<double>(i); }

// Numeric value of a row as a double (Int converted, Decimal scaled).
struct NumReader {
  ValueKind kind;
  double div = 1.0;
  double operator()(const Column& c, uint64_t i) const {
    switch (kind) {
      case ValueKind::Int: return static_cast<double>(i64_at(c, i));
      case ValueKind::Float: return f64_at(c, i);
      case ValueKind::Decimal: return static_cast<double>(i64_at(c, i)) / div;
      default: return 0.0;
    }
  }
};
inline NumReader num_reader(ColumnType t) {
  double div = 1.0;
  if (t.tag == TypeTag::Decimal)
    for (unsigned i = 0; i < t.scale; ++i) div *= 10.0;
  return NumReader{kind_of(t), div};
}

// Visits every block of the frame with its checked column `ci` and the
// frame-wide index of the block's first row.
template <class Fn>
Status for_each_block(const Frame& f, std::size_t ci, Fn&& fn) {
  uint64_t base = 0;
  for (const auto& b : f.blocks) {
    SV_ASSIGN(const Column* c, block_column(b, ci));
    fn(*c, b.rows, base);
    base += b.rows;
  }
  return ok_status();
}

}  // namespace sorvan::sql
