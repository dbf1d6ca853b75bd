// The typed parts of the TDS token stream: names, TYPE_INFO, how each value is
// framed on the wire and how its bytes become a column value. The token reader
// (tokens.cpp) walks the tokens and calls these for every column and value.
// Lengths the server sends are checked against the bytes that arrive; values
// sent in pieces grow with the bytes, under the result budget when kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/base/result.h"
#include "engine/connectors/sqlserver/tokens.h"

namespace sorvan::mssql {

// A Corrupt error with this text.
Error corrupt(std::string text);

// B_VARCHAR / US_VARCHAR: a character count of one or two bytes, then UTF-16LE.
Result<std::string> read_name(TokenInput& in, bool ushort_count);
Status skip_name(TokenInput& in, bool ushort_count);

// TYPE_INFO of a column description or a returned value.
Status read_type_info(TokenInput& in, ColumnInfo& c);

// One value's bytes: a view into the input (valid until the next read) or,
// for values sent in pieces, the scratch text.
struct RawValue {
  bool null = false;
  const uint8_t* p = nullptr;
  std::size_t n = 0;
};

// Where the bytes of values sent in pieces go: into `scratch` (nullptr:
// skipped), under `budget` when there is one.
struct ValueSink {
  std::string* scratch = nullptr;
  const ResultBudget* budget = nullptr;
  uint64_t rows = 0;
};

// Appends n bytes of the stream to `scratch`, taken in pieces: memory
// follows the bytes that arrive, not the length a value claims; a value
// that alone outgrows the budget fails. Without scratch the bytes are
// skipped (a value nobody keeps costs no memory).
Status take_pieces(TokenInput& in, std::size_t n, std::string* scratch, const ResultBudget* budget, uint64_t rows);

// Reads the next value of column c.
Status read_raw(TokenInput& in, const ColumnInfo& c, const ValueSink& sink, RawValue& v);

// Appends one value to its column; `text` is scratch for values rendered as text.
Status append_cell(ColumnBuilder& b, const ColumnInfo& c, const RawValue& v, std::string& text);

}  // namespace sorvan::mssql
