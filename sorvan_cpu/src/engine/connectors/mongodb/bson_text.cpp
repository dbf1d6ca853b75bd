#include "engine/connectors/mongodb/bson_text.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "engine/base/json.h"
#include "engine/base/utf8.h"
#include "engine/base/number_text.h"

namespace sorvan::mongodb {

namespace {

void append_text(std::string& out, const char* p, uint32_t n) {
  const std::string_view s(p ? p : "", p ? n : 0);
  if (utf8_valid(reinterpret_cast<const uint8_t*>(s.data()), s.size())) out.append(s);
  else append_utf8_lossy(out, s);
}

void append_json_string(std::string& out, const char* p, uint32_t n) {
  const std::string_view s(p ? p : "", p ? n : 0);
  if (utf8_valid(reinterpret_cast<const uint8_t*>(s.data()), s.size())) json::write_string(out, s);
  else json::write_string(out, utf8_lossy(s));
}

void append_oid_hex(std::string& out, const bson_oid_t* oid) {
  char hex[25];
  bson_oid_to_string(oid, hex);
  out.append(hex, 24);
}

void append_oid_json(std::string& out, const bson_oid_t* oid) {
  out += "{\"$oid\":\"";
  append_oid_hex(out, oid);
  out += "\"}";
}

void append_decimal128(std::string& out, const bson_iter_t* it) {
  bson_decimal128_t d;
  if (!bson_iter_decimal128(it, &d)) return;
  char text[BSON_DECIMAL128_STRING];
  bson_decimal128_to_string(&d, text);
  out += text;
}

void append_binary_base64(std::string& out, const bson_iter_t* it, bson_subtype_t* subtype) {
  uint32_t len = 0;
  const uint8_t* data = nullptr;
  bson_iter_binary(it, subtype, &len, &data);
  append_base64(out, data, len);
}

// The elements of a started iterator as a JSON array or object, written
// at depth + 1.
bool append_json_members(std::string& out, bson_iter_t& child, bool array, int depth) {
  out += array ? '[' : '{';
  bool first = true;
  while (bson_iter_next(&child)) {
    if (!first) out += ',';
    first = false;
    if (!array) {
      append_json_string(out, bson_iter_key(&child), bson_iter_key_len(&child));
      out += ':';
    }
    if (!append_json_value(out, &child, depth + 1)) return false;
  }
  if (child.err_off != 0) return false;  // corrupt element
  out += array ? ']' : '}';
  return true;
}

bool append_json_children(std::string& out, const bson_iter_t* it, bool array, int depth) {
  if (depth >= kMaxJsonDepth) return false;
  bson_iter_t child;
  if (!bson_iter_recurse(it, &child)) return false;
  return append_json_members(out, child, array, depth);
}

// {"<key>":"<text>"}: a one-member object holding a string.
void append_json_tagged(std::string& out, std::string_view key, const char* p, uint32_t n) {
  out += "{\"";
  out += key;
  out += "\":";
  append_json_string(out, p, n);
  out += '}';
}

uint32_t c_length(const char* p) { return p ? static_cast<uint32_t>(std::strlen(p)) : 0; }

// The code of a JavaScript value, with or without a scope document.
struct Code {
  const char* text = nullptr;
  uint32_t len = 0;
  const uint8_t* scope = nullptr;
  uint32_t scope_len = 0;
};

Code code_of(const bson_iter_t* it) {
  Code c;
  if (bson_iter_type(it) == BSON_TYPE_CODE) c.text = bson_iter_code(it, &c.len);
  else c.text = bson_iter_codewscope(it, &c.len, &c.scope_len, &c.scope);
  return c;
}

// The collection and id of a DBPointer value.
struct DbPointer {
  const char* collection = nullptr;
  uint32_t len = 0;
  const bson_oid_t* oid = nullptr;
};

DbPointer dbpointer_of(const bson_iter_t* it) {
  DbPointer d;
  bson_iter_dbpointer(it, &d.len, &d.collection, &d.oid);
  return d;
}

}  // namespace

void append_base64(std::string& out, const uint8_t* p, std::size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (n - i == 1) {
    const uint32_t v = uint32_t{p[i]} << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (n - i == 2) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
}

void append_display_text(std::string& out, const bson_iter_t* it) {
  switch (bson_iter_type(it)) {
    case BSON_TYPE_UTF8: {
      uint32_t n = 0;
      const char* s = bson_iter_utf8(it, &n);
      append_text(out, s, n);
      return;
    }
    case BSON_TYPE_OID: append_oid_hex(out, bson_iter_oid(it)); return;
    case BSON_TYPE_INT32: fmt::format_to(std::back_inserter(out), "{}", bson_iter_int32(it)); return;
    case BSON_TYPE_INT64: fmt::format_to(std::back_inserter(out), "{}", bson_iter_int64(it)); return;
    case BSON_TYPE_DOUBLE: append_positional_double(out, bson_iter_double(it)); return;
    case BSON_TYPE_BOOL: out += bson_iter_bool(it) ? "true" : "false"; return;
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY: {
      const std::size_t mark = out.size();
      if (!append_json_value(out, it)) out.resize(mark);
      return;
    }
    case BSON_TYPE_UNDEFINED: out += "undefined"; return;
    case BSON_TYPE_MINKEY: out += "MinKey"; return;
    case BSON_TYPE_MAXKEY: out += "MaxKey"; return;
    case BSON_TYPE_CODE:
    case BSON_TYPE_CODEWSCOPE: {
      const Code c = code_of(it);
      append_text(out, c.text, c.len);
      return;
    }
    case BSON_TYPE_DATE_TIME:
      fmt::format_to(std::back_inserter(out), "DateTime({})", bson_iter_date_time(it));
      return;
    case BSON_TYPE_SYMBOL: {
      uint32_t n = 0;
      const char* s = bson_iter_symbol(it, &n);
      out += "Symbol(";
      append_text(out, s, n);
      out += ')';
      return;
    }
    case BSON_TYPE_DBPOINTER: {
      const DbPointer d = dbpointer_of(it);
      out += "DBPointer(";
      append_text(out, d.collection, d.len);
      out += ", ";
      if (d.oid) append_oid_hex(out, d.oid);
      out += ')';
      return;
    }
    case BSON_TYPE_REGEX: {
      const char* options = nullptr;
      const char* pattern = bson_iter_regex(it, &options);
      out += '/';
      append_text(out, pattern, c_length(pattern));
      out += '/';
      append_text(out, options, c_length(options));
      return;
    }
    case BSON_TYPE_TIMESTAMP: {
      uint32_t t = 0, i = 0;
      bson_iter_timestamp(it, &t, &i);
      fmt::format_to(std::back_inserter(out), "Timestamp({}, {})", t, i);
      return;
    }
    case BSON_TYPE_BINARY: {
      bson_subtype_t sub = BSON_SUBTYPE_BINARY;
      std::string b64;
      append_binary_base64(b64, it, &sub);
      fmt::format_to(std::back_inserter(out), "Binary(0x{:02x}, {})", static_cast<unsigned>(sub), b64);
      return;
    }
    case BSON_TYPE_DECIMAL128: append_decimal128(out, it); return;
    case BSON_TYPE_NULL:
    default: out += "null"; return;
  }
}

bool append_json_value(std::string& out, const bson_iter_t* it, int depth) {
  switch (bson_iter_type(it)) {
    case BSON_TYPE_UTF8: {
      uint32_t n = 0;
      const char* s = bson_iter_utf8(it, &n);
      append_json_string(out, s, n);
      return true;
    }
    case BSON_TYPE_DOCUMENT: return append_json_children(out, it, false, depth);
    case BSON_TYPE_ARRAY: return append_json_children(out, it, true, depth);
    case BSON_TYPE_INT32: fmt::format_to(std::back_inserter(out), "{}", bson_iter_int32(it)); return true;
    case BSON_TYPE_INT64: fmt::format_to(std::back_inserter(out), "{}", bson_iter_int64(it)); return true;
    case BSON_TYPE_DOUBLE: json::write_double(out, bson_iter_double(it)); return true;
    case BSON_TYPE_BOOL: out += bson_iter_bool(it) ? "true" : "false"; return true;
    case BSON_TYPE_NULL: out += "null"; return true;
    case BSON_TYPE_OID: append_oid_json(out, bson_iter_oid(it)); return true;
    case BSON_TYPE_DATE_TIME:
      fmt::format_to(std::back_inserter(out), "{{\"$date\":{{\"$numberLong\":\"{}\"}}}}", bson_iter_date_time(it));
      return true;
    case BSON_TYPE_DECIMAL128:
      out += "{\"$numberDecimal\":\"";
      append_decimal128(out, it);
      out += "\"}";
      return true;
    case BSON_TYPE_BINARY: {
      bson_subtype_t sub = BSON_SUBTYPE_BINARY;
      out += "{\"$binary\":{\"base64\":\"";
      append_binary_base64(out, it, &sub);
      fmt::format_to(std::back_inserter(out), "\",\"subType\":\"{:02x}\"}}}}", static_cast<unsigned>(sub));
      return true;
    }
    case BSON_TYPE_TIMESTAMP: {
      uint32_t t = 0, i = 0;
      bson_iter_timestamp(it, &t, &i);
      fmt::format_to(std::back_inserter(out), "{{\"$timestamp\":{{\"t\":{},\"i\":{}}}}}", t, i);
      return true;
    }
    case BSON_TYPE_REGEX: {
      const char* options = nullptr;
      const char* pattern = bson_iter_regex(it, &options);
      out += "{\"$regularExpression\":{\"pattern\":";
      append_json_string(out, pattern, c_length(pattern));
      out += ",\"options\":";
      append_json_string(out, options, c_length(options));
      out += "}}";
      return true;
    }
    case BSON_TYPE_CODE: {
      const Code c = code_of(it);
      append_json_tagged(out, "$code", c.text, c.len);
      return true;
    }
    case BSON_TYPE_CODEWSCOPE: {
      if (depth >= kMaxJsonDepth) return false;
      const Code c = code_of(it);
      out += "{\"$code\":";
      append_json_string(out, c.text, c.len);
      out += ",\"$scope\":";
      bson_t scope_doc;
      if (!c.scope || !bson_init_static(&scope_doc, c.scope, c.scope_len)) return false;
      bson_iter_t sit;
      if (!bson_iter_init(&sit, &scope_doc) || !append_json_members(out, sit, false, depth)) return false;
      out += '}';
      return true;
    }
    case BSON_TYPE_SYMBOL: {
      uint32_t n = 0;
      const char* s = bson_iter_symbol(it, &n);
      append_json_tagged(out, "$symbol", s, n);
      return true;
    }
    case BSON_TYPE_DBPOINTER: {
      const DbPointer d = dbpointer_of(it);
      out += "{\"$dbPointer\":{\"$ref\":";
      append_json_string(out, d.collection, d.len);
      out += ",\"$id\":";
      if (!d.oid) return false;
      append_oid_json(out, d.oid);
      out += "}}";
      return true;
    }
    case BSON_TYPE_MINKEY: out += "{\"$minKey\":1}"; return true;
    case BSON_TYPE_MAXKEY: out += "{\"$maxKey\":1}"; return true;
    case BSON_TYPE_UNDEFINED: out += "{\"$undefined\":true}"; return true;
    default: return false;
  }
}

}  // namespace sorvan::mongodb
