// Columns of JSON text (Utf8 or Json): arrays exploded into rows, objects
// unnested into one column per key, values picked out by a dotted key path.
//
// Each cell is parsed once with the engine's JSON reader. A value becomes
// cell text as follows (its "element text"): a string gives its content
// without quotes, a number, boolean, array or object its compact JSON text
// (integers as integers, other numbers in shortest round-trip form). JSON
// null, a missing key or array element, and a NULL cell give a NULL cell.
// Results are new one-block frames; text results are Utf8.
//
// Common errors: "Column '{}' not found" (NotFound), "Column '{}' is {},
// expected Utf8 or Json" (Type), "text result reaches 4 GiB".
#pragma once

#include <string_view>

#include "engine/base/result.h"
#include "engine/frame/frame.h"

namespace sorvan::nested {

// One row per array element, the frame's other columns repeated (with their
// NULL flags); the exploded column moves to the end as Utf8. An empty array,
// a JSON null or a NULL cell gives one NULL row; any other value gives one
// row with its element text; text that is not JSON gives one row holding it
// unchanged (invalid UTF-8 repaired).
Result<Frame> explode(const Frame& frame, std::string_view column);

// The frame's other columns, then one Utf8 column "{column}_{key}" per object
// key, keys in order of first appearance over the rows. A row that is not an
// object, or lacks the key, gives NULL; a key repeated inside one object
// takes its last value. Errors: "Column '{}' contains no JSON objects to
// unnest", "Failed to add column '{}': Column '{}' already exists.".
Result<Frame> unnest(const Frame& frame, std::string_view column);

// One Utf8 column "{column}_{path with '.' as '_'}": each row's value at the
// dotted key path (segments split at every '.', empty ones included; each
// selects a member of an object, arrays are not indexed). NULL where the text
// is not JSON or the path finds nothing.
Result<Frame> json_extract(const Frame& frame, std::string_view column, std::string_view path);

}  // namespace sorvan::nested
