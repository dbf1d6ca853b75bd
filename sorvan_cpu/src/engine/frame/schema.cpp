/*
 * Converts column types to and from their one-byte file codes, their names and their JSON forms.
 * Incoming schema and CSV option texts are first parsed by json::parse and then walked. read_type
 * reads one type, either a plain name string or a one-key {"Decimal": scale} object, and
 * read_types reads a list of them. field finds a key and refuses repeats, and paired requires
 * equal name and type counts. Outgoing texts are built by appending to a string, with names passed
 * through json::write_string. Each error carries the end position of the offending JSON value.
 */
#include "engine/frame/schema.h"

#include <fmt/format.h>

#include "engine/base/json.h"

namespace sorvan {

uint8_t type_code(ColumnType t) {
  // Decimal sets the high bit and keeps the scale in the low seven bits, so scale 2 gives 0x82.
  // Parsed scales are at most kMaxDecimalScale.
  if (t.tag == TypeTag::Decimal) return static_cast<uint8_t>(0x80 | (t.scale & 0x7F));
  return static_cast<uint8_t>(t.tag);
}

std::optional<ColumnType> type_from_code(uint8_t code) {
  // The high bit is tested first, so 0x82 reads back as Decimal(2). Only 0..6 are taken as tags; 7
  // is Decimal's tag, but Decimal only travels with the high bit.
  if (code & 0x80) return ColumnType::decimal(code & 0x7F);
  if (code <= 6) return ColumnType{static_cast<TypeTag>(code), 0};
  return std::nullopt;
}

std::string code_type_name(uint8_t code) {
  if (code & 0x80) return fmt::format("Decimal({})", code & 0x7F);
  if (code <= 6) return type_name(ColumnType{static_cast<TypeTag>(code), 0});
  return "Unknown";
}

// Matches exact case only. Decimal is absent because its name alone carries no scale.
std::optional<ColumnType> plain_type_from_name(std::string_view n) {
  if (n == "Int64") return ColumnType::int64();
  if (n == "Float64") return ColumnType::float64();
  if (n == "Boolean") return ColumnType::boolean();
  if (n == "Utf8") return ColumnType::utf8();
  if (n == "Date") return ColumnType::date();
  if (n == "Timestamp") return ColumnType::timestamp();
  if (n == "Json") return ColumnType::json();
  return std::nullopt;
}

namespace {

constexpr std::string_view kVariants =
    "one of `Int64`, `Float64`, `Boolean`, `Utf8`, `Date`, `Timestamp`, `Json`, `Decimal`";

Result<ColumnType> read_type(const json::Value& v) {
  if (v.is_string()) {
    // A bare string must name a plain type. "Decimal" as a string is refused because its scale
    // must come as an object value.
    if (const std::optional<ColumnType> t = plain_type_from_name(v.text)) return *t;
    if (v.text == "Decimal")
      return make_error(json::at("invalid type: unit variant, expected newtype variant", v.end));
    return make_error(json::at(fmt::format("unknown variant `{}`, expected {}", v.text, kVariants), v.end));
  }
  if (v.is_object()) {
    // The object's single key is the variant name; an empty object or one with two keys fails
    // here.
    if (v.keys.size() != 1)
      return make_error(json::at(fmt::format("invalid type: map, expected enum ColumnType"), v.end));
    const std::string& k = v.keys[0];
    if (k == "Decimal") {
      // The cap of 255 keeps the value inside uint8_t. The stricter scale limit is checked next,
      // so 19 passes this read and is refused below.
      SV_ASSIGN(uint64_t s, json::read_unsigned(v.items[0], 255, "a Decimal scale (a whole number from 0 to 18)"));
      if (s > kMaxDecimalScale)
        return make_error(json::at(
            fmt::format("invalid value: Decimal scale {}, expected a scale of at most {}", s, kMaxDecimalScale),
            v.items[0].end));
      return ColumnType::decimal(static_cast<uint8_t>(s));
    }
    // A plain type written as an object key, such as {"Int64": 0}, is refused because it takes no
    // payload.
    if (plain_type_from_name(k))
      return make_error(json::at("invalid type: newtype variant, expected unit variant", v.items[0].end));
    return make_error(json::at(fmt::format("unknown variant `{}`, expected {}", k, kVariants), v.end));
  }
  return make_error(json::at(fmt::format("invalid type: {}, expected enum ColumnType", json::describe(v)), v.end));
}

Result<std::vector<ColumnType>> read_types(const json::Value& v) {
  if (!v.is_array())
    return make_error(json::at(fmt::format("invalid type: {}, expected a sequence", json::describe(v)), v.end));
  std::vector<ColumnType> out;
  // On the first failing item, SV_ASSIGN returns that item's error at once.
  out.reserve(v.items.size());
  for (const auto& item : v.items) {
    SV_ASSIGN(ColumnType t, read_type(item));
    out.push_back(t);
  }
  return out;
}

// Finds a struct field, rejecting repeats.
Result<const json::Value*> field(const json::Value& obj, std::string_view key) {
  // Every key is scanned rather than stopping at the first match, so a repeat is reported at its
  // own value's position. An absent key gives nullptr, not an error.
  const json::Value* found = nullptr;
  for (std::size_t i = 0; i < obj.keys.size(); ++i) {
    if (obj.keys[i] != key) continue;
    if (found) return make_error(json::at(fmt::format("duplicate field `{}`", key), obj.items[i].end));
    found = &obj.items[i];
  }
  return found;
}

// Every name needs its type and every type its name.
Result<Schema> paired(Schema s, json::Pos end) {
  if (s.column_names.size() != s.column_types.size())
    return make_error(json::at(fmt::format("invalid length: {} column names but {} column types",
                                           s.column_names.size(), s.column_types.size()),
                               end));
  return s;
}

}  // namespace

Result<Schema> parse_schema_json(std::string_view text) {
  SV_ASSIGN(json::Value root, json::parse(text));
  Schema s;
  // Both fields are looked up before either is read, so a duplicate key is reported before a
  // missing one. Keys other than these two are not examined.
  if (root.is_object()) {
    SV_ASSIGN(const json::Value* names, field(root, "column_names"));
    SV_ASSIGN(const json::Value* types, field(root, "column_types"));
    if (names) { SV_ASSIGN(s.column_names, json::read_strings(*names, ErrorKind::InvalidInput)); }
    else return make_error(json::at("missing field `column_names`", root.end));
    if (types) { SV_ASSIGN(s.column_types, read_types(*types)); }
    else return make_error(json::at("missing field `column_types`", root.end));
    return paired(std::move(s), root.end);
  }
  if (root.is_array()) {
    // The array form is positional: names first, then types.
    if (root.items.size() != 2)
      return make_error(json::at(
          fmt::format("invalid length {}, expected struct VastaSchema with 2 elements", root.items.size()),
          root.end));
    SV_ASSIGN(s.column_names, json::read_strings(root.items[0], ErrorKind::InvalidInput));
    SV_ASSIGN(s.column_types, read_types(root.items[1]));
    return paired(std::move(s), root.end);
  }
  return make_error(json::at(fmt::format("invalid type: {}, expected struct VastaSchema", json::describe(root)), root.end));
}

Result<CsvReaderConfig> parse_csv_config(std::string_view text) {
  SV_ASSIGN(json::Value root, json::parse(text));
  CsvReaderConfig c;
  // One slot per key, in keys order. A slot left null keeps the CsvReaderConfig default.
  const json::Value* vals[4] = {nullptr, nullptr, nullptr, nullptr};
  static constexpr std::string_view keys[4] = {"delimiter", "quote_char", "has_header", "chunk_size"};
  if (root.is_object()) {
    // Duplicate keys are checked for all four names before unknown keys are rejected.
    for (int k = 0; k < 4; ++k) {
      SV_ASSIGN(vals[k], field(root, keys[k]));
    }
    for (std::size_t i = 0; i < root.keys.size(); ++i) {
      const std::string& k = root.keys[i];
      if (k != keys[0] && k != keys[1] && k != keys[2] && k != keys[3])
        return make_error(json::at(fmt::format("unknown field `{}`, expected one of `delimiter`, `quote_char`, "
                                               "`has_header`, `chunk_size`",
                                               k),
                                   root.items[i].end));
    }
  } else if (root.is_array()) {
    if (root.items.size() != 4)
      return make_error(json::at(
          fmt::format("invalid length {}, expected struct CsvReaderConfig with 4 elements", root.items.size()),
          root.end));
    // In the array form, all four values must be present in the order of keys.
    for (std::size_t k = 0; k < 4; ++k) vals[k] = &root.items[k];
  } else {
    return make_error(
        json::at(fmt::format("invalid type: {}, expected struct CsvReaderConfig", json::describe(root)), root.end));
  }
  if (vals[0]) {
    // The delimiter is read as one byte, 0 to 255, and may not be '\n' or '\r'.
    SV_ASSIGN(uint64_t d, json::read_unsigned(*vals[0], 255, "u8"));
    if (d == '\n' || d == '\r')
      return make_error(json::at(fmt::format("invalid value: delimiter {}, expected a byte other than a line end", d),
                                 vals[0]->end));
    c.delimiter = static_cast<uint8_t>(d);
  }
  if (vals[1]) { SV_ASSIGN(uint64_t q, json::read_unsigned(*vals[1], 255, "u8")); c.quote_char = static_cast<uint8_t>(q); }
  if (vals[2]) { SV_ASSIGN(c.has_header, json::read_bool(*vals[2])); }
  // chunk_size accepts any unsigned 64-bit value.
  if (vals[3]) { SV_ASSIGN(c.chunk_size, json::read_unsigned(*vals[3], UINT64_MAX, "a whole number of bytes")); }
  return c;
}

// Type names come from code_type_name, so an unknown code is written as "Unknown" instead of
// failing.
std::string schema_to_json(const std::vector<std::pair<std::string, uint8_t>>& columns) {
  std::string out = "[";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i) out.push_back(',');
    // The name is written as a JSON string so that quotes and control
    // characters in a column name cannot break the text.
    out += "{\"name\": ";
    json::write_string(out, columns[i].first);
    out += ", \"type\": \"";
    out += code_type_name(columns[i].second);
    out += "\"}";
  }
  out.push_back(']');
  return out;
}

