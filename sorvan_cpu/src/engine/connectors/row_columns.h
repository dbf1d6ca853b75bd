// One result column filled a row at a time, shared by the database readers
// that receive their results row by row (PostgreSQL, MySQL, SQL Server,
// MongoDB).
//
// Every row is a value or a NULL. A NULL row's slot holds the type's zero
// value (one byte for Boolean, eight for the other fixed-width types, no
// bytes for text); the validity buffer is made at the first NULL, so a
// column without NULLs carries none and its rows cost no validity write.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/result.h"
#include "engine/frame/frame.h"

namespace sorvan {

class RowColumn {
 public:
  explicit RowColumn(ColumnType type);

  ColumnType type() const { return col_.dtype; }
  uint64_t rows() const { return rows_; }
  // Bytes the column holds so far: values, offsets and NULL flags.
  uint64_t bytes() const {
    return col_.data.size() + (col_.offsets ? col_.offsets->size() * 4 : 0) +
           (col_.validity ? col_.validity->size() : 0);
  }

  // An 8-byte value (Int64, Float64, Date, Timestamp); with valid = false the
  // row is NULL and `v` fills its slot.
  template <class T>
  void append_fixed(T v, bool valid = true) {
    static_assert(sizeof(T) == 8);
    col_.data.append(reinterpret_cast<const uint8_t*>(&v), sizeof v);
    mark(valid);
  }
  // A decoded value or NULL (nullopt).
  template <class T>
  void append_optional(const std::optional<T>& v) {
    append_fixed<T>(v.value_or(T{}), v.has_value());
  }
  // A Boolean value; with valid = false the row is NULL.
  void append_bool(bool v, bool valid = true) {
    col_.data.push_back(v ? 1 : 0);
    mark(valid);
  }
  // A text cell (Utf8, Json). Offsets are 32-bit: a text that would carry
  // the column past 4 GiB is NULL instead, and the answer is false.
  bool append_text(std::string_view s);
  void append_null();

  // For readers that write a text cell's bytes straight into the data
  // buffer: append to data(), then end_text() closes the cell.
  ByteBuffer& data() { return col_.data; }
  void end_text() {
    col_.offsets->push_back(static_cast<uint32_t>(col_.data.size()));
    mark(true);
  }

  // The column (its len the rows appended); the builder is empty afterwards.
  Column finish();

 private:
  void start();
  void mark(bool valid) {
    if (!valid && !col_.validity) {
      col_.validity.emplace();
      col_.validity->assign(rows_, 1);
    }
    if (col_.validity) col_.validity->push_back(valid ? 1 : 0);
    ++rows_;
  }

  Column col_;
  uint64_t rows_ = 0;
};

// What one database result may hold in memory: the memory profile's budget
// unless a smaller cap is given. A server can send rows for ever; a reader
// adds up its columns' bytes every kCheckRows rows (RowColumn::bytes) and
// stops with this error once they pass the cap, so the call fails with a line
// instead of the process running out of memory.
class ResultBudget {
 public:
  static constexpr uint64_t kCheckRows = 1024;

  ResultBudget();
  explicit ResultBudget(uint64_t cap) : cap_(cap) {}

  uint64_t cap() const { return cap_; }
  // Whether rows (the count so far) is a row at which to check.
  static bool due(uint64_t rows) { return rows % kCheckRows == 0; }
  // Fails with "the result outgrew the memory budget of {cap} bytes after
  // {rows} rows" when held_bytes is above the cap.
  Status check(uint64_t held_bytes, uint64_t rows) const;

 private:
  uint64_t cap_ = 0;
};

// The frame of one block of `rows` rows: these names, these finished
// columns, the schema's types those of the columns.
Result<Frame> one_block_frame(std::vector<std::string> names, std::vector<Column> columns, uint64_t rows);

// One line per column with a non-zero count of values that did not fit its
// type, through the engine's report writer: "[SorvaN {tag}] column
// '{name}': {n} values did not fit type {type} and were read as NULL". The
// three lists run in step.
void report_column_misfits(std::string_view tag, std::span<const std::string> names,
                           std::span<const ColumnType> types, std::span<const uint64_t> counts);

}  // namespace sorvan
