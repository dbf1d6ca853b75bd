// Records from JSON bodies: a JSON array of objects, or one object per line
// (NDJSON). Reading is lenient: what cannot be read as a record is skipped.
//
// Within an object, a string value is its decoded text (escapes, \uXXXX and
// surrogate pairs included); a nested object or array is its compact JSON
// text; true / false are booleans; null is NULL; any other token (up to the
// next ',', '}', ']' or white space) is a number when it reads as a 64-bit
// float (optional sign, fraction and exponent; inf, infinity and nan in any
// case), else a NULL cell. A string with a fault is a NULL cell. Keys are
// decoded like strings; an object ends at its '}' or at the first thing that
// is not a member, keeping the members read so far.
#pragma once

#include <string_view>

#include "engine/connectors/rest/records.h"

namespace sorvan::rest {

// The body must be valid UTF-8 (the caller repairs it first).
// A JSON array: every element that is an object is a record; other elements
// are skipped whole. A body that is not an array has no records.
void read_json_array(std::string_view body, RecordTable& table);
// NDJSON: lines split at '\n' (a '\r' before it dropped) and trimmed; every
// line that starts with '{' is one record, even when it yields no member.
void read_ndjson(std::string_view body, RecordTable& table);

// The object that starts at text[pos] == '{' as one record; the position
// after it (after its '}' when it is well formed).
std::size_t read_object(std::string_view text, std::size_t pos, RecordTable& table);

}  // namespace sorvan::rest
