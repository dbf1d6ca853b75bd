// The JSON texts of frames and of their cells.
//
// A cell that is NULL (its validity byte is 0) is JSON null. A cell the
// column cannot supply (data too short, offsets missing or out of order) is
// null as well: rendering never fails because of cell contents.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/frame/frame.h"

namespace sorvan {

// Appends one cell as a JSON value: Int64 integer; Float64 number in its
// shortest round-trip form (null when not finite); Boolean true/false; Utf8
// and Json text as a string (invalid UTF-8 replaced by U+FFFD; a Json cell
// is not parsed); Date and Timestamp as their calendar texts (the integer
// outside the calendar's years); Decimal as an exact number literal with
// `scale` digits after the point. NULL and unreadable cells are null.
void append_cell_json(std::string& out, const Column& c, uint64_t row);

// Compact: `[{"a":1},{"a":2}]`. Indented: the array and each object over
// several lines, two spaces per level, `"key": value`.
enum class JsonLayout : uint8_t { Compact, Indented };

// The keys of records whose columns carry `names`, one per column in order and
// never two alike, so no column is lost to another of the same name (a join
// keeps both sides' names): a name's first column keys by the name itself;
// each later column of that name takes the first of "{name}_2", "{name}_3",
// ... that is neither a column's name nor a key already given. Distinct
// names are their own keys.
std::vector<std::string> record_keys(const std::vector<std::string>& names);

// Records of frame rows [start, start + limit) clipped to the frame: one
// object per row, one member per column keyed by record_keys of each block's
// column names, null for a name without a column. Blocks with no rows are
// skipped.
std::string frame_to_json_records(const Frame& frame, uint64_t start, uint64_t limit,
                                  JsonLayout layout = JsonLayout::Compact);
// Every row as an array of exactly as many values as the schema has names
// (null beyond a block's columns).
std::string frame_to_json_arrays(const Frame& frame);

// A cell's value taken from storage other than a Column (rows decoded from
// a file). Boolean, Int64, Date, Timestamp and Decimal (unscaled) use `i`,
// Float64 `f`; text is viewed.
struct CellValue {
  enum class Kind : uint8_t { Int64, Float64, Boolean, Text, Date, Timestamp, Decimal };
  Kind kind = Kind::Int64;
  int64_t i = 0;
  double f = 0.0;
  std::string_view text;
  unsigned scale = 0;  // Decimal digits after the point
};
// Appends a value under the rules of append_cell_json.
void append_value_json(std::string& out, const CellValue& v);

// Appends compact records of rows 0 .. row_count: one object per row keyed by
// record_keys(names) in order; cell(row, k) gives the value of key k, nullopt
// for null.
template <class CellOf>
void append_json_records(std::string& out, const std::vector<std::string>& names, uint64_t row_count, CellOf&& cell);

// ---- implementation of the template ------------------------------------------
namespace detail {
// `"name":` for each name.
std::vector<std::string> json_record_keys(const std::vector<std::string>& names);
}

template <class CellOf>
void append_json_records(std::string& out, const std::vector<std::string>& names, uint64_t row_count, CellOf&& cell) {
  const std::vector<std::string> keys = detail::json_record_keys(names);
  out.push_back('[');
  for (uint64_t r = 0; r < row_count; ++r) {
    if (r) out.push_back(',');
    out.push_back('{');
    for (std::size_t k = 0; k < keys.size(); ++k) {
      if (k) out.push_back(',');
      out.append(keys[k]);
      const std::optional<CellValue> v = cell(r, k);
      if (v) append_value_json(out, *v);
      else out.append("null");
    }
    out.push_back('}');
  }
  out.push_back(']');
}

}  // namespace sorvan
