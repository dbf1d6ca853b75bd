/*
 * Turns the flat schema list of a Parquet file's metadata into one Leaf per column. Each Leaf
 * names the engine column type, the conversion of the stored values and whether the column may be
 * NULL. plan_schema first checks that the root's child count matches the list and refuses nested,
 * repeated or malformed elements. plan_leaf then maps each leaf by its physical type, refined by
 * the logical type or the older converted type, with decimal_type and unit_factor_to_micros
 * supplying the shared decimal and time-unit rules. plain_width gives the byte width of one PLAIN
 * value for the code that reads these leaves.
 */
#include "engine/formats/parquet/schema_map.h"

#include <fmt/format.h>

namespace sorvan::parquet {

namespace {

// Name of a physical type for error messages; a value outside the enum falls through to "unknown".
const char* phys_name(PhysicalType t) {
  switch (t) {
    case PhysicalType::Boolean: return "BOOLEAN";
    case PhysicalType::Int32: return "INT32";
    case PhysicalType::Int64: return "INT64";
    case PhysicalType::Int96: return "INT96";
    case PhysicalType::Float: return "FLOAT";
    case PhysicalType::Double: return "DOUBLE";
    case PhysicalType::ByteArray: return "BYTE_ARRAY";
    case PhysicalType::FixedLenByteArray: return "FIXED_LEN_BYTE_ARRAY";
  }
  return "unknown";
}

}  // namespace

// Booleans and variable byte arrays have no fixed width and give 0. A fixed-length array takes its
// declared type_length, so a FIXED_LEN_BYTE_ARRAY of 16 reads 16 bytes per value.
std::size_t plain_width(const Leaf& l) {
  switch (l.phys) {
    case PhysicalType::Int32: case PhysicalType::Float: return 4;
    case PhysicalType::Int64: case PhysicalType::Double: return 8;
    case PhysicalType::Int96: return 12;
    case PhysicalType::FixedLenByteArray: return static_cast<std::size_t>(l.type_length);
    default: return 0;
  }
}

namespace {

// Decimals are held as 64-bit unscaled integers, so precision is capped at 18 digits, since
// eighteen nines still fit. Only the scale is kept in the column type: DECIMAL(10, 2) becomes a
// decimal of scale 2 and holds 123.45 as 12345.
Status decimal_type(const std::string& name, int32_t precision, int32_t scale, ColumnType& out) {
  if (precision <= 0 || precision > 18)
    return make_error(fmt::format("Column '{}': DECIMAL({}, {}) does not fit a 64-bit Decimal (at most 18 digits)",
                                  name, precision, scale));
  // Scale may equal precision (all digits after the point) but may not exceed it or go negative.
  if (scale < 0 || scale > precision)
    return make_error(fmt::format("Column '{}': invalid DECIMAL scale {}", name, scale));
  out = ColumnType::decimal(static_cast<uint8_t>(scale));
  return ok_status();
}

// Gives the factor between a time unit and microseconds and sets divide when values must shrink.
// Millis multiply by 1000, nanos divide by 1000, and micros or any other unit give 1, meaning no
// change.
int64_t unit_factor_to_micros(TimeUnit u, bool& divide) {
  divide = false;
  if (u == TimeUnit::Millis) return 1000;
  if (u == TimeUnit::Nanos) { divide = true; return 1000; }
  return 1;
}

// Maps one leaf of the schema to an engine column type.
Status plan_leaf(const SchemaElement& e, Leaf& l) {
  l.name = e.name;
  // plan_schema refuses elements without a physical type before calling here, so e.type is set.
  l.phys = *e.type;
  l.type_length = e.type_length;
  // Repetition 1 is OPTIONAL. A missing repetition counts as 0 (REQUIRED), and 2 (REPEATED) never
  // reaches here.
  l.optional = e.repetition.value_or(0) == 1;
  const LogicalType& lt = e.logical;
  // -1 stands for no converted type and matches none of the constants tested below.
  const int32_t ct = e.converted_type.value_or(-1);
  const bool is_decimal = lt.kind == LogicalKind::Decimal || ct == kDecimal;
  // Decimal parameters come from the logical type when it says DECIMAL, otherwise from the
  // element's own precision and scale, so files that set only the converted type still map.
  const int32_t precision = lt.kind == LogicalKind::Decimal ? lt.precision : e.precision;
  const int32_t scale = lt.kind == LogicalKind::Decimal ? lt.scale : e.scale;
  // Unsigned can come from either annotation; it changes only the conversion, and the column stays
  // Int64.
  const bool is_unsigned = (lt.kind == LogicalKind::Integer && !lt.is_signed) || ct == kUint8 || ct == kUint16 ||
                           ct == kUint32 || ct == kUint64;
  // Builds the refusal for a leaf whose annotation the engine cannot hold, naming the column and
  // its physical type.
  auto unsupported = [&](std::string_view what) {
    return make_error(fmt::format("Column '{}': {} ({}) is not supported", l.name, what, phys_name(l.phys)));
  };
  switch (l.phys) {
    case PhysicalType::Boolean:
      l.dtype = ColumnType::boolean();
      l.conv = Conv::Bool;
      return ok_status();
    case PhysicalType::Int32:
      // INT32 defaults to sign-extension into Int64. The checks below override this in order:
      // decimal first, then date, then time, then unsigned.
      l.conv = Conv::I32;
      l.dtype = ColumnType::int64();
      if (is_decimal) return decimal_type(l.name, precision, scale, l.dtype);
      // Dates keep their 32-bit day count, sign-extended by I32; only the column type changes.
      if (lt.kind == LogicalKind::Date || ct == kDate) { l.dtype = ColumnType::date(); return ok_status(); }
      if (lt.kind == LogicalKind::Time || ct == kTimeMillis) {
        // Time of day in milliseconds becomes microseconds since midnight.
        l.conv = Conv::I32Mul;
        // A stored 1500 (1.5 s after midnight) becomes 1500000.
        l.factor = 1000;
        return ok_status();
      }
      if (is_unsigned) l.conv = Conv::U32;
      return ok_status();
    case PhysicalType::Int64:
      l.conv = Conv::I64;
      l.dtype = ColumnType::int64();
      if (is_decimal) return decimal_type(l.name, precision, scale, l.dtype);
      if (lt.kind == LogicalKind::Timestamp || ct == kTimestampMillis || ct == kTimestampMicros) {
        // The logical type gives the unit; otherwise the converted type does. A millis value of
        // 1700 becomes I64Mul with factor 1000 and gives 1700000, nanos 1500 becomes I64Div and
        // gives 1, and micros stays I64.
        TimeUnit u = lt.kind == LogicalKind::Timestamp ? lt.unit : ct == kTimestampMillis ? TimeUnit::Millis : TimeUnit::Micros;
        bool divide;
        l.factor = unit_factor_to_micros(u, divide);
        // Factor 1 means the values are already microseconds and are copied as they are.
        l.conv = l.factor == 1 ? Conv::I64 : divide ? Conv::I64Div : Conv::I64Mul;
        l.dtype = ColumnType::timestamp();
        return ok_status();
      }
      // Times of day stay Int64 microseconds since midnight; nanosecond times are divided by 1000
      // and floored by I64Div.
      if (lt.kind == LogicalKind::Time || ct == kTimeMicros) {
        bool divide;
        l.factor = unit_factor_to_micros(lt.kind == LogicalKind::Time ? lt.unit : TimeUnit::Micros, divide);
        l.conv = l.factor == 1 ? Conv::I64 : divide ? Conv::I64Div : Conv::I64Mul;
        return ok_status();
      }
      // UINT64 values above INT64_MAX are refused later, when the values are appended, not here.
      if (is_unsigned) l.conv = Conv::U64;
      return ok_status();
    case PhysicalType::Int96:
      // INT96 always maps to a timestamp; the 12 bytes are converted when appended.
      l.conv = Conv::Int96;
      l.dtype = ColumnType::timestamp();
      return ok_status();
    case PhysicalType::Float:
      l.conv = Conv::Float;
      l.dtype = ColumnType::float64();
      return ok_status();
    case PhysicalType::Double:
      l.conv = Conv::Double;
      l.dtype = ColumnType::float64();
      return ok_status();
    case PhysicalType::ByteArray:
      // Decimals stored as byte arrays are decoded big-endian into the 64-bit unscaled value.
      // Other byte arrays are text, and JSON when annotated so.
      if (is_decimal) { l.conv = Conv::DecBytes; return decimal_type(l.name, precision, scale, l.dtype); }
      l.conv = Conv::Text;
      l.dtype = (lt.kind == LogicalKind::Json || ct == kJson) ? ColumnType::json() : ColumnType::utf8();
      return ok_status();
    case PhysicalType::FixedLenByteArray:
      // Widths that are not positive or exceed 1 << 20 bytes are refused here, before plain_width
      // is used to read values.
      if (e.type_length <= 0 || e.type_length > (1 << 20))
        return make_error(fmt::format("Column '{}': invalid fixed length {}", l.name, e.type_length));
      if (is_decimal) { l.conv = Conv::DecBytes; return decimal_type(l.name, precision, scale, l.dtype); }
      // Half floats are widened to Float64, and only 2-byte storage can hold one.
      if (lt.kind == LogicalKind::Float16) {
        if (e.type_length != 2) return unsupported("FLOAT16 of a width other than 2");
        l.conv = Conv::Half;
        l.dtype = ColumnType::float64();
        return ok_status();
      }
      // Only a 16-byte UUID becomes canonical text. Other widths fall through and keep their raw
      // bytes as Utf8.
      if (lt.kind == LogicalKind::Uuid && e.type_length == 16) {
        l.conv = Conv::Uuid;
        l.dtype = ColumnType::utf8();
        return ok_status();
      }
      l.conv = Conv::Text;
      l.dtype = ColumnType::utf8();
      return ok_status();
  }
  // Reached only when phys holds a value outside the listed enumerators.
  return make_error(fmt::format("Column '{}': unknown physical type {}", l.name, static_cast<int>(l.phys)));
}

}  // namespace

// The schema list is a flattened tree with the root at element 0. A flat file has one leaf per
// remaining element, so root.num_children must equal size - 1.
Result<std::vector<Leaf>> plan_schema(const FileMetaData& m) {
  if (m.schema.empty()) return make_error("File schema is empty");
  const SchemaElement& root = m.schema[0];
  // A root with 3 children and a list of 4 elements is flat; a list of 6 means some child is a
  // group with children of its own.
  if (root.num_children < 0 || static_cast<std::size_t>(root.num_children) != m.schema.size() - 1) {
    // Either nested groups or a malformed list; find out which for the message.
    for (std::size_t i = 1; i < m.schema.size(); ++i)
      if (m.schema[i].num_children > 0 || !m.schema[i].type)
        return make_error(fmt::format("Nested column '{}' is not supported (only flat columns are read)", m.schema[i].name));
    // No element looked nested, so the child count itself is wrong.
    return make_error("Malformed file schema: child count does not match the schema list");
  }
  std::vector<Leaf> leaves;
  for (std::size_t i = 1; i < m.schema.size(); ++i) {
    const SchemaElement& e = m.schema[i];
    // A group (one with children, or with no physical type) would be a nested column.
    if (e.num_children > 0 || !e.type)
      return make_error(fmt::format("Nested column '{}' is not supported (only flat columns are read)", e.name));
    if (e.repetition.value_or(0) == 2)
      return make_error(fmt::format("Repeated column '{}' is not supported (only flat columns are read)", e.name));
    if (e.repetition && (*e.repetition < 0 || *e.repetition > 2))
      return make_error(fmt::format("Column '{}': invalid repetition {}", e.name, *e.repetition));
    // Physical type codes run from 0 to 7. Any other code from the file is refused before
    // plan_leaf switches on it.
    if (static_cast<int32_t>(*e.type) < 0 || static_cast<int32_t>(*e.type) > 7)
      return make_error(fmt::format("Column '{}': unknown physical type {}", e.name, static_cast<int32_t>(*e.type)));
    Leaf l;
    // SV_TRY returns the first failing leaf's error, so one unsupported column refuses the whole
    // schema.
    SV_TRY(plan_leaf(e, l));
    leaves.push_back(std::move(l));
  }
  return leaves;
}

}  // namespace sorvan::parquet
