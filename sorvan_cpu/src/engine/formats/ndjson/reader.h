// Newline-delimited JSON: one object per line into a frame. The column set
// and types are inferred over every record, so keys that first appear late
// are kept.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/base/result.h"
#include "engine/frame/frame.h"

namespace sorvan {

// Column types: integers that fit 64 bits -> Int64, other numbers -> Float64
// (integers and floats mixed -> Float64), booleans -> Boolean, strings ->
// Utf8, objects and arrays -> Json (their compact text); keys whose values
// mix other kinds -> Utf8 holding each value's text. Missing keys and nulls
// are NULL rows. Blocks hold `block_rows` rows, the last one the rest.
//
// The error's kind tells where the load stopped:
//   InvalidInput  a line among the first 100 is not one JSON object (the text
//                 is not NDJSON at all: the column set cannot be inferred);
//   Corrupt       a later line is not one JSON object;
//   Unsupported   a text column would exceed 4 GiB;
//   NotFound      the text holds no record ("Read 0 rows! JSON format might
//                 be wrong.");
//   Internal      a block was rejected while cutting the frame into blocks.
Result<Frame> read_ndjson(std::string_view text, uint64_t block_rows);

}  // namespace sorvan
