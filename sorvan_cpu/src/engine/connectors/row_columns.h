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

class ResultMemory;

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

  // Bytes the column's buffers have allocated (their capacities).
  uint64_t reserved() const {
    return col_.data.capacity() + (col_.offsets ? col_.offsets->capacity() * 4 : 0) +
           (col_.validity ? col_.validity->capacity() : 0);
  }
  // Makes room for the next row (NULL when `null`; a text of `text_bytes`
  // bytes in a text column) before it is appended, so that appending it
  // allocates nothing. A buffer that must grow (doubling) is first charged
  // to `memory` at its new capacity; a growth that would carry what the
  // result holds past its cap is refused with the budget's error, and
  // nothing changes.
  Status reserve_row(ResultMemory& memory, bool null, std::size_t text_bytes = 0);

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
  // Whether a text of `bytes` bytes keeps the column within 4 GiB.
  bool text_fits(std::size_t bytes) const { return col_.data.size() + bytes <= UINT32_MAX; }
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
// stops with this error once they pass the cap, or charges every growth of
// its columns before it happens (ResultMemory), so the call fails with a
// line instead of the process running out of memory.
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

// What the columns of one result have allocated, held against its budget
// as they grow (RowColumn::reserve_row). Every buffer a column allocates is
// charged before it is, and stays charged when a larger one replaces it:
// the allocator keeps freed memory for reuse rather than give it back (in
// 2 MiB pages it cannot), so memory a read took stays the process's until
// the read is over. The cap so bounds the memory the read takes, not the
// size of its values: as buffers double, a result reaches a quarter to a
// half of the cap in values.
class ResultMemory {
 public:
  explicit ResultMemory(const ResultBudget& budget) : budget_(budget) {}

  uint64_t held() const { return held_; }
  // The rows read so far, which a refusal names.
  void at_row(uint64_t rows) { rows_ = rows; }
  // What a column holds from the start (a text column's first offset),
  // charged as it is.
  void hold(uint64_t bytes) { held_ += bytes; }
  // Memory about to be allocated (new buffers, names, builders): held when
  // it fits, the budget's error when held + bytes passes its cap.
  Status charge(uint64_t bytes) {
    SV_TRY(budget_.check(held_ + bytes, rows_));
    held_ += bytes;
    return ok_status();
  }

 private:
  ResultBudget budget_;
  uint64_t held_ = 0;
  uint64_t rows_ = 0;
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

// One line per column with a non-zero count of values whose bytes were not
// valid UTF-8, read with every invalid sequence replaced by U+FFFD:
// "[SorvaN {tag}] column '{name}': {n} values were not valid UTF-8 and were
// repaired (U+FFFD)". The two lists run in step.
void report_column_repairs(std::string_view tag, std::span<const std::string> names,
                           std::span<const uint64_t> counts);

}  // namespace sorvan
