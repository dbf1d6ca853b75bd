// Parquet schema mapping: how each flat leaf of a file's schema becomes an
// engine column (type, conversion of the stored values, optionality).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/base/result.h"
#include "engine/formats/parquet/metadata.h"
#include "engine/frame/frame.h"

namespace sorvan::parquet {

// How a leaf's physical values become engine values.
enum class Conv : uint8_t {
  Bool,        // BOOLEAN -> Boolean
  I32,         // INT32 sign-extended (also DATE, DECIMAL)
  U32,         // INT32 read as unsigned
  I32Mul,      // INT32 times `factor` (TIME millis -> micros)
  I64,         // INT64 as stored (also DECIMAL)
  U64,         // INT64 read as unsigned, must fit
  I64Mul,      // INT64 times `factor`
  I64Div,      // INT64 divided by `factor`, rounded down
  Int96,       // legacy nanosecond timestamps -> micros
  Float,       // FLOAT -> Float64
  Double,      // DOUBLE -> Float64
  Half,        // 2-byte FLOAT16 -> Float64
  Text,        // byte arrays as they are
  Uuid,        // 16 bytes -> canonical text
  DecBytes,    // big-endian two's complement -> 64-bit unscaled
};

struct Leaf {
  std::string name;
  PhysicalType phys = PhysicalType::Int32;
  int32_t type_length = 0;
  bool optional = false;
  ColumnType dtype;
  Conv conv = Conv::I64;
  int64_t factor = 1;
};

// Width of one PLAIN value in bytes (0 for byte arrays and booleans).
std::size_t plain_width(const Leaf& l);

// One leaf per column of a flat schema; nested, repeated and unsupported
// columns are refused with the column's name.
Result<std::vector<Leaf>> plan_schema(const FileMetaData& m);

}  // namespace sorvan::parquet
