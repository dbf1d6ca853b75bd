// The parameters of the batched writer's prepared INSERTs, bound from a
// frame's rows (the client library's binary protocol):
//
//   Int64, Boolean   signed 64-bit integer (a Boolean as 0 or 1)
//   Float64          double
//   Date, Timestamp  MYSQL_TIME (date, or date and time to the microsecond)
//   Decimal          exact text at the column's scale (never a double)
//   Utf8, Json       the bytes (repaired where they are not UTF-8)
//   a NULL cell      SQL NULL
//
// A column marked "as text" (a number or date bound for a text column, see
// value_fit.h binds_as_text) binds its cells as their one text
// (sql_text.h append_value_text) instead, so the text the column stores is
// the one the bulk load sends, not the server's rendering of the number.
//
// The cells must have been checked by first_unwritable (value_fit.h): a Date
// or Timestamp is within MySQL's years. Texts point into the frame, which
// must outlive the binds.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <mysql.h>

#include "engine/frame/frame.h"

namespace sorvan::mysql {

// An upper bound of row `row`'s bytes in an execution packet: an indicator
// or type byte per value, then the value (8 bytes for a number, 12 for a
// date-time, a length prefix of up to 9 bytes and the bytes for a text,
// the longest text of its type for a column marked in `as_text`).
uint64_t packet_row_bytes(const Block& block, uint64_t row, std::span<const uint8_t> as_text = {});

// Binds a run of rows of a block.
class ParamBinder {
 public:
  virtual ~ParamBinder() = default;
  // Binds rows [start, start + count) of the block.
  virtual void fill(const Block& block, uint64_t start, uint64_t count) = 0;
  virtual MYSQL_BIND* binds() = 0;
};

// Rows one after another, a bind per cell in row-major order: the
// parameters of an INSERT with one "(?, ...)" per row.
class RowParams final : public ParamBinder {
 public:
  // `as_text`: a nonzero entry per column bound as text (none: no column).
  explicit RowParams(std::size_t columns, std::vector<uint8_t> as_text = {})
      : columns_(columns), as_text_(std::move(as_text)) {}
  void fill(const Block& block, uint64_t start, uint64_t count) override;
  MYSQL_BIND* binds() override { return binds_.data(); }

 private:
  union Value {
    int64_t i;
    double d;
    MYSQL_TIME t;
  };
  std::size_t columns_;
  std::vector<uint8_t> as_text_;
  std::vector<MYSQL_BIND> binds_;
  std::vector<Value> values_;
  std::vector<unsigned long> lengths_;
  std::vector<my_bool> nulls_;
  std::string arena_;                                         // decimals and repaired texts
  std::vector<std::pair<std::size_t, std::size_t>> in_arena_;  // (bind, offset)
};

// Column-wise arrays for one bulk execution of a statement with one row of
// parameters (MariaDB's array binding): a value array per column and, for a
// column with NULLs, an indicator array.
class ArrayParams final : public ParamBinder {
 public:
  explicit ArrayParams(std::size_t columns, std::vector<uint8_t> as_text = {})
      : as_text_(std::move(as_text)), cols_(columns), binds_(columns) {}
  void fill(const Block& block, uint64_t start, uint64_t count) override;
  MYSQL_BIND* binds() override { return binds_.data(); }

 private:
  struct ColumnArrays {
    std::vector<int64_t> ints;
    std::vector<double> doubles;
    std::vector<MYSQL_TIME> times;
    std::vector<MYSQL_TIME*> time_pointers;
    std::vector<const char*> pointers;
    std::vector<unsigned long> lengths;
    std::vector<char> indicators;
    std::string arena;
    std::vector<std::pair<uint64_t, std::size_t>> in_arena;  // (row, offset)
  };
  static void fill_texts(const Column& c, ColumnArrays& a, uint64_t start, uint64_t count);

  std::vector<uint8_t> as_text_;
  std::vector<ColumnArrays> cols_;
  std::vector<MYSQL_BIND> binds_;
};

}  // namespace sorvan::mysql
