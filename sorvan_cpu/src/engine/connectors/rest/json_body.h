// Records from JSON bodies: a JSON array of objects, or one object per line
// (NDJSON). Reading is lenient: what cannot be read as a record is skipped;
// only a body that ends inside its value is refused (kArrayCut below).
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

#include <cstddef>
#include <string_view>

#include "engine/base/result.h"
#include "engine/connectors/rest/records.h"
#include "engine/frame/frame.h"

namespace sorvan::rest {

// The body must be valid UTF-8 (the caller repairs it first).
// A JSON array: every element that is an object is a record; other elements
// are skipped whole. A body that is not an array has no records.
void read_json_array(std::string_view body, RecordTable& table);
// NDJSON: lines split at '\n' (a '\r' before it dropped) and trimmed; every
// line that starts with '{' is one record, even when it yields no member.
void read_ndjson(std::string_view body, RecordTable& table);

// Bodies are cut into ranges of at least this many bytes, read in parallel.
inline constexpr std::size_t kJsonRangeBytes = std::size_t{4} << 20;

// What read_json_records says of a body cut short (ErrorKind::Corrupt): a
// JSON array body that ends before its closing ']' (inside an object, a
// string, or between elements), and an NDJSON body whose last line, with no
// line end after it, ends inside its object. A body that is complete but
// malformed is read leniently, as described above.
inline constexpr std::string_view kArrayCut = "ends before its JSON array is complete";
inline constexpr std::string_view kNdjsonCut = "ends inside the object of its last line";

// The records of a JSON array (or NDJSON, when `ndjson`) body as a frame of
// one block, read as read_json_array / read_ndjson read them; a body cut
// short fails with kArrayCut or kNdjsonCut and gives no records. Large bodies
// are read in parallel ranges: NDJSON ranges end at line ends; array ranges
// start at a "}, {" found by a quick search and are kept only when the
// reading of the range before lands exactly there (else, say when such text
// sits inside a string, the whole body is read in one pass). The result is
// the same either way.
Result<Frame> read_json_records(std::string_view body, bool ndjson, std::size_t range_bytes = kJsonRangeBytes);

// The object that starts at text[pos] == '{' as one record; the position
// after it (after its '}' when it is well formed). `cut`, when given, is set
// when the text ends inside the object (in a key, a value or between them).
std::size_t read_object(std::string_view text, std::size_t pos, RecordTable& table, bool* cut = nullptr);

}  // namespace sorvan::rest
