// Numbers written as text: the one grammar by which the engine reads an
// integer or a floating-point number from text, the Unicode trimming that
// goes with it, and the positional form in which document readers write a
// double into a text cell.
//
// Every reader of number text uses these; they differ only in what may
// surround the literal, and that is decided by the caller:
//   - CSV cells and schema inference (formats/csv/fields), column casts from
//     text (frame/column_cast) and text cells read by the aggregates
//     (compute/groupby_text) ignore Unicode white space around the number
//     (trim_unicode first): hand-written text pads its numbers. The
//     aggregates also read the empty text as 0.
//   - The MySQL and PostgreSQL readers do not trim: a server writes its
//     numbers bare, so " 5" from one is not a number but a misfit.
//   - SQL number literals arrive as lexer tokens (digits, point, exponent;
//     the sign is an operator), a subset of this grammar.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sorvan {

// s without the Unicode White_Space characters at both ends (U+0009..U+000D,
// U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000), each matched by its exact UTF-8 bytes: bytes that are not
// UTF-8 are never taken for white space.
std::string_view trim_unicode(std::string_view s);

// Optional '+' or '-', then one or more ASCII digits, inside the signed
// 64-bit range. Nothing else (no white space, no point).
bool parse_i64_literal(std::string_view s, int64_t& out);

// A whole decimal floating-point literal: optional '+' or '-', digits with an
// optional point (at least one digit on either side), optional exponent
// ('e' or 'E', optional sign, digits); or inf / infinity / nan in any letter
// case after the optional sign. The value is the nearest one (correctly
// rounded); past the range it is the infinity or the zero it rounds to. NaN
// is always the positive quiet NaN, whatever its sign.
bool parse_float_literal(std::string_view s, double& out);
// The same grammar read as a float (rounded once, to float).
bool parse_float_literal(std::string_view s, float& out);

// Positional notation of the shortest round-trip digits, never an exponent:
// 3.0 -> "3", 2.5 -> "2.5", 1e-7 -> "0.0000001", -0.0 -> "-0"; a value past
// the digits that identify it is written with all of its integer digits
// (1e21 -> "1" and 21 zeros). "NaN", "inf", "-inf" for the others. The
// MongoDB and REST readers write numbers into text cells so.
void append_positional_double(std::string& out, double d);

}  // namespace sorvan
