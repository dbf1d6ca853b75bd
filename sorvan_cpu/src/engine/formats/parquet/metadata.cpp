#include "engine/formats/parquet/metadata.h"

#include "engine/formats/parquet/thrift.h"

namespace sorvan::parquet {

namespace {

constexpr uint32_t kMaxSchemaElements = 1u << 20;

// Reads a struct field by field, handing each known id to `on_field`; fields
// the callback does not take are skipped.
template <class F>
void read_struct(ThriftReader& r, F&& on_field) {
  r.begin_struct();
  int16_t id;
  TType t;
  while (r.next_field(id, t)) {
    if (!on_field(id, t)) r.skip(t);
  }
  r.end_struct();
}

bool is_int(TType t) { return t == TType::I32 || t == TType::I16 || t == TType::I64 || t == TType::Byte; }

// Reads an integer field of any integer width, failing on a type clash.
int64_t read_int(ThriftReader& r, TType t) {
  if (t == TType::Byte) return static_cast<int8_t>(r.byte());
  if (!is_int(t)) { r.fail("Unexpected Thrift type for an integer field"); return 0; }
  return r.zigzag();
}

int32_t read_i32(ThriftReader& r, TType t) {
  int64_t v = read_int(r, t);
  if (v < INT32_MIN || v > INT32_MAX) { r.fail("Thrift i32 out of range"); return 0; }
  return static_cast<int32_t>(v);
}

std::string_view read_bin(ThriftReader& r, TType t) {
  if (t != TType::Binary) { r.fail("Unexpected Thrift type for a binary field"); return {}; }
  return r.binary();
}

bool read_flag(ThriftReader& r, TType t) {
  if (t == TType::True) return true;
  if (t == TType::False) return false;
  r.fail("Unexpected Thrift type for a boolean field");
  return false;
}

// For a struct-typed field: fails unless the type is Struct.
bool want_struct(ThriftReader& r, TType t) {
  if (t != TType::Struct) { r.fail("Unexpected Thrift type for a struct field"); return false; }
  return true;
}

template <class F>
void read_list(ThriftReader& r, TType t, F&& each) {
  if (t != TType::List && t != TType::Set) { r.fail("Unexpected Thrift type for a list field"); return; }
  TType e;
  uint32_t n = r.list_begin(e);
  for (uint32_t i = 0; i < n && !r.failed(); ++i) each(e);
}

TimeUnit read_time_unit(ThriftReader& r) {
  TimeUnit u = TimeUnit::Micros;
  read_struct(r, [&](int16_t id, TType t) {
    if (id == 1) u = TimeUnit::Millis;
    else if (id == 2) u = TimeUnit::Micros;
    else if (id == 3) u = TimeUnit::Nanos;
    return false;  // the member structs are empty: skip them
  });
  return u;
}

LogicalType read_logical(ThriftReader& r) {
  LogicalType lt;
  read_struct(r, [&](int16_t id, TType t) {
    if (t != TType::Struct) return false;
    switch (id) {
      case 1: lt.kind = LogicalKind::String; return false;
      case 2: lt.kind = LogicalKind::Map; return false;
      case 3: lt.kind = LogicalKind::List; return false;
      case 4: lt.kind = LogicalKind::Enum; return false;
      case 5:
        lt.kind = LogicalKind::Decimal;
        read_struct(r, [&](int16_t f, TType ft) {
          if (f == 1) { lt.scale = read_i32(r, ft); return true; }
          if (f == 2) { lt.precision = read_i32(r, ft); return true; }
          return false;
        });
        return true;
      case 6: lt.kind = LogicalKind::Date; return false;
      case 7: case 8:
        lt.kind = id == 7 ? LogicalKind::Time : LogicalKind::Timestamp;
        read_struct(r, [&](int16_t f, TType ft) {
          if (f == 1) { lt.adjusted_to_utc = read_flag(r, ft); return true; }
          if (f == 2 && want_struct(r, ft)) { lt.unit = read_time_unit(r); return true; }
          return false;
        });
        return true;
      case 10:
        lt.kind = LogicalKind::Integer;
        read_struct(r, [&](int16_t f, TType ft) {
          if (f == 1) { lt.bit_width = static_cast<int>(read_int(r, ft)); return true; }
          if (f == 2) { lt.is_signed = read_flag(r, ft); return true; }
          return false;
        });
        return true;
      case 11: lt.kind = LogicalKind::Unknown; return false;
      case 12: lt.kind = LogicalKind::Json; return false;
      case 13: lt.kind = LogicalKind::Bson; return false;
      case 14: lt.kind = LogicalKind::Uuid; return false;
      case 15: lt.kind = LogicalKind::Float16; return false;
      default: return false;
    }
  });
  return lt;
}

SchemaElement read_schema_element(ThriftReader& r) {
  SchemaElement e;
  read_struct(r, [&](int16_t id, TType t) {
    switch (id) {
      case 1: e.type = static_cast<PhysicalType>(read_i32(r, t)); return true;
      case 2: e.type_length = read_i32(r, t); return true;
      case 3: e.repetition = read_i32(r, t); return true;
      case 4: e.name = std::string(read_bin(r, t)); return true;
      case 5: e.num_children = read_i32(r, t); return true;
      case 6: e.converted_type = read_i32(r, t); return true;
      case 7: e.scale = read_i32(r, t); return true;
      case 8: e.precision = read_i32(r, t); return true;
      case 10: if (want_struct(r, t)) e.logical = read_logical(r); return true;
      default: return false;
    }
  });
  return e;
}

ColumnMetaData read_column_meta(ThriftReader& r) {
  ColumnMetaData m;
  read_struct(r, [&](int16_t id, TType t) {
    switch (id) {
      case 1: m.type = static_cast<PhysicalType>(read_i32(r, t)); return true;
      case 3:
        read_list(r, t, [&](TType e) { m.path.emplace_back(read_bin(r, e)); });
        return true;
      case 4: m.codec = static_cast<Codec>(read_i32(r, t)); return true;
      case 5: m.num_values = read_int(r, t); return true;
      case 6: m.total_uncompressed_size = read_int(r, t); return true;
      case 7: m.total_compressed_size = read_int(r, t); return true;
      case 9: m.data_page_offset = read_int(r, t); return true;
      case 11: m.dictionary_page_offset = read_int(r, t); return true;
      default: return false;
    }
  });
  return m;
}

ColumnChunk read_column_chunk(ThriftReader& r) {
  ColumnChunk c;
  read_struct(r, [&](int16_t id, TType t) {
    switch (id) {
      case 1: c.file_path = std::string(read_bin(r, t)); return true;
      case 2: c.file_offset = read_int(r, t); return true;
      case 3: if (want_struct(r, t)) c.meta = read_column_meta(r); return true;
      default: return false;
    }
  });
  return c;
}

RowGroup read_row_group(ThriftReader& r) {
  RowGroup g;
  read_struct(r, [&](int16_t id, TType t) {
    switch (id) {
      case 1:
        read_list(r, t, [&](TType e) {
          if (want_struct(r, e)) g.columns.push_back(read_column_chunk(r));
        });
        return true;
      case 2: g.total_byte_size = read_int(r, t); return true;
      case 3: g.num_rows = read_int(r, t); return true;
      default: return false;
    }
  });
  return g;
}

}  // namespace

Result<FileMetaData> read_file_metadata(const uint8_t* p, std::size_t n) {
  ThriftReader r(p, n);
  FileMetaData m;
  read_struct(r, [&](int16_t id, TType t) {
    switch (id) {
      case 1: m.version = read_i32(r, t); return true;
      case 2:
        read_list(r, t, [&](TType e) {
          if (m.schema.size() >= kMaxSchemaElements) { r.fail("Too many schema elements"); return; }
          if (want_struct(r, e)) m.schema.push_back(read_schema_element(r));
        });
        return true;
      case 3: m.num_rows = read_int(r, t); return true;
      case 4:
        read_list(r, t, [&](TType e) {
          if (want_struct(r, e)) m.row_groups.push_back(read_row_group(r));
        });
        return true;
      case 5:
        read_list(r, t, [&](TType e) {
          if (!want_struct(r, e)) return;
          KeyValue kv;
          read_struct(r, [&](int16_t f, TType ft) {
            if (f == 1) { kv.key = std::string(read_bin(r, ft)); return true; }
            if (f == 2) { kv.value = std::string(read_bin(r, ft)); return true; }
            return false;
          });
          m.key_value.push_back(std::move(kv));
        });
        return true;
      case 6: m.created_by = std::string(read_bin(r, t)); return true;
      default: return false;
    }
  });
  if (r.failed()) return make_error("Invalid file metadata: " + r.error());
  return m;
}

Result<PageHeader> read_page_header(const uint8_t* p, std::size_t n, std::size_t& header_len) {
  ThriftReader r(p, n);
  PageHeader h;
  read_struct(r, [&](int16_t id, TType t) {
    switch (id) {
      case 1: h.type = static_cast<PageType>(read_i32(r, t)); return true;
      case 2: h.uncompressed_size = read_i32(r, t); return true;
      case 3: h.compressed_size = read_i32(r, t); return true;
      case 5:
        if (!want_struct(r, t)) return true;
        h.v1.emplace();
        read_struct(r, [&](int16_t f, TType ft) {
          switch (f) {
            case 1: h.v1->num_values = read_i32(r, ft); return true;
            case 2: h.v1->encoding = static_cast<Encoding>(read_i32(r, ft)); return true;
            case 3: h.v1->def_encoding = static_cast<Encoding>(read_i32(r, ft)); return true;
            case 4: h.v1->rep_encoding = static_cast<Encoding>(read_i32(r, ft)); return true;
            default: return false;
          }
        });
        return true;
      case 7:
        if (!want_struct(r, t)) return true;
        h.dict.emplace();
        read_struct(r, [&](int16_t f, TType ft) {
          if (f == 1) { h.dict->num_values = read_i32(r, ft); return true; }
          if (f == 2) { h.dict->encoding = static_cast<Encoding>(read_i32(r, ft)); return true; }
          return false;
        });
        return true;
      case 8:
        if (!want_struct(r, t)) return true;
        h.v2.emplace();
        read_struct(r, [&](int16_t f, TType ft) {
          switch (f) {
            case 1: h.v2->num_values = read_i32(r, ft); return true;
            case 2: h.v2->num_nulls = read_i32(r, ft); return true;
            case 3: h.v2->num_rows = read_i32(r, ft); return true;
            case 4: h.v2->encoding = static_cast<Encoding>(read_i32(r, ft)); return true;
            case 5: h.v2->def_levels_length = read_i32(r, ft); return true;
            case 6: h.v2->rep_levels_length = read_i32(r, ft); return true;
            case 7: h.v2->is_compressed = read_flag(r, ft); return true;
            default: return false;
          }
        });
        return true;
      default: return false;
    }
  });
  if (r.failed()) return make_error("Invalid page header: " + r.error());
  header_len = r.consumed();
  return h;
}

// ---------------------------------------------------------------- writing

namespace {

void write_logical(ThriftWriter& w, const LogicalType& lt) {
  w.field_struct(10);
  switch (lt.kind) {
    case LogicalKind::String: w.field_struct(1); w.end_struct(); break;
    case LogicalKind::Date: w.field_struct(6); w.end_struct(); break;
    case LogicalKind::Timestamp: {
      w.field_struct(8);
      w.field_bool(1, lt.adjusted_to_utc);
      w.field_struct(2);
      int16_t unit = lt.unit == TimeUnit::Millis ? 1 : lt.unit == TimeUnit::Micros ? 2 : 3;
      w.field_struct(unit);
      w.end_struct();
      w.end_struct();
      w.end_struct();
      break;
    }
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
    if (e.type == PhysicalType::FixedLenByteArray) w.field_i32(2, e.type_length);
    if (e.repetition) w.field_i32(3, *e.repetition);
    w.field_binary(4, e.name);
    if (!e.type) w.field_i32(5, e.num_children);
    if (e.converted_type) w.field_i32(6, *e.converted_type);
    if (e.converted_type == kDecimal) {
      w.field_i32(7, e.scale);
      w.field_i32(8, e.precision);
    }
    if (e.logical.kind != LogicalKind::None) write_logical(w, e.logical);
    w.end_struct();
  }
  w.field_i64(3, m.num_rows);
  w.field_list(4, TType::Struct, static_cast<uint32_t>(m.row_groups.size()));
  for (const auto& g : m.row_groups) {
    w.begin_struct();
    w.field_list(1, TType::Struct, static_cast<uint32_t>(g.columns.size()));
    for (const auto& c : g.columns) {
      w.begin_struct();
      w.field_i64(2, c.file_offset);
      const ColumnMetaData& cm = *c.meta;
      w.field_struct(3);
      w.field_i32(1, static_cast<int32_t>(cm.type));
      w.field_list(2, TType::I32, 1);
      w.zigzag(static_cast<int32_t>(Encoding::Plain));
      w.field_list(3, TType::Binary, static_cast<uint32_t>(cm.path.size()));
      for (const auto& s : cm.path) w.binary(s);
      w.field_i32(4, static_cast<int32_t>(cm.codec));
      w.field_i64(5, cm.num_values);
      w.field_i64(6, cm.total_uncompressed_size);
      w.field_i64(7, cm.total_compressed_size);
      w.field_i64(9, cm.data_page_offset);
      w.end_struct();
      w.end_struct();
    }
    w.field_i64(2, g.total_byte_size);
    w.field_i64(3, g.num_rows);
    w.end_struct();
  }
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
