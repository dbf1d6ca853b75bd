// MongoDB documents turned into one block of typed columns.
//
// The schema comes from the first document: every key except "_id", in
// stored order (a key repeated in that document counts once), typed by
// column_type_for_bson. Each later document gives one row: its value under
// each column's name (the first such key when a document repeats one); keys
// the first document lacks are ignored.
//
// Int64 and Float64 widen to Float64 over the documents read: an Int64
// column that meets a double becomes a Float64 column (the rows read so far
// converted), since documents written by JavaScript clients store whole
// doubles as int32. A value that fits neither its column's type nor this
// widening is NULL and counted (misfits(); the reader prints one line per
// column that had any), never truncated or rounded.
//
// Cells by column type (NULL cells hold the type's zero value in their slot):
//   every type: a missing key or BSON null -> NULL (not counted)
//   Int64:     int64 and int32 as they are; boolean -> 1 / 0; a double
//              widens the column
//   Float64:   double; int32 converted; int64 converted when the double holds
//              it exactly (beyond 2^53 not every one does)
//   Boolean:   boolean; int32 / int64 true when not 0
//   Timestamp: UTC datetime (ms) x 1000 -> microseconds (a misfit when that
//              leaves the 64-bit range)
//   Utf8, Json: the value's text (bson_text.h); a string is its text, also
//              in a Json column
//   Int64, Float64, Boolean, Timestamp: any other BSON type is a misfit
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <bson/bson.h>

#include "engine/base/result.h"
#include "engine/connectors/row_columns.h"
#include "engine/frame/frame.h"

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
  // The column's type so far (Int64 may have widened to Float64).
  ColumnType type() const { return col_.type(); }
  uint64_t bytes() const { return col_.bytes(); }
  // Values read as NULL because they did not fit.
  uint64_t misfits() const { return misfits_; }
  Column finish() { return col_.finish(); }

 private:
  void misfit() {
    ++misfits_;
    col_.append_null();
  }
  // Int64 -> Float64 with every row read so far.
  void widen_to_float();
  void append_float_of_int64(int64_t v);
  RowColumn col_;
  uint64_t misfits_ = 0;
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
  // Bytes the columns hold so far (for the result budget).
  uint64_t bytes() const;
  // The frame of every appended row (the empty frame without columns).
  Result<Frame> finish();
  // One line per column with misfits, through the engine's report writer:
  // "[SorvaN MongoDB] column '{name}': {n} values did not fit type {type}
  // and were read as NULL".
  void report_misfits() const;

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
