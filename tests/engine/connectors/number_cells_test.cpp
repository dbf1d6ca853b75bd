// Number texts of database cells: the one grammar the PostgreSQL and MySQL
// readers take their integers and doubles by, untrimmed.
#include "engine/connectors/number_cells.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

using namespace sorvan;

TEST(NumberCells, Integers) {
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"0", 0},
      {"42", 42},
      {"+7", 7},
      {"-42", -42},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"7.0", std::nullopt},
      {"1.5", std::nullopt},
      {" 7", std::nullopt},
      {"1 ", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {"+-5", std::nullopt},
      {"--5", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(read_int_cell(text), want) << text;
}

TEST(NumberCells, Floats) {
  const std::pair<std::string, std::optional<double>> cases[] = {
      {"12.50", 12.5},
      {"0.1", 0.1},
      {"-0.5", -0.5},
      {"+3", 3.0},
      {"1e3", 1000.0},
      {".5", 0.5},
      {"-1.5e-300", -1.5e-300},
      {"inf", HUGE_VAL},
      {"Infinity", HUGE_VAL},
      {"-Infinity", -HUGE_VAL},
      // Past the range: the infinity or zero it rounds to, however the
      // digits are written (1e390 with a negative exponent, 1e-401 with a
      // positive one or in positional notation).
      {"1e400", HUGE_VAL},
      {"-1e400", -HUGE_VAL},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"1" + std::string(400, '0') + "e-10", HUGE_VAL},
      {"0." + std::string(400, '0') + "1e+0", 0.0},
      {"0." + std::string(400, '0') + "1", 0.0},
      // The nearest double of a long numeric.
      {"12345678901234567890.123456789", 12345678901234567890.123456789},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"abc", std::nullopt},
      {"1,5", std::nullopt},
      {" 1", std::nullopt},
      {"1.5x", std::nullopt},
      {"--1", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    const auto got = read_float_cell(text);
    EXPECT_EQ(got, want) << text;
    // -0.0 == 0.0: the sign of a zero is checked apart.
    if (got && want && *want == 0) {
      EXPECT_EQ(std::signbit(*got), std::signbit(*want)) << text;
    }
  }
  for (const char* nan : {"NaN", "nan", "-NaN"}) {
    const auto got = read_float_cell(nan);
    ASSERT_TRUE(got.has_value()) << nan;
    EXPECT_TRUE(std::isnan(*got)) << nan;
  }
}
