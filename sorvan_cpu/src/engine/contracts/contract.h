// Data contracts: per-column rules in JSON, tested against every row of a
// frame. Rows that pass form the result; each rejected row goes to the
// quarantine (quarantine.h) with the first rule it broke.
//
// Contract text:
//   {"source": "orders",                          optional, else "unknown"
//    "columns": {"qty":  {"nullable": false, "min": 1, "max": 100},
//                "code": {"min_length": 2, "max_length": 8,
//                         "allowed_values": ["AB", "CD"]}}}
//
// What each rule key tests by column type:
//   nullable false   every type: a NULL row fails. Float64 NaN counts as
//                    NULL; for Utf8/Json an empty text (or one that is not
//                    UTF-8, or broken offsets) fails as well.
//   min / max        Int64, Date (day count), Timestamp (microseconds),
//                    Float64, Decimal (the value at its scale: 1234 at scale
//                    2 is 12.34).
//   min_length /     Utf8, Json: byte length of the text; a whole number
//   max_length       of 0 or more (3 and 3.0 alike).
//   allowed_values   Utf8, Json: the string entries of the array; an empty
//                    list admits no non-empty text.
// A NULL row that is allowed to be NULL is not tested further. Rules for
// names the frame lacks are ignored; columns without a rule are not tested.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/base/result.h"
#include "engine/frame/frame.h"

namespace sorvan {

struct ColumnRule {
  bool nullable = true;
  std::optional<double> min;
  std::optional<double> max;
  std::optional<uint64_t> min_length;
  std::optional<uint64_t> max_length;
  std::optional<std::vector<std::string>> allowed_values;
};

struct DataContract {
  std::string source = "unknown";
  std::unordered_map<std::string, ColumnRule> rules;  // by exact column name
};

// Reads contract text. Errors (InvalidInput): "Contract JSON parse error:
// {reader's text}", "Contract missing 'columns' key", "'columns' must be an
// object", "Column '{}': the rules must be an object, got {}", and a rule key
// whose value is of the wrong type (it would test nothing): "Column '{}':
// rule '{}' must be {a boolean | a number | a whole number of 0 or more | an
// array of strings}, got {the value, as json::describe gives it}". Keys that
// name no rule are ignored.
Result<DataContract> parse_data_contract(std::string_view text);

// Tests every row of `frame` (only read) and returns a new frame of the rows
// that pass, block by block (a block without passing rows adds nothing; with
// no passing row at all the result has no blocks and no columns). Passing
// rows keep their NULLs. Every rejected row is counted in the quarantine and
// its record kept while the quarantine has room: row_index counts across the
// frame's blocks, and the records of a block arrive column by column, within
// a column in row order. The only error is a block that does not fit the
// result's schema.
Result<Frame> validate_contract(const Frame& frame, const DataContract& contract);


}  // namespace sorvan
