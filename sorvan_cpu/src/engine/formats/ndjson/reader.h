// Newline-delimited JSON: one object per line into a frame. The column set
// and types are inferred over every record, so keys that first appear late
// are kept.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/frame/vastablock.h"

namespace sorvan {

enum class NdjsonStage : uint8_t {
  Inference,  // a line among the first 100 is not one JSON object
  Decode,     // a later line is not one JSON object
  NoRecords,  // the text holds no record
  Append,     // a block was rejected by the frame
};

struct NdjsonError {
  NdjsonStage stage = NdjsonStage::Inference;
  std::string message;
};

// Column types: integers that fit 64 bits -> Int64, other numbers -> Float64
// (integers and floats mixed -> Float64), booleans -> Boolean, strings ->
// Utf8, objects and arrays -> Json (their compact text); keys whose values
// mix other kinds -> Utf8 holding each value's text. Missing keys and nulls
// are NULL rows. Blocks hold `block_rows` rows, the last one the rest.
bool read_ndjson(std::string_view text, uint64_t block_rows, Frame& out, NdjsonError& err);

}  // namespace sorvan
