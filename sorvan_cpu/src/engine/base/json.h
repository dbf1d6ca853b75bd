// The engine's JSON reader and writer: one module for every JSON text the
// engine reads (schemas, options, aggregation specs, records) or writes.
//
// The reader builds a small tree that remembers where each value ends, so
// callers that map JSON onto their own records can report faults as
// "{description} at line {} column {}".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/result.h"

namespace sorvan::json {

enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };

struct Pos {
  uint32_t line = 1;
  uint32_t column = 0;
};

struct Value {
  Kind kind = Kind::Null;
  bool boolean = false;
  // Numbers: `text` holds the literal; integral literals that fit carry
  // int_value (signed) or uint_value (>= 2^63); number is the double reading.
  bool is_integer = false;
  bool fits_i64 = false;
  bool fits_u64 = false;
  int64_t int_value = 0;
  uint64_t uint_value = 0;
  double number = 0;
  std::string text;                 // string content, or number literal
  std::vector<Value> items;         // array elements, or object values
  std::vector<std::string> keys;    // object keys (parallel to items, in order)
  Pos end;                          // position of the value's last character

  bool is_null() const { return kind == Kind::Null; }
  bool is_object() const { return kind == Kind::Object; }
  bool is_array() const { return kind == Kind::Array; }
  bool is_string() const { return kind == Kind::String; }
  bool is_number() const { return kind == Kind::Number; }
  bool is_bool() const { return kind == Kind::Bool; }
  // First member with this key, or nullptr.
  const Value* get(std::string_view key) const;
};

inline constexpr int kMaxDepth = 128;

// Parses one JSON value; whitespace may surround it, nothing else may follow.
Result<Value> parse(std::string_view text, int max_depth = kMaxDepth);

// "{message} at line {} column {}".
std::string at(std::string_view message, Pos p);

// How a value reads in a type error: `integer `300``, `string "x"`, `map`, ...
std::string describe(const Value& v);

// Typed readers that produce the standard descriptions on failure.
// `expected` names the target, e.g. "u64" or "a boolean"; "u8" (a byte-valued
// option such as a delimiter) is spelled out for the reader of the message:
// "a byte value (a whole number from 0 to 255), such as 59 for ';'", the
// example taken from a one-character string when one was given ("such as
// 124 for '|'", "such as 9 for a tab").
Result<uint64_t> read_unsigned(const Value& v, uint64_t max, std::string_view expected);
Result<bool> read_bool(const Value& v);
Result<std::string> read_string(const Value& v, std::string_view expected = "a string");
// The strings of an array. Errors: a `kind` error "invalid type: {},
// expected a sequence" at the value's end for a value that is not an array,
// or read_string's for the first item that is not a string.
Result<std::vector<std::string>> read_strings(const Value& v, ErrorKind kind);

// --- writing -----------------------------------------------------------------
// Appends s as a JSON string literal (quotes included) with standard escaping.
void write_string(std::string& out, std::string_view s);
std::string quote(std::string_view s);
// Appends a double as a JSON number in its shortest round-trip form
// ("1.0", "2.5", "1e+20"); NaN and infinities are written as null.
void write_double(std::string& out, double d);
// Appends a value as compact JSON; numbers keep their literal text when they
// have one, unless `canonical_numbers` is set: then integers that fit 64 bits
// are written as integers and other non-integral numbers in their shortest
// round-trip form ("1.50" -> 1.5, "1e2" -> 100.0); an integer literal beyond
// 64 bits keeps its text.
void write_value(std::string& out, const Value& v, bool canonical_numbers = false);

}  // namespace sorvan::json
