// What the parts of the Arrow IPC stream decoder share: ipc_schema.cpp reads
// the schema into one FieldInfo per column, ipc_columns.cpp turns one
// field's buffers into a column, ipc_decoder.cpp walks the messages.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/base/result.h"
#include "engine/formats/arrow/flatbuf.h"
#include "engine/formats/arrow/ipc_stream.h"
#include "engine/frame/frame.h"

namespace sorvan::arrow_ipc {

// How a field's arrays become a column (every other Arrow type is refused
// when the schema is read).
enum class Kind : uint8_t { Int, Float, Bool, Utf8, LargeUtf8, Date32, Date64, Timestamp, Dictionary };

struct FieldInfo {
  std::string name;
  std::string arrow_type;  // as messages name it: "Int32", "Timestamp(ms)", "Dictionary<Int8, Utf8>", ...
  Kind kind = Kind::Utf8;
  uint8_t width = 8;          // Int, Float: bytes of a value; Dictionary: bytes of an index
  bool is_signed = true;      // Int; Dictionary indices
  int16_t unit = 2;           // Timestamp: 0 s, 1 ms, 2 us, 3 ns
  int64_t dict_id = 0;        // Dictionary
  bool large_values = false;  // Dictionary: its values are LargeUtf8
};

// The column type a field decodes to.
ColumnType column_type_of(const FieldInfo& f);
// Body buffers a field takes in a record batch (its validity included).
int buffers_of(Kind kind);

// The fields of a schema table, one per column; a field of a type no column
// holds fails with "column '{}' has the Arrow type {}, which no column type
// holds". With a budget, what the fields will keep (their records and names)
// is taken from it before they are read.
Result<std::vector<FieldInfo>> read_fields(const fb::Table& schema, DecodeBudget* budget);

// The values of one dictionary, decoded: a Utf8 column (NULL values marked
// in its validity), and a byte a value, 1 where the value's text was
// repaired.
struct Dictionary {
  Column values;
  ByteBuffer repaired;
};
using Dictionaries = std::map<int64_t, Dictionary>;

// One field's buffers in one record batch (or one dictionary batch), checked
// to lie inside the message body.
struct ColumnJob {
  const FieldInfo* info = nullptr;
  uint64_t rows = 0;
  uint64_t nulls = 0;
  uint64_t first_row = 0;  // rows of the stream before this batch (for messages)
  const uint8_t* buf[3] = {nullptr, nullptr, nullptr};
  uint64_t buf_len[3] = {0, 0, 0};
  const Dictionary* dict = nullptr;  // Dictionary: the values in force (null when none came)
  bool mark_repaired = false;        // Utf8, LargeUtf8: say which rows were repaired (dictionary values)

  // Set by measure_column.
  uint64_t decoded = 0;     // bytes the column will take
  bool clean = true;        // Utf8, LargeUtf8: the text is valid UTF-8 at every row
  uint64_t text_from = 0;   // Utf8, LargeUtf8: where the rows' text starts in the data buffer
  uint64_t text_bytes = 0;  // Utf8, LargeUtf8, Dictionary: bytes of the rows' text
};

// Rows of a column whose text was not valid UTF-8 and was repaired.
struct Repairs {
  uint64_t rows = 0;
  ByteBuffer marks;  // when the job asked: a byte a row, 1 where repaired
};

// Checks the job's buffers against its rows and works out what the column
// will take decoded; reads the buffers, allocates nothing.
Status measure_column(ColumnJob& job);
// The column, once measured (and its size taken from the budget); the rows
// repaired in it to `repairs`.
Result<Column> build_column(const ColumnJob& job, Repairs& repairs);

}  // namespace sorvan::arrow_ipc
