// Numbers as the document readers (MongoDB, REST) write them into text
// cells.
#pragma once

#include <string>

namespace sorvan {

// Positional notation of the shortest round-trip digits, never an exponent:
// 3.0 -> "3", 2.5 -> "2.5", 1e-7 -> "0.0000001", -0.0 -> "-0"; a value past
// the digits that identify it is written with all of its integer digits
// (1e21 -> "1" and 21 zeros). "NaN", "inf", "-inf" for the others.
void append_positional_double(std::string& out, double d);

}  // namespace sorvan
