// Texts of BSON values as the MongoDB reader puts them into Utf8 and Json
// cells.
//
// Display text (a value at the top level of a document):
//   string -> its text (invalid UTF-8 repaired); ObjectId -> 24 lowercase
//   hex digits; 32/64-bit integers -> decimal; double -> shortest round-trip
//   form without exponent, no fraction when whole ("1", "2.5", "0.0001"),
//   "NaN", "inf", "-inf"; boolean -> "true"/"false"; embedded document or
//   array -> compact JSON (below); undefined -> "undefined"; min/max key ->
//   "MinKey"/"MaxKey"; JavaScript code (with or without scope) -> the code;
//   UTC datetime -> "DateTime(ms)"; symbol -> "Symbol(text)"; DBPointer ->
//   "DBPointer(collection, hex)"; regular expression -> "/pattern/options";
//   timestamp -> "Timestamp(t, i)"; binary -> "Binary(subtype, base64)";
//   128-bit decimal -> its decimal text ("1.23"); null -> "null".
//
// JSON text (documents and arrays): keys in stored order, no spaces;
// strings, booleans, null, documents and arrays in their JSON forms; 32/64-bit
// integers as JSON integers; doubles always with a fraction or an exponent
// (non-finite ones as null); every other type in MongoDB Extended JSON
// canonical form ({"$oid": hex}, {"$date": {"$numberLong": "ms"}},
// {"$numberDecimal": "..."}, {"$binary": {"base64": ..., "subType": "hh"}},
// {"$timestamp": {"t": n, "i": n}}, {"$regularExpression": {"pattern": ...,
// "options": ...}}, {"$code": ...}, {"$code": ..., "$scope": {...}},
// {"$symbol": ...}, {"$dbPointer": {"$ref": ..., "$id": {"$oid": ...}}},
// {"$minKey": 1}, {"$maxKey": 1}, {"$undefined": true}).
#pragma once

#include <string>

#include <bson/bson.h>

namespace sorvan::mongodb {

// Nesting deeper than this makes the JSON text fail.
inline constexpr int kMaxJsonDepth = 100;

// Appends the display text of the iterator's current value.
void append_display_text(std::string& out, const bson_iter_t* it);

// Appends the compact JSON of the iterator's current value. False when the
// value cannot be written (nesting too deep, a corrupt embedded document);
// `out` then holds a partial text the caller discards.
bool append_json_value(std::string& out, const bson_iter_t* it, int depth = 0);

// Standard base64 with padding.
void append_base64(std::string& out, const uint8_t* p, std::size_t n);

}  // namespace sorvan::mongodb
