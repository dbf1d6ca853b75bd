// MongoDB documents turned into blocks of typed columns.
//
// The schema comes from the first document: every key except "_id", in
// stored order (a key repeated in that document counts once), typed by
// column_type_for_bson. Each later document gives one row: its value under
// each column's name (the first such key when a document repeats one); keys
// the first document lacks are ignored.
//
// Int64 and Float64 widen to Float64 over the documents read: an Int64
// column that meets a double becomes a Float64 column (the rows read so far
// converted, those of finished blocks when the frame is made), since
// documents written by JavaScript clients store whole doubles as int32. A
// value that fits neither its column's type nor this widening is NULL and
// counted (misfits(); the reader prints one line per column that had any),
// never truncated or rounded; so is a text that would carry its column's
// block past 4 GiB.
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
//
// Memory: the rows are held against a result budget as the MySQL reader
// holds its own (ResultMemory, row_columns.h): every growth of a column's
// buffers is charged, at what the allocator takes for it, before it happens;
// the rows go into blocks of bounded size, each packed into one allocation
// once finished; the names, the builders, the texts of nested values and
// whatever else the caller holds (the driver's batch: charge()) are charged
// as they grow. A growth the budget refuses fails the row with the budget's
// error and appends nothing.
#pragma once

#include <cstdint>
#include <cstring>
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

// One column being filled from BSON values, a row at a time and a block at a
// time: a row's cell is prepared (read, its size known), then its room
// reserved against the memory, then appended.
class CellColumn {
 public:
  // `memory`, when given, holds the column's buffers against its budget.
  explicit CellColumn(ColumnType type, ResultMemory* memory = nullptr);
  // Reads the column's cell of the next row from `it` (nullptr: the
  // document lacks the key) and keeps it for reserve() and append(); an
  // Int64 column that meets a double widens here. The budget's error when a
  // widening or the text of a nested value outgrows it.
  Status prepare(const bson_iter_t* it);
  // What appending the prepared cell allocates (0 when it fits).
  uint64_t growth() const { return col_.growth(pending_.null, pending_.text.size()); }
  // Room for the prepared cell, charged first (RowColumn::reserve_row).
  Status reserve();
  // Appends the prepared cell; allocates nothing after reserve().
  void append();
  // The column's type so far (Int64 may have widened to Float64).
  ColumnType type() const { return col_.type(); }
  // Values read as NULL because they did not fit, in every block.
  uint64_t misfits() const { return misfits_; }
  // What the allocator takes for the builder's buffers.
  uint64_t footprint() const { return col_.footprint(); }
  // The rows appended since the last finish, as a column. The empty builder
  // starts the next block with the finished column's buffers once they are
  // packed and handed back (recycle); the table holds them in the memory as
  // it ends the block (ResultMemory::end_block).
  Column finish() { return col_.finish(); }
  void recycle(Column&& spent) { col_.recycle(std::move(spent)); }
  // A column of an earlier block, finished before this one widened to
  // Float64, turned into Float64 in place (a value no double holds is a
  // misfit); a NULL flag buffer it needs for that is charged first.
  Status widen_finished(Column& c);

 private:
  // The cell prepare() read.
  struct Pending {
    bool null = true;
    bool misfit = false;
    uint64_t bits = 0;      // an 8-byte value's bits, or a Boolean's 0 / 1
    std::string_view text;  // a text cell's bytes (in the document or scratch_)
  };
  void set_misfit() {
    pending_.null = true;
    pending_.misfit = true;
  }
  template <class T>
  void set_fixed(T v) {
    static_assert(sizeof(T) == 8);
    std::memcpy(&pending_.bits, &v, 8);
    pending_.null = false;
  }
  void set_float_of_int64(int64_t v);
  // Int64 -> Float64 with every row of the current block.
  Status widen_to_float();
  // The display text of `it` into scratch_, its growth charged.
  Status render(const bson_iter_t* it);

  RowColumn col_;
  ResultMemory* memory_;
  Pending pending_;
  uint64_t misfits_ = 0;
  std::string scratch_;
};

// Documents -> blocks.
class DocumentTable {
 public:
  // The rows are held against `budget` (0: no cap).
  explicit DocumentTable(const ResultBudget& budget = ResultBudget(0));
  DocumentTable(const DocumentTable&) = delete;  // index_ views names_
  DocumentTable& operator=(const DocumentTable&) = delete;

  // Takes the schema from the first document; Corrupt when it does not read,
  // the budget's error when its names outgrow it.
  Status start(const bson_t* first);
  // No column (the first document held only "_id", or nothing).
  bool no_columns() const { return names_.empty(); }
  // One row; Corrupt when the document does not read, the budget's error
  // when the row does not fit it (nothing is appended either way).
  Status append(const bson_t* doc);
  uint64_t rows() const { return rows_; }
  // Memory the caller holds for the rows besides the columns (the driver's
  // batch), about to be held or held already: the budget's error when the
  // result's memory with it passes the cap.
  Status charge(uint64_t bytes);
  // The frame of every appended row (the empty frame without columns or
  // rows); the budget's error when widening an earlier block's column does
  // not fit it.
  Result<Frame> finish();
  // One line per column with misfits, through the engine's report writer:
  // "[SorvaN MongoDB] column '{name}': {n} values did not fit type {type}
  // and were read as NULL".
  void report_misfits() const;

 private:
  int find_column(std::string_view key, int guess) const;
  // The rows taken since the last block become the next block.
  Status end_block();
  ResultMemory memory_;
  std::vector<std::string> names_;       // as stored (documents' keys are matched by these bytes)
  std::vector<std::string> frame_names_;  // with invalid UTF-8 repaired
  std::vector<CellColumn> columns_;
  std::unordered_map<std::string_view, int> index_;
  std::vector<uint64_t> seen_;  // row number + 1 when the row has a value
  std::vector<Block> blocks_;
  uint64_t block_names_ = 0;  // what a block's names cost
  uint64_t rows_ = 0;
  uint64_t block_rows_ = 0;
};

}  // namespace sorvan::mongodb
