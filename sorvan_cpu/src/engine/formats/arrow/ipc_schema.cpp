// Decoding: the schema message's fields, each checked to be of an Arrow
// type a column type holds without loss (ipc_stream.h lists them).
#include <string>

#include <fmt/format.h>

#include "engine/base/utf8.h"
#include "engine/formats/arrow/ipc_decode.h"
#include "engine/formats/arrow/ipc_format.h"

namespace sorvan::arrow_ipc {

namespace {

constexpr uint64_t kMaxFields = 1 << 16;

const char* unit_name(int16_t unit) {
  switch (unit) {
    case kTimeUnitSecond: return "s";
    case kTimeUnitMillisecond: return "ms";
    case kTimeUnitMicrosecond: return "us";
    case kTimeUnitNanosecond: return "ns";
  }
  return "?";
}

// A type table's scalar, or the format's default when the table is absent.
template <class T>
Result<T> param(bool has_type, const fb::Table& type, uint16_t id, T fallback) {
  if (!has_type) return fallback;
  return type.scalar<T>(id, fallback);
}

std::string int_name(int32_t width, bool is_signed) {
  if (width == 8 || width == 16 || width == 32 || width == 64)
    return fmt::format("{}Int{}", is_signed ? "" : "U", width);
  return fmt::format("{}Int of {} bits", is_signed ? "" : "U", width);
}

// The Arrow type of a field's type_type and type table: its name, and where
// a column holds it, how.
struct TypeRead {
  std::string name;
  bool mapped = false;
  FieldInfo shape;  // kind and parameters when mapped
};

Result<TypeRead> read_type(uint8_t type_id, bool has_type, const fb::Table& type) {
  TypeRead t;
  FieldInfo& s = t.shape;
  switch (type_id) {
    case kTypeInt: {
      SV_ASSIGN(int32_t width, param<int32_t>(has_type, type, 0, 0));
      SV_ASSIGN(uint8_t sign, param<uint8_t>(has_type, type, 1, 0));
      t.name = int_name(width, sign != 0);
      t.mapped = width == 8 || width == 16 || width == 32 || width == 64;
      s.kind = Kind::Int;
      s.width = static_cast<uint8_t>(width / 8);
      s.is_signed = sign != 0;
      return t;
    }
    case kTypeFloatingPoint: {
      SV_ASSIGN(int16_t precision, param<int16_t>(has_type, type, 0, kPrecisionHalf));
      s.kind = Kind::Float;
      t.mapped = true;
      switch (precision) {
        case kPrecisionHalf: t.name = "Float16"; s.width = 2; break;
        case kPrecisionSingle: t.name = "Float32"; s.width = 4; break;
        case kPrecisionDouble: t.name = "Float64"; s.width = 8; break;
        default: t.name = fmt::format("FloatingPoint of precision {}", precision); t.mapped = false; break;
      }
      return t;
    }
    case kTypeBool: t.name = "Bool"; t.mapped = true; s.kind = Kind::Bool; return t;
    case kTypeUtf8: t.name = "Utf8"; t.mapped = true; s.kind = Kind::Utf8; return t;
    case kTypeLargeUtf8: t.name = "LargeUtf8"; t.mapped = true; s.kind = Kind::LargeUtf8; return t;
    case kTypeDate: {
      SV_ASSIGN(int16_t unit, param<int16_t>(has_type, type, 0, kDateUnitMillisecond));
      t.mapped = unit == kDateUnitDay || unit == kDateUnitMillisecond;
      t.name = unit == kDateUnitDay ? "Date32" : unit == kDateUnitMillisecond ? "Date64" : fmt::format("Date of unit {}", unit);
      s.kind = unit == kDateUnitDay ? Kind::Date32 : Kind::Date64;
      return t;
    }
    case kTypeTimestamp: {
      SV_ASSIGN(int16_t unit, param<int16_t>(has_type, type, 0, kTimeUnitSecond));
      t.mapped = unit >= kTimeUnitSecond && unit <= kTimeUnitNanosecond;
      t.name = t.mapped ? fmt::format("Timestamp({})", unit_name(unit)) : fmt::format("Timestamp of unit {}", unit);
      s.kind = Kind::Timestamp;
      s.unit = unit;
      return t;
    }
    case kTypeTime: {
      SV_ASSIGN(int16_t unit, param<int16_t>(has_type, type, 0, kTimeUnitMillisecond));
      SV_ASSIGN(int32_t width, param<int32_t>(has_type, type, 1, 32));
      t.name = fmt::format("Time{}({})", width, unit_name(unit));
      return t;
    }
    case kTypeDuration: {
      SV_ASSIGN(int16_t unit, param<int16_t>(has_type, type, 0, kTimeUnitMillisecond));
      t.name = fmt::format("Duration({})", unit_name(unit));
      return t;
    }
    case kTypeDecimal: {
      SV_ASSIGN(int32_t precision, param<int32_t>(has_type, type, 0, 0));
      SV_ASSIGN(int32_t scale, param<int32_t>(has_type, type, 1, 0));
      SV_ASSIGN(int32_t width, param<int32_t>(has_type, type, 2, 128));
      t.name = fmt::format("Decimal{}({}, {})", width, precision, scale);
      return t;
    }
    case kTypeFixedSizeBinary: {
      SV_ASSIGN(int32_t width, param<int32_t>(has_type, type, 0, 0));
      t.name = fmt::format("FixedSizeBinary({})", width);
      return t;
    }
    case kTypeFixedSizeList: {
      SV_ASSIGN(int32_t size, param<int32_t>(has_type, type, 0, 0));
      t.name = fmt::format("FixedSizeList({})", size);
      return t;
    }
    case kTypeNull: t.name = "Null"; return t;
    case kTypeBinary: t.name = "Binary"; return t;
    case kTypeLargeBinary: t.name = "LargeBinary"; return t;
    case kTypeInterval: t.name = "Interval"; return t;
    case kTypeList: t.name = "List"; return t;
    case kTypeLargeList: t.name = "LargeList"; return t;
    case kTypeStruct: t.name = "Struct"; return t;
    case kTypeUnion: t.name = "Union"; return t;
    case kTypeMap: t.name = "Map"; return t;
    case kTypeRunEndEncoded: t.name = "RunEndEncoded"; return t;
    case kTypeBinaryView: t.name = "BinaryView"; return t;
    case kTypeUtf8View: t.name = "Utf8View"; return t;
    case kTypeListView: t.name = "ListView"; return t;
    case kTypeLargeListView: t.name = "LargeListView"; return t;
    default: break;
  }
  return make_error(ErrorKind::Unsupported, fmt::format("field type {} is not an Arrow type", type_id));
}

Result<FieldInfo> read_field(const fb::Table& f, uint32_t index) {
  FieldInfo info;
  SV_ASSIGN(std::string_view name, f.string(field::name));
  if (!utf8_valid(reinterpret_cast<const uint8_t*>(name.data()), name.size()))
    return make_error(ErrorKind::Corrupt, fmt::format("field {} has a name that is not UTF-8", index));
  info.name.assign(name);
  SV_ASSIGN(uint8_t type_id, f.scalar<uint8_t>(field::type_type, 0));
  fb::Table type;
  SV_ASSIGN(bool has_type, f.table(field::type, type));
  SV_ASSIGN(TypeRead t, read_type(type_id, has_type, type));
  fb::Table dict;
  SV_ASSIGN(bool is_dict, f.table(field::dictionary, dict));
  SV_ASSIGN(fb::VectorRef children, f.vector(field::children, 4));
  auto refused = [&](const std::string& arrow_type) {
    return make_error(ErrorKind::Unsupported, fmt::format("column '{}' has the Arrow type {}, which no column type "
                                                          "holds", info.name, arrow_type));
  };
  if (is_dict) {
    // The field's type is the values'; the indices are an Int table (Int32 when absent).
    fb::Table index;
    SV_ASSIGN(bool has_index, dict.table(dict_encoding::index_type, index));
    SV_ASSIGN(int32_t width, param<int32_t>(has_index, index, 0, 32));
    SV_ASSIGN(uint8_t sign, param<uint8_t>(has_index, index, 1, has_index ? 0 : 1));
    SV_ASSIGN(int64_t id, dict.scalar<int64_t>(dict_encoding::id, 0));
    info.arrow_type = fmt::format("Dictionary<{}, {}>", int_name(width, sign != 0), t.name);
    const bool text_values = t.mapped && (t.shape.kind == Kind::Utf8 || t.shape.kind == Kind::LargeUtf8);
    const bool int_index = width == 8 || width == 16 || width == 32 || width == 64;
    if (!text_values || !int_index || children.count > 0) return refused(info.arrow_type);
    info.kind = Kind::Dictionary;
    info.width = static_cast<uint8_t>(width / 8);
    info.is_signed = sign != 0;
    info.dict_id = id;
    info.large_values = t.shape.kind == Kind::LargeUtf8;
    return info;
  }
  info.arrow_type = t.name;
  if (!t.mapped) return refused(t.name);
  if (children.count > 0)
    return make_error(ErrorKind::Corrupt, fmt::format("column '{}' of Arrow type {} declares {} child fields",
                                                      info.name, t.name, children.count));
  info.kind = t.shape.kind;
  info.width = t.shape.width;
  info.is_signed = t.shape.is_signed;
  info.unit = t.shape.unit;
  return info;
}

}  // namespace

ColumnType column_type_of(const FieldInfo& f) {
  switch (f.kind) {
    case Kind::Int: return ColumnType::int64();
    case Kind::Float: return ColumnType::float64();
    case Kind::Bool: return ColumnType::boolean();
    case Kind::Date32: case Kind::Date64: return ColumnType::date();
    case Kind::Timestamp: return ColumnType::timestamp();
    case Kind::Utf8: case Kind::LargeUtf8: case Kind::Dictionary: return ColumnType::utf8();
  }
  return ColumnType::utf8();
}

int buffers_of(Kind kind) { return kind == Kind::Utf8 || kind == Kind::LargeUtf8 ? 3 : 2; }

Result<std::vector<FieldInfo>> read_fields(const fb::Table& s, DecodeBudget* budget) {
  SV_ASSIGN(fb::VectorRef fields, s.vector(schema::fields, 4));
  if (fields.count > kMaxFields) return make_error(ErrorKind::Corrupt, "too many fields");
  if (budget) {
    // What the fields will keep, taken before any of it is copied.
    uint64_t names = 0;
    for (uint32_t i = 0; i < fields.count; ++i) {
      SV_ASSIGN(fb::Table f, s.table_in(fields, i));
      SV_ASSIGN(std::string_view name, f.string(field::name));
      names += name.size();
    }
    const uint64_t keeps = names + uint64_t{fields.count} * sizeof(FieldInfo);
    if (!budget->take(keeps))
      return make_error(ErrorKind::Unsupported,
                        fmt::format("a schema of {} fields with {} bytes of names would take the decoded stream past "
                                    "its memory budget of {} bytes", fields.count, names, budget->limit()));
  }
  std::vector<FieldInfo> out;
  out.reserve(fields.count);
  for (uint32_t i = 0; i < fields.count; ++i) {
    SV_ASSIGN(fb::Table f, s.table_in(fields, i));
    SV_ASSIGN(FieldInfo info, read_field(f, i));
    out.push_back(std::move(info));
  }
  // Fields sharing a dictionary must agree on what its values are.
  std::map<int64_t, const FieldInfo*> by_id;
  for (const FieldInfo& f : out) {
    if (f.kind != Kind::Dictionary) continue;
    auto [it, fresh] = by_id.emplace(f.dict_id, &f);
    if (!fresh && it->second->large_values != f.large_values)
      return make_error(ErrorKind::Corrupt, fmt::format("columns '{}' and '{}' share dictionary {} with values of "
                                                        "different types", it->second->name, f.name, f.dict_id));
  }
  return out;
}

}  // namespace sorvan::arrow_ipc
