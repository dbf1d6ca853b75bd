// Frames and decoded columns as JSON text, and the cell readers shared by the
// JSON and ASCII renderers.
//
// A cell that is NULL (its validity byte is 0) is JSON null. A cell the
// column cannot supply (data too short, offsets missing or out of order) is
// null as well: rendering never fails because of cell contents.
#pragma once

#include "engine/base/utf8.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/frame/vastablock.h"
#include "engine/base/json.h"

namespace sorvan {

// Text of a Date cell, "YYYY-MM-DD"; nullopt outside the supported years.
std::optional<std::string> date_cell_text(int64_t days);
// Text of a Timestamp cell, "YYYY-MM-DD HH:MM:SS" (no fraction); nullopt when
// the instant is before 1970 and not a whole second, or out of range.
std::optional<std::string> timestamp_cell_text(int64_t micros);

// What a cell of a column holds, before it is turned into text.
enum class CellState : uint8_t {
  Value,    // readable
  Null,     // validity marks it NULL
  Short,    // fixed-width data too short, or offsets missing / too few
  Broken,   // offsets out of order or past the data
};
CellState cell_state(const Column& c, uint64_t row);

// A readable cell's value, whatever storage it comes from. Boolean, Int64,
// Date, Timestamp and Decimal (unscaled) use `i`, Float64 `f`; text is viewed.
struct CellValue {
  enum class Kind : uint8_t { Int64, Float64, Boolean, Text, Date, Timestamp, Decimal };
  Kind kind = Kind::Int64;
  int64_t i = 0;
  double f = 0.0;
  std::string_view text;
  unsigned scale = 0;  // Decimal digits after the point
};

// How a Timestamp before 1970 that is not a whole second is shown: as its
// integer (frames, decoded columns) or as the text of the second it falls in
// (rows decoded from SRVN files).
enum class TimestampText : uint8_t { WholeSecondsOnly, FloorSecond };

// The one set of rules that turns a cell value into JSON (see
// cell_to_json_value). Text has invalid UTF-8 replaced by U+FFFD.
json::Value cell_value_to_json(const CellValue& v, TimestampText ts = TimestampText::WholeSecondsOnly);

// Appends records of rows 0 .. row_count: one object per row with `names` as
// keys in order; cell(row, k) gives the value of key k, nullopt for null.
template <class CellOf>
void append_json_records(std::string& out, const std::vector<std::string>& names, uint64_t row_count, CellOf&& cell,
                         TimestampText ts = TimestampText::WholeSecondsOnly);

// One cell as a JSON value: Int64 integer; Float64 number (null when not
// finite); Boolean true/false; Utf8 and Json text as a string (a Json cell is
// not parsed); Date and Timestamp as their texts (the integer when not
// printable); Decimal as an exact number literal with `scale` digits after
// the point. NULL and unreadable cells are null.
json::Value cell_to_json_value(const Column& c, uint64_t row);

// Appends a value as compact JSON (numbers keep their literal text).
void write_json_value(std::string& out, const json::Value& v);

// Records of frame rows [start, start + limit) clipped to the frame: one
// object per row, keys from each block's column names (a repeated name keeps
// its first position and takes the last column's value), null for a name
// without a column. Blocks with no rows are skipped.
std::string frame_to_json_records(const Frame& frame, uint64_t start, uint64_t limit);
// Every row as an array of exactly as many values as the schema has names
// (null beyond a block's columns).
std::string frame_to_json_arrays(const Frame& frame);

// One column decoded from a file, in a form that does not depend on the
// file's layout. `kind` says which list holds the values; Date holds day
// counts and Timestamp microseconds in `ints`. `validity` is empty when no
// row is NULL, else one byte per row (0 = NULL).
struct DecodedColumn {
  enum class Kind : uint8_t { Int64, Float64, Boolean, Text, Date, Timestamp };
  Kind kind = Kind::Int64;
  std::vector<int64_t> ints;      // Int64, Date, Timestamp
  std::vector<double> floats;     // Float64
  std::vector<uint8_t> bools;     // Boolean (non-zero is true)
  std::vector<std::string> texts; // Text
  std::vector<uint8_t> validity;

  std::size_t size() const;
};

// JSON records of rows 0 .. row_count: for each row one object whose keys are
// `names` in order; the value comes from the decoded column of that name
// (null when the name is absent, the row is past its values, or NULL).
std::string column_values_to_json_records(const std::vector<std::string>& names,
                                          const std::map<std::string, DecodedColumn>& columns,
                                          uint64_t row_count);

// ---- implementation of the template ------------------------------------------
namespace detail {
std::vector<std::string> json_record_keys(const std::vector<std::string>& names);
}

template <class CellOf>
void append_json_records(std::string& out, const std::vector<std::string>& names, uint64_t row_count, CellOf&& cell,
                         TimestampText ts) {
  const std::vector<std::string> keys = detail::json_record_keys(names);
  out.push_back('[');
  for (uint64_t r = 0; r < row_count; ++r) {
    if (r) out.push_back(',');
    out.push_back('{');
    for (std::size_t k = 0; k < keys.size(); ++k) {
      if (k) out.push_back(',');
      out.append(keys[k]);
      const std::optional<CellValue> v = cell(r, k);
      if (v) write_json_value(out, cell_value_to_json(*v, ts));
      else out.append("null");
    }
    out.push_back('}');
  }
  out.push_back(']');
}

}  // namespace sorvan
