// MongoDB documents turned into one block of typed columns.
//
// The schema comes from the first document: every key except "_id", in
// stored order (a key repeated in that document counts once), typed by
// column_type_for_bson. Each later document gives one row: its value under
// each column's name (the first such key when a document repeats one); keys
// the first document lacks are ignored.
//
// Cells by column type (NULL cells hold the type's zero value in their slot):
//   every type: a missing key or BSON null -> NULL
//   Int64:     int64 and int32 as they are; double truncated toward zero and
//              clamped to the 64-bit range (NaN -> NULL); boolean -> 1 / 0;
//              anything else -> NULL
//   Float64:   double; int32 / int64 converted; anything else -> NULL
//   Boolean:   boolean; int32 / int64 true when not 0; anything else -> NULL
//   Timestamp: UTC datetime (ms) x 1000 -> microseconds (NULL when that
//              leaves the 64-bit range); anything else -> NULL
//   Utf8, Json: the value's text (bson_text.h); a string is its text, also
//              in a Json column
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <bson/bson.h>

#include "engine/base/result.h"
#include "engine/connectors/row_columns.h"
#include "engine/frame/vastablock.h"

namespace sorvan::mongodb {

// double -> Float64; int32, int64 -> Int64; boolean -> Boolean; UTC
// datetime -> Timestamp; document, array -> Json; everything else -> Utf8.
ColumnType column_type_for_bson(bson_type_t t);

// One column being filled from BSON values.
class CellColumn {
 public:
  explicit CellColumn(ColumnType type) : col_(type) {}
  void append(const bson_iter_t* it);
  void append_null() { col_.append_null(); }
  Column finish() { return col_.finish(); }

 private:
  RowColumn col_;
  std::string scratch_;
};

// Documents -> one block.
class DocumentTable {
 public:
  DocumentTable() = default;
  DocumentTable(const DocumentTable&) = delete;  // index_ views names_
  DocumentTable& operator=(const DocumentTable&) = delete;

  // Takes the schema from the first document; Corrupt when it does not read.
  Status start(const bson_t* first);
  // No column (the first document held only "_id", or nothing).
  bool no_columns() const { return names_.empty(); }
  // One row; Corrupt when the document does not read (nothing is appended).
  Status append(const bson_t* doc);
  uint64_t rows() const { return rows_; }
  // The frame of every appended row (the empty frame without columns).
  Result<Frame> finish();

 private:
  int find_column(std::string_view key, int guess) const;
  std::vector<std::string> names_;
  std::vector<ColumnType> types_;
  std::vector<CellColumn> columns_;
  std::unordered_map<std::string_view, int> index_;
  std::vector<uint64_t> seen_;  // row number + 1 when the row has a value
  uint64_t rows_ = 0;
};

}  // namespace sorvan::mongodb
