// The group-by requests of the host interface read from their JSON texts:
// the group columns as an array of names, the aggregations as an object from
// column to function name (sorvan_groupby_agg, sorvan_groupby_agg_srvn), and
// the lenient forms of the chunked group-by (sorvan_chunked_groupby).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/result.h"
#include "engine/compute/aggkind.h"

namespace sorvan {

// The strings of a JSON array (white space around it allowed, nothing after
// it). Errors: the JSON reader's (a text that is not JSON, an item that is
// not a string), or a Type error "invalid type: {}, expected a sequence" at
// the value's end for any other value.
Result<std::vector<std::string>> parse_name_array(std::string_view json_text);

// How an aggregation object failed.
enum class AggRequestFault : uint8_t {
  NotJson,  // not JSON, or not an object: `error`
  NotText,  // a member's value is not a string: `column`
  Unknown,  // a member names no aggregate: `function` for `column`
};
struct AggRequestError {
  AggRequestFault fault;
  Error error;
  std::string column;
  std::string function;
};
// The members of a JSON object {column: function} in document order (a
// repeated member keeps its first position and takes the last value) into
// `aggs`. NotJson's error for a value that is not an object is a Type error
// "invalid type: {}, expected a map" at the value's end.
std::optional<AggRequestError> parse_agg_request(std::string_view json_text, std::vector<AggSpec>& aggs);

// The chunked group-by's aggregations: a JSON object whose member values
// name the function ("sum" for a value that is not a string). Errors:
// "agg_json parse: {}", "agg_json must be a JSON object", "Unknown agg
// function: '{}'".
Result<std::vector<AggSpec>> parse_lenient_agg_request(std::string_view json_text);

// The chunked group-by's group argument: one name, or a JSON array of names
// when it starts with '['. Errors: "group_cols parse: {}", "group_cols must
// be a JSON array of strings".
Result<std::vector<std::string>> parse_group_names(const std::string& text);

}  // namespace sorvan
