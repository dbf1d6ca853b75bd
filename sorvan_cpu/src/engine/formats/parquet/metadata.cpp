/*
 * Parses the Parquet footer and page headers from Thrift compact bytes into the structs of
 * metadata.h, and writes them back out. Each reader passes a field callback to read_struct, which
 * walks the struct and skips every field the callback does not take. The typed helpers fail with a
 * Corrupt error when the wire type does not fit the field. Nested structs and lists are read by
 * recursive calls on the same ThriftReader, so every callback must leave the reader just past the
 * field it took. The writers emit a fixed subset of fields in ascending id order.
 */
#include "engine/formats/parquet/metadata.h"

#include <type_traits>

#include "engine/formats/parquet/thrift.h"

namespace sorvan::parquet {

namespace {

// Caps only the schema list, at 1,048,576 elements; the row group, column and key-value lists have
// no such cap here.
constexpr uint32_t kMaxSchemaElements = 1u << 20;

// Reads a struct field by field, handing each known id to `on_field`, which
// tells whether it took the field (or fails); fields it does not take are
// skipped.
template <class F>
Status read_struct(ThriftReader& r, F&& on_field) {
  SV_TRY(r.begin_struct());
  int16_t id;
  TType t;
  for (;;) {
    SV_ASSIGN(const bool more, r.next_field(id, t));
    if (!more) break;
    // A callback that returns true must have read the whole value. One that returns false must
    // have read nothing, or the skip below starts in the middle of the value and the stream falls
    // out of step.
    SV_ASSIGN(const bool taken, on_field(id, t));
    if (!taken) SV_TRY(r.skip(t));
  }
  // Called after next_field reports the stop field, so it closes this struct before the caller
  // reads its next field.
  r.end_struct();
  return ok_status();
}

// Stores a value just read into `dst` (as As, when given, then into dst) and
// takes its field.
template <class As = void, class T, class V>
Result<bool> take(T& dst, Result<V> v) {
  // A failed read passes its error through unchanged, so the callback fails and read_struct stops.
  if (!v.ok()) return v.take_error();
  // Without As the value is cast straight to the field's type. With As it goes through As first,
  // which turns an i32 into an enum before it is stored in an optional of that enum.
  if constexpr (std::is_void_v<As>) dst = static_cast<T>(std::move(v).value());
  else dst = static_cast<As>(std::move(v).value());
  return true;
}

bool is_int(TType t) { return t == TType::I32 || t == TType::I16 || t == TType::I64 || t == TType::Byte; }

Error meta_fault(const char* msg) { return make_error(ErrorKind::Corrupt, msg); }

// Reads an integer field of any integer width, failing on a type clash.
Result<int64_t> read_int(ThriftReader& r, TType t) {
  // A compact-protocol i8 is one raw byte rather than a zigzag varint. It is sign-extended, so
  // 0xFF reads as -1.
  if (t == TType::Byte) {
    SV_ASSIGN(const uint8_t b, r.byte());
    return static_cast<int64_t>(static_cast<int8_t>(b));
  }
  if (!is_int(t)) return meta_fault("Unexpected Thrift type for an integer field");
  // Every other integer width is a zigzag varint, returned at 64 bits without narrowing.
  return r.zigzag();
}

Result<int32_t> read_i32(ThriftReader& r, TType t) {
  SV_ASSIGN(const int64_t v, read_int(r, t));
  // Narrows after the fact: an I64 field holding 2147483648 fails here instead of wrapping.
  if (v < INT32_MIN || v > INT32_MAX) return meta_fault("Thrift i32 out of range");
  return static_cast<int32_t>(v);
}

Result<std::string_view> read_bin(ThriftReader& r, TType t) {
  // The view points into the reader's input. The take calls into std::string fields copy it, so
  // the parsed metadata does not depend on that buffer.
  if (t != TType::Binary) return meta_fault("Unexpected Thrift type for a binary field");
  return r.binary();
}

Result<bool> read_flag(ThriftReader& r, TType t) {
  // In the compact protocol a boolean struct field carries its value in the type itself, so no
  // byte is read.
  if (t == TType::True) return true;
  if (t == TType::False) return false;
  return meta_fault("Unexpected Thrift type for a boolean field");
}

// For a struct-typed field: fails unless the type is Struct.
Status want_struct(TType t) {
  if (t != TType::Struct) return meta_fault("Unexpected Thrift type for a struct field");
  return ok_status();
}

// Reads a list field, handing each element's type to `each`.
template <class F>
Status read_list(ThriftReader& r, TType t, F&& each) {
  // A set is read exactly like a list.
  if (t != TType::List && t != TType::Set) return meta_fault("Unexpected Thrift type for a list field");
  TType e;
  // The element count comes from the input. Each element's read fails on its own once the bytes
  // run out, so a large count cannot read past the end.
  SV_ASSIGN(const uint32_t n, r.list_begin(e));
  for (uint32_t i = 0; i < n; ++i) SV_TRY(each(e));
  return ok_status();
}

Result<TimeUnit> read_time_unit(ThriftReader& r) {
  // Micros is the result when the union carries no member.
  TimeUnit u = TimeUnit::Micros;
  SV_TRY(read_struct(r, [&](int16_t id, TType) -> Result<bool> {
    if (id == 1) u = TimeUnit::Millis;
    else if (id == 2) u = TimeUnit::Micros;
    else if (id == 3) u = TimeUnit::Nanos;
    // When several members appear, the last one seen decides the unit.
    return false;  // the member structs are empty: skip them
  }));
  return u;
}

Result<LogicalType> read_logical(ThriftReader& r) {
  LogicalType lt;
  SV_TRY(read_struct(r, [&](int16_t id, TType t) -> Result<bool> {
    // Every member of this union is a struct, so a field of any other type is skipped without
    // being examined.
    if (t != TType::Struct) return false;
    switch (id) {
      // Kind-only members have empty structs that are skipped. When several members appear, the
      // last one seen sets the kind.
      case 1: lt.kind = LogicalKind::String; return false;
      case 2: lt.kind = LogicalKind::Map; return false;
      case 3: lt.kind = LogicalKind::List; return false;
      case 4: lt.kind = LogicalKind::Enum; return false;
      case 5:
        lt.kind = LogicalKind::Decimal;
        // The Decimal member is read field by field here, so it returns true once it has been
        // consumed.
        SV_TRY(read_struct(r, [&](int16_t f, TType ft) -> Result<bool> {
          if (f == 1) return take(lt.scale, read_i32(r, ft));
          if (f == 2) return take(lt.precision, read_i32(r, ft));
          return false;
        }));
        return true;
      case 6: lt.kind = LogicalKind::Date; return false;
      // Time and Timestamp share one layout: an adjusted-to-UTC flag in field 1 and a unit union
      // in field 2.
      case 7: case 8:
        lt.kind = id == 7 ? LogicalKind::Time : LogicalKind::Timestamp;
        SV_TRY(read_struct(r, [&](int16_t f, TType ft) -> Result<bool> {
          if (f == 1) return take(lt.adjusted_to_utc, read_flag(r, ft));
          if (f == 2) {
            SV_TRY(want_struct(ft));
            return take(lt.unit, read_time_unit(r));
          }
          return false;
        }));
        return true;
      case 10:
        lt.kind = LogicalKind::Integer;
        SV_TRY(read_struct(r, [&](int16_t f, TType ft) -> Result<bool> {
          // Any integer width is accepted for the bit width. It is narrowed to int by the cast
          // inside take.
          if (f == 1) return take(lt.bit_width, read_int(r, ft));
          if (f == 2) return take(lt.is_signed, read_flag(r, ft));
          return false;
        }));
        return true;
      case 11: lt.kind = LogicalKind::Unknown; return false;
      case 12: lt.kind = LogicalKind::Json; return false;
      case 13: lt.kind = LogicalKind::Bson; return false;
      case 14: lt.kind = LogicalKind::Uuid; return false;
      case 15: lt.kind = LogicalKind::Float16; return false;
      // Unknown member ids are skipped and leave the kind as it was.
      default: return false;
    }
  }));
  return lt;
}

Result<SchemaElement> read_schema_element(ThriftReader& r) {
  SchemaElement e;
  SV_TRY(read_struct(r, [&](int16_t id, TType t) -> Result<bool> {
    switch (id) {
      // The i32 is cast to PhysicalType before it is stored, which sets the optional.
      case 1: return take<PhysicalType>(e.type, read_i32(r, t));
      case 2: return take(e.type_length, read_i32(r, t));
      case 3: return take(e.repetition, read_i32(r, t));
      // The name is copied out of the input.
      case 4: return take(e.name, read_bin(r, t));
      case 5: return take(e.num_children, read_i32(r, t));
      case 6: return take(e.converted_type, read_i32(r, t));
      case 7: return take(e.scale, read_i32(r, t));
      case 8: return take(e.precision, read_i32(r, t));
      case 10:
        SV_TRY(want_struct(t));
        // Field 10 holds the LogicalType union. Field 9 is not read and falls through to skip.
        return take(e.logical, read_logical(r));
      default: return false;
    }
  }));
  return e;
}

Result<ColumnMetaData> read_column_meta(ThriftReader& r) {
  ColumnMetaData m;
  SV_TRY(read_struct(r, [&](int16_t id, TType t) -> Result<bool> {
    switch (id) {
      case 1: return take<PhysicalType>(m.type, read_i32(r, t));
      case 3:
        SV_TRY(read_list(r, t, [&](TType e) -> Status {
          SV_ASSIGN(const std::string_view part, read_bin(r, e));
          // Each path part is copied into its own string.
          m.path.emplace_back(part);
          return ok_status();
        }));
        return true;
      case 4: return take<Codec>(m.codec, read_i32(r, t));
      // The 64-bit counts and offsets go through read_int, so a writer that used a narrower
      // integer type is accepted.
      case 5: return take(m.num_values, read_int(r, t));
      case 6: return take(m.total_uncompressed_size, read_int(r, t));
      case 7: return take(m.total_compressed_size, read_int(r, t));
      case 9: return take(m.data_page_offset, read_int(r, t));
      // dictionary_page_offset stays empty unless field 11 appears, which tells a chunk with a
      // dictionary from one without.
      case 11: return take(m.dictionary_page_offset, read_int(r, t));
      default: return false;
    }
  }));
  return m;
}

Result<ColumnChunk> read_column_chunk(ThriftReader& r) {
  ColumnChunk c;
  SV_TRY(read_struct(r, [&](int16_t id, TType t) -> Result<bool> {
    switch (id) {
      case 1: return take(c.file_path, read_bin(r, t));
      case 2: return take(c.file_offset, read_int(r, t));
      case 3:
        SV_TRY(want_struct(t));
        // meta is engaged only when field 3 appears.
        return take(c.meta, read_column_meta(r));
      default: return false;
    }
  }));
  return c;
}

Result<RowGroup> read_row_group(ThriftReader& r) {
  RowGroup g;
  SV_TRY(read_struct(r, [&](int16_t id, TType t) -> Result<bool> {
    switch (id) {
      case 1:
        SV_TRY(read_list(r, t, [&](TType e) -> Status {
          SV_TRY(want_struct(e));
          SV_ASSIGN(ColumnChunk c, read_column_chunk(r));
          g.columns.push_back(std::move(c));
          return ok_status();
        }));
        return true;
      case 2: return take(g.total_byte_size, read_int(r, t));
      case 3: return take(g.num_rows, read_int(r, t));
      default: return false;
    }
  }));
  return g;
}

Result<FileMetaData> read_file_metadata_fields(ThriftReader& r) {
  FileMetaData m;
  SV_TRY(read_struct(r, [&](int16_t id, TType t) -> Result<bool> {
    switch (id) {
      case 1: return take(m.version, read_i32(r, t));
      case 2:
        SV_TRY(read_list(r, t, [&](TType e) -> Status {
          // The check runs before each push, so the list fails at element 1,048,577 whatever count
          // its header claims.
          if (m.schema.size() >= kMaxSchemaElements) return meta_fault("Too many schema elements");
          SV_TRY(want_struct(e));
          SV_ASSIGN(SchemaElement el, read_schema_element(r));
          m.schema.push_back(std::move(el));
          return ok_status();
        }));
        return true;
      case 3: return take(m.num_rows, read_int(r, t));
      case 4:
        SV_TRY(read_list(r, t, [&](TType e) -> Status {
          SV_TRY(want_struct(e));
          SV_ASSIGN(RowGroup g, read_row_group(r));
          m.row_groups.push_back(std::move(g));
          return ok_status();
        }));
        return true;
      case 5:
        SV_TRY(read_list(r, t, [&](TType e) -> Status {
          SV_TRY(want_struct(e));
          KeyValue kv;
          // Each key-value pair is a struct with binary fields 1 and 2. Other fields are skipped.
          SV_TRY(read_struct(r, [&](int16_t f, TType ft) -> Result<bool> {
            if (f == 1) return take(kv.key, read_bin(r, ft));
            if (f == 2) return take(kv.value, read_bin(r, ft));
            return false;
          }));
          m.key_value.push_back(std::move(kv));
          return ok_status();
        }));
        return true;
      case 6: return take(m.created_by, read_bin(r, t));
      default: return false;
    }
  }));
  return m;
}

Result<PageHeader> read_page_header_fields(ThriftReader& r) {
  PageHeader h;
  SV_TRY(read_struct(r, [&](int16_t id, TType t) -> Result<bool> {
    switch (id) {
      case 1: return take<PageType>(h.type, read_i32(r, t));
      case 2: return take(h.uncompressed_size, read_i32(r, t));
      case 3: return take(h.compressed_size, read_i32(r, t));
      case 5:
        SV_TRY(want_struct(t));
        // The header struct is engaged before it is read, so it is present even when the struct on
        // the wire is empty.
        h.v1.emplace();
        SV_TRY(read_struct(r, [&](int16_t f, TType ft) -> Result<bool> {
          switch (f) {
            case 1: return take(h.v1->num_values, read_i32(r, ft));
            case 2: return take<Encoding>(h.v1->encoding, read_i32(r, ft));
            case 3: return take<Encoding>(h.v1->def_encoding, read_i32(r, ft));
            case 4: return take<Encoding>(h.v1->rep_encoding, read_i32(r, ft));
            default: return false;
          }
        }));
        return true;
      case 7:
        SV_TRY(want_struct(t));
        h.dict.emplace();
        SV_TRY(read_struct(r, [&](int16_t f, TType ft) -> Result<bool> {
          if (f == 1) return take(h.dict->num_values, read_i32(r, ft));
          if (f == 2) return take<Encoding>(h.dict->encoding, read_i32(r, ft));
          return false;
        }));
        return true;
      case 8:
        SV_TRY(want_struct(t));
        h.v2.emplace();
        SV_TRY(read_struct(r, [&](int16_t f, TType ft) -> Result<bool> {
          switch (f) {
            case 1: return take(h.v2->num_values, read_i32(r, ft));
            case 2: return take(h.v2->num_nulls, read_i32(r, ft));
            case 3: return take(h.v2->num_rows, read_i32(r, ft));
            case 4: return take<Encoding>(h.v2->encoding, read_i32(r, ft));
            case 5: return take(h.v2->def_levels_length, read_i32(r, ft));
            case 6: return take(h.v2->rep_levels_length, read_i32(r, ft));
            case 7: return take(h.v2->is_compressed, read_flag(r, ft));
            default: return false;
          }
        }));
        return true;
      default: return false;
    }
  }));
  return h;
}

}  // namespace

Result<FileMetaData> read_file_metadata(const uint8_t* p, std::size_t n) {
  ThriftReader r(p, n);
  auto m = read_file_metadata_fields(r);
  // Adds context to the parse error and keeps the underlying message.
  if (!m.ok()) return make_error("Invalid file metadata: " + m.take_error().message);
  return m;
}

Result<PageHeader> read_page_header(const uint8_t* p, std::size_t n, std::size_t& header_len) {
  ThriftReader r(p, n);
  auto h = read_page_header_fields(r);
  if (!h.ok()) return make_error("Invalid page header: " + h.take_error().message);
  // header_len is written only on success. The page body starts at p + header_len.
  header_len = r.consumed();
  return h;
}

// ---------------------------------------------------------------- writing

namespace {

void write_logical(ThriftWriter& w, const LogicalType& lt) {
  // SchemaElement field 10 opens the LogicalType union. The member struct, if any, is nested
  // inside it.
  w.field_struct(10);
  switch (lt.kind) {
    case LogicalKind::String: w.field_struct(1); w.end_struct(); break;
    case LogicalKind::Date: w.field_struct(6); w.end_struct(); break;
    case LogicalKind::Timestamp: {
      w.field_struct(8);
      w.field_bool(1, lt.adjusted_to_utc);
      w.field_struct(2);
      // These member ids are the same ones read_time_unit maps back to Millis, Micros and Nanos.
      int16_t unit = lt.unit == TimeUnit::Millis ? 1 : lt.unit == TimeUnit::Micros ? 2 : 3;
      w.field_struct(unit);
      w.end_struct();
      w.end_struct();
      // The three ends close, in order, the unit member, the unit union and the Timestamp member.
      w.end_struct();
      break;
    }
    // For any other kind only an empty LogicalType struct is written.
    default: break;
  }
  w.end_struct();
}

}  // namespace

std::string write_file_metadata(const FileMetaData& m) {
  ThriftWriter w;
  w.begin_struct();
  w.field_i32(1, m.version);
  w.field_list(2, TType::Struct, static_cast<uint32_t>(m.schema.size()));
  for (const auto& e : m.schema) {
    w.begin_struct();
    if (e.type) w.field_i32(1, static_cast<int32_t>(*e.type));
    // Comparing the optional with a value is false when it is empty, so type_length is written
    // only for fixed-length arrays.
    if (e.type == PhysicalType::FixedLenByteArray) w.field_i32(2, e.type_length);
    if (e.repetition) w.field_i32(3, *e.repetition);
    w.field_binary(4, e.name);
    // num_children is written only for elements without a physical type, that is group nodes.
    if (!e.type) w.field_i32(5, e.num_children);
    if (e.converted_type) w.field_i32(6, *e.converted_type);
    // Scale and precision are written only with the legacy decimal annotation, not from logical.
    if (e.converted_type == kDecimal) {
      w.field_i32(7, e.scale);
      w.field_i32(8, e.precision);
    }
    if (e.logical.kind != LogicalKind::None) write_logical(w, e.logical);
    w.end_struct();
  }
  // num_rows and the other 64-bit fields are always written as i64, whatever width a reader would
  // accept.
  w.field_i64(3, m.num_rows);
  w.field_list(4, TType::Struct, static_cast<uint32_t>(m.row_groups.size()));
  for (const auto& g : m.row_groups) {
    w.begin_struct();
    w.field_list(1, TType::Struct, static_cast<uint32_t>(g.columns.size()));
    for (const auto& c : g.columns) {
      w.begin_struct();
      // file_path is never written, only the offset.
      w.field_i64(2, c.file_offset);
      // Every column chunk must carry meta here. An empty optional is dereferenced without a
      // check.
      const ColumnMetaData& cm = *c.meta;
      w.field_struct(3);
      w.field_i32(1, static_cast<int32_t>(cm.type));
      // The encodings list always holds one PLAIN entry, whatever encodings the pages use.
      w.field_list(2, TType::I32, 1);
      w.zigzag(static_cast<int32_t>(Encoding::Plain));
      w.field_list(3, TType::Binary, static_cast<uint32_t>(cm.path.size()));
      for (const auto& s : cm.path) w.binary(s);
      w.field_i32(4, static_cast<int32_t>(cm.codec));
      w.field_i64(5, cm.num_values);
      w.field_i64(6, cm.total_uncompressed_size);
      w.field_i64(7, cm.total_compressed_size);
      // dictionary_page_offset is not written, even when it is set.
      w.field_i64(9, cm.data_page_offset);
      w.end_struct();
      w.end_struct();
    }
    w.field_i64(2, g.total_byte_size);
    w.field_i64(3, g.num_rows);
    w.end_struct();
  }
  // key_value is never written. created_by is left out when it is empty.
  if (!m.created_by.empty()) w.field_binary(6, m.created_by);
  w.end_struct();
  return std::move(w.out);
}

std::string write_page_header(const PageHeader& h) {
  ThriftWriter w;
  w.begin_struct();
  w.field_i32(1, static_cast<int32_t>(h.type));
  w.field_i32(2, h.uncompressed_size);
  w.field_i32(3, h.compressed_size);
  // Each header struct that is present is written. Which one to set for a given page type is left
  // to the caller.
  if (h.v1) {
    w.field_struct(5);
    w.field_i32(1, h.v1->num_values);
    w.field_i32(2, static_cast<int32_t>(h.v1->encoding));
    w.field_i32(3, static_cast<int32_t>(h.v1->def_encoding));
    w.field_i32(4, static_cast<int32_t>(h.v1->rep_encoding));
    w.end_struct();
  }
  if (h.dict) {
    w.field_struct(7);
    w.field_i32(1, h.dict->num_values);
    w.field_i32(2, static_cast<int32_t>(h.dict->encoding));
    w.end_struct();
  }
  if (h.v2) {
    w.field_struct(8);
    w.field_i32(1, h.v2->num_values);
    w.field_i32(2, h.v2->num_nulls);
    w.field_i32(3, h.v2->num_rows);
    w.field_i32(4, static_cast<int32_t>(h.v2->encoding));
    w.field_i32(5, h.v2->def_levels_length);
    w.field_i32(6, h.v2->rep_levels_length);
    w.field_bool(7, h.v2->is_compressed);
    w.end_struct();
  }
  w.end_struct();
  return std::move(w.out);
}

}  // namespace sorvan::parquet
