// Schema and CSV option texts: the JSON forms hosts send, the one-byte type
// code of files, and the schema texts the engine writes back.
#pragma once

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/frame/frame.h"

namespace sorvan {

// The largest Decimal scale: 10^18 still fits the signed 64-bit unscaled value.
inline constexpr unsigned kMaxDecimalScale = 18;

// The powers of ten a double holds exactly. At namespace scope so that a
// lookup reads one constant table (a table local to the function below is
// built on the stack at every call where the compiler cannot fold it).
inline constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                               1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                               1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// 10^e as a double: exact for e <= 22 (every Decimal scale, every digit
// count an exact decimal parse divides by), by repeated squaring above,
// infinity past the double range.
constexpr double power_of_ten(unsigned e) {
  if (e < std::size(kExactPowersOfTen)) [[likely]] return kExactPowersOfTen[e];
  double r = 1.0, b = 10.0;
  while (e) {
    if (e & 1) r *= b;
    b *= b;
    e >>= 1;
  }
  return r;
}

// 10^e as an integer, e <= 18 (kMaxDecimalScale): the unscaled value of 1 at
// scale e.
constexpr int64_t power_of_ten_i64(unsigned e) {
  int64_t r = 1;
  for (unsigned i = 0; i < e && i < 18; ++i) r *= 10;
  return r;
}

// One-byte type code of files: tags 0..6 as themselves, Decimal as 0x80|scale.
uint8_t type_code(ColumnType t);
// Reads a code; codes 7..127 are not types.
std::optional<ColumnType> type_from_code(uint8_t code);
// "Int64".."Json", "Decimal(s)" for codes with the high bit, "Unknown" otherwise.
std::string code_type_name(uint8_t code);

// The plain (scale-less) type names, as casts, staged blocks and schema texts
// give them: "Int64", "Float64", "Boolean", "Utf8", "Date", "Timestamp",
// "Json" (exact case); Decimal and anything else give nullopt.
std::optional<ColumnType> plain_type_from_name(std::string_view name);

// {"column_names": [...], "column_types": ["Int64", {"Decimal": 2}, ...]}
// or the array form [names, types]. The two lists must have the same length;
// a Decimal scale above kMaxDecimalScale is refused.
Result<Schema> parse_schema_json(std::string_view text);

struct CsvReaderConfig {
  uint8_t delimiter = 44;
  uint8_t quote_char = 34;
  bool has_header = true;
  uint64_t chunk_size = 16u << 20;
};

// Reads CSV options. Keys that are missing take the defaults above one by
// one; an unknown key, a wrong type, an out-of-range number, a delimiter that
// is a line end or a repeated key fails.
Result<CsvReaderConfig> parse_csv_config(std::string_view text);

// File-schema text: [{"name": "a", "type": "Int64"},{"name": "b", "type": "Decimal(2)"}]
std::string schema_to_json(const std::vector<std::pair<std::string, uint8_t>>& columns);

// Frame-schema JSON: {"columns":[{"name":"a","type":"Int64"}]}
std::string frame_schema_json(const Schema& schema);

// Schema JSON in the form parse_schema_json reads.
std::string schema_json(const Schema& schema);

}  // namespace sorvan
