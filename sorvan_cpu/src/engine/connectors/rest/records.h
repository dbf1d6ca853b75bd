// Records of a REST body gathered into columns: one column per distinct key
// in order of first appearance; a column is Utf8 when any record holds text
// or a boolean under its key, else Float64. Missing keys and nulls are NULL
// cells; when a record repeats a key, its last value counts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/base/buffer.h"
#include "engine/base/result.h"
#include "engine/frame/frame.h"

namespace sorvan::rest {

class RecordTable {
 public:
  void begin_record() {
    field_ = 0;
    ++records_;
  }
  uint64_t records() const { return records_; }
  std::size_t columns() const { return cols_.size(); }

  // Room for about this many records in every column, present and later
  // ones, so columns do not grow by copying.
  void expect_records(uint64_t n);

  // The column of a key of the current record (made at its first sight).
  uint32_t column(std::string_view key);

  void set_null(uint32_t col) { slot(col, kNull); }
  void set_number(uint32_t col, double v);
  void set_bool(uint32_t col, bool v) { slot(col, v ? kTrue : kFalse); }
  // Text is appended by the caller to the string text_begin returns, then
  // closed with text_end.
  std::string& text_begin(uint32_t col);
  void text_end(uint32_t col);

  // One frame of one block. Error: a Utf8 column above the 32-bit offsets.
  Result<Frame> build();
  // The records of several tables, in order, as one frame of one block:
  // columns by name in order of first appearance, Utf8 where any table has
  // text or booleans under the name, NULL where a table lacks it. The tables
  // are emptied.
  static Result<Frame> build_joined(std::vector<RecordTable>& parts);

 private:
  enum : uint8_t { kNull = 0, kNumber = 1, kText = 2, kFalse = 3, kTrue = 4 };

  struct Col {
    std::string name;
    std::vector<uint8_t> kind;  // per row up to the last row that set it
    ByteBuffer value;           // per row, 8 bytes: the number, or the text's offset and length
    std::string text;           // decoded text of the rows, in row order
    bool textual = false;       // any text or boolean
    bool overflow = false;      // the text grew beyond 4 GiB
  };

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  struct Eq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
  };

  // Makes room for the current row and undoes an earlier value of it.
  void slot(uint32_t col, uint8_t kind);
  // One output column from one Col per table (nullptr: the table lacks it).
  static Column build_column(const std::vector<const Col*>& segments, const std::vector<uint64_t>& rows,
                             bool textual, std::string& fault);

  std::vector<Col> cols_;
  std::unordered_map<std::string, uint32_t, Hash, Eq> index_;
  std::vector<uint32_t> hint_;  // the column of each field position in the last record seen
  uint32_t field_ = 0;
  uint64_t records_ = 0;
  uint64_t expected_ = 0;
};

}  // namespace sorvan::rest
