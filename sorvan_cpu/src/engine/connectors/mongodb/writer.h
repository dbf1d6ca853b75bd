// Frames written into a MongoDB collection.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <bson/bson.h>

#include "engine/base/result.h"
#include "engine/frame/frame.h"

namespace sorvan::mongodb {

// Documents per insert-many call.
inline constexpr std::size_t kInsertBatch = 10000;

// Builds one document per row: one key per schema column in schema order
// (a name used by several columns appears once, at its first position, with
// the value of its last column). Values by column type:
//   Int64 -> int64; Float64 -> double; Boolean -> boolean; Date -> string
//   "YYYY-MM-DD"; Timestamp -> UTC datetime of floor(us / 1000) ms; Decimal
//   -> Decimal128 of the exact value at the column's scale; Utf8, Json ->
//   string (invalid UTF-8 and a column without offsets give ""; a Json
//   text stays a string). A NULL cell, and a date outside the calendar's
//   years, is BSON null.
class RowDocumentBuilder {
 public:
  // InvalidInput when a column name holds a NUL byte.
  static Result<RowDocumentBuilder> for_schema(const Schema& schema);
  // Checks that the block holds every schema column with at least its rows.
  Status bind(const Block& block);
  // Appends row `row` of the bound block to `doc` (an empty document).
  void build(bson_t* doc, uint64_t row) const;

 private:
  struct Field {
    std::string key;
    std::size_t column;  // index into the schema's columns
  };
  std::vector<Field> fields_;
  std::vector<ColumnType> types_;
  const Block* block_ = nullptr;
};

// Writes every row of the frame into "database.collection" in batches of
// kInsertBatch unordered inserts and returns the number of documents written.
// Mode "replace" (exact bytes) swaps the collection's contents: rows go into
// a temporary collection of the same database, which then takes the
// collection's name (renameCollection with dropTarget); on any failure the
// temporary collection is dropped and the old collection is left as it was.
// A "replace" of a frame without rows or columns drops the collection.
// Every other mode appends. Failures: the split's texts, "MongoDB connect
// failed: {}", "MongoDB drop collection failed: {}", "MongoDB insert_many
// failed: {}", "MongoDB insert_many (final) failed: {}", "MongoDB rename
// collection failed: {}".
Result<int64_t> write_mongodb(const Frame& frame, const std::string& uri, const std::string& ns,
                              const std::string& mode);

}  // namespace sorvan::mongodb
