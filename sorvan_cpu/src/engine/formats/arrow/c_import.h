// Importing data handed over through the Arrow C data interface (the
// ArrowSchema / ArrowArray structures of sorvan/arrow_c_data.h) into a frame.
//
// The schema is read into a small type tree first (format strings, field
// names, children, dictionaries); the array is then checked against that tree
// before a byte of it is read: lengths, offsets and null counts in range,
// every buffer the layout needs present, children as many as the schema has
// and long enough, text offsets monotone. The C interface gives no buffer
// sizes, so the buffers themselves are trusted to hold what the declared
// lengths say.
//
// Conversion, one column per array:
//   Boolean -> Boolean (one byte a row), Int64 -> Int64, Float64 -> Float64,
//   Timestamp(Microsecond, any zone) -> Timestamp, Date32 -> Date (widened),
//   Utf8 and LargeUtf8 -> Utf8 (offsets rebuilt from 0).
// A validity bitmap becomes the column's validity (only when a row is NULL);
// every other type is refused as "Unsupported Arrow Type for ingestion: {}"
// naming the type as Arrow's debug notation does ("Int32",
// "Timestamp(Millisecond, None)").
//
// A struct array is a record batch: its children are the columns, its field
// names their names, its offset and length select the rows of every child,
// and a NULL struct row is NULL in every column. Any other array becomes one
// column named "data".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/base/result.h"
#include "engine/frame/frame.h"
#include "sorvan/arrow_c_data.h"

namespace sorvan::arrow {

enum class TypeId : uint8_t {
  Boolean,
  Int64,
  Float64,
  Date32,
  TimestampMicro,
  Utf8,
  LargeUtf8,
  Struct,
  Other,  // a valid Arrow type the engine does not ingest
};

struct Field;

struct DataType {
  TypeId id = TypeId::Other;
  std::string name;             // Arrow's debug notation
  int64_t n_children = 0;       // children the layout has (from the schema)
  bool dictionary = false;      // dictionary-encoded: the array carries one
  std::vector<Field> children;  // Struct only
};

struct Field {
  std::string name;
  DataType type;
};

// Reads a schema; the error text is "Invalid Arrow Schema: {fault}".
Result<Field> import_schema(const ArrowSchema& schema);

// Checks that `array` can be read as `type` (see the file comment); the error
// text names the fault.
Status check_array(const DataType& type, const ArrowArray& array);

// Rows [start, start + length) of a checked array (counted from its own
// offset) as one column; `parent_validity`, when given, holds one byte per
// row and makes rows NULL where it is 0.
Result<Column> ingest_arrow_array(const DataType& type, const ArrowArray& array, int64_t start, int64_t length,
                                  const ByteBuffer* parent_validity = nullptr);

// The whole import. The schema is borrowed. The array is moved into the
// engine once the schema has been read (the caller's release member is set
// to NULL) and released exactly once before this returns; when the schema
// cannot be read the array is left untouched. Error texts:
//   "Arrow Schema Import Failed: Invalid Arrow Schema: {}"
//   "Arrow Array Import Failed: {}"
//   "Unsupported Arrow Type for ingestion: {}"
Result<Frame> ingest_c_data(ArrowArray& array, const ArrowSchema& schema);

}  // namespace sorvan::arrow