std::string frame_schema_json(const Schema& schema) {
  std::string out = "{\"columns\":[";
  // paired_count stops at the shorter list, so unpaired names or types are left out of this text.
  for (std::size_t i = 0; i < schema.paired_count(); ++i) {
    if (i) out.push_back(',');
    out += "{\"name\":";
    json::write_string(out, schema.column_names[i]);
    out += ",\"type\":";
    json::write_string(out, type_name(schema.column_types[i]));
    out.push_back('}');
  }
  out += "]}";
  return out;
}

std::string schema_json(const Schema& schema) {
  std::string out = "{\"column_names\":[";
  // Both lists are written in full even when their lengths differ, and parse_schema_json refuses
  // such a text.
  for (std::size_t i = 0; i < schema.column_names.size(); ++i) {
    if (i) out.push_back(',');
    json::write_string(out, schema.column_names[i]);
  }
  out += "],\"column_types\":[";
  for (std::size_t i = 0; i < schema.column_types.size(); ++i) {
    if (i) out.push_back(',');
    ColumnType t = schema.column_types[i];
    // Decimal is written as an object, e.g. {"Decimal":2}, the form read_type accepts back.
    if (t.tag == TypeTag::Decimal) out += fmt::format("{{\"Decimal\":{}}}", t.scale);
    else json::write_string(out, type_name(t));
  }
  out += "]}";
  return out;
}

}  // namespace sorvan
