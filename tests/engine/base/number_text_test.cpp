// Number text: the Unicode trim (bytes that are not UTF-8 are never white
// space), the integer literal's range and signs, and the float literal's
// grammar, rounding at the ends of the range (however the digits are
// written) and NaN without a sign; doubles written in positional notation.
#include "engine/base/number_text.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

using namespace sorvan;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(NumberText, TrimTakesOnlyWholeWhiteSpaceCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {" \t5\r\n", "5"},
      {"\xc2\xa0" "a b\xe3\x80\x80", "a b"},             // U+00A0, U+3000
      {"\xe2\x80\x8a" "x\xe1\x9a\x80\xc2\x85", "x"},     // U+200A, U+1680, U+0085
      {"\xe2\x80\x8b" "x", "\xe2\x80\x8b" "x"},          // U+200B is no white space
      {"   ", ""},
      {"", ""},
      // Not UTF-8: a lone continuation byte, an overlong space, a cut
      // sequence. None of them reads as white space, whatever it would
      // decode to.
      {"\x80\x20" "5", "\x80\x20" "5"},
      {"\xe0\x80\xa0" "5", "\xe0\x80\xa0" "5"},
      {"5\xc2", "5\xc2"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trim_unicode(in), want) << "'" << in << "'";
}

// Every code point is white space to the trim exactly when ICU gives it the
// White_Space property, at either end of a text.
TEST(NumberText, TrimMatchesUnicodeWhiteSpace) {
  auto utf8 = [](uint32_t cp) {
    std::string s;
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else if (cp < 0x800) {
      s += static_cast<char>(0xC0 | (cp >> 6));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      s += static_cast<char>(0xE0 | (cp >> 12));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | (cp >> 18));
      s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
  };
  for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const std::string c = utf8(cp);
    const std::string text = c + "x" + c;
    const bool blank = u_isUWhiteSpace(static_cast<UChar32>(cp));
    ASSERT_EQ(trim_unicode(text), blank ? std::string("x") : text) << "U+" << std::hex << cp;
  }
}

TEST(NumberText, IntegerLiterals) {
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"0", 0},
      {"+7", 7},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {" 1", std::nullopt},
      {"1.0", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    int64_t v = 0;
    const bool ok = parse_i64_literal(text, v);
    EXPECT_EQ(ok ? std::optional<int64_t>(v) : std::nullopt, want) << text;
  }
}

TEST(NumberText, FloatLiterals) {
  const std::string tiny = "0." + std::string(400, '0') + "1";   // 1e-401, no exponent
  const std::string huge = "1" + std::string(400, '0') + "e-10";  // 1e390, a negative exponent
  const std::pair<std::string, std::optional<double>> cases[] = {
      {"0.1", 0.1},
      {"+3", 3.0},
      {"-.5", -0.5},
      {"5.", 5.0},
      {"1E+3", 1000.0},
      {"-Infinity", -kInf},
      {"INF", kInf},
      {"+inf", kInf},
      {"1e400", kInf},
      {"-1e-400", -0.0},
      {tiny, 0.0},
      {huge, kInf},
      {"", std::nullopt},
      {".", std::nullopt},
      {"+-1", std::nullopt},
      {"1e", std::nullopt},
      {" 1", std::nullopt},
      {"1,5", std::nullopt},
      {"0x10", std::nullopt},
      {"nan(1)", std::nullopt},
      {"infinit", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    double v = 0;
    const bool ok = parse_float_literal(text, v);
    ASSERT_EQ(ok, want.has_value()) << text;
    if (ok) {
      EXPECT_EQ(v, *want) << text;
      EXPECT_EQ(std::signbit(v), std::signbit(*want)) << text;
    }
  }
  for (const char* nan : {"nan", "-NaN", "+nan"}) {
    double v = 0;
    ASSERT_TRUE(parse_float_literal(nan, v)) << nan;
    EXPECT_TRUE(std::isnan(v) && !std::signbit(v)) << nan;
  }
  // As a float: rounded once, to the float nearest the text.
  float f = 0;
  ASSERT_TRUE(parse_float_literal("0.1", f));
  EXPECT_EQ(f, 0.1f);
  ASSERT_TRUE(parse_float_literal("1e39", f));
  EXPECT_EQ(f, std::numeric_limits<float>::infinity());
  EXPECT_FALSE(parse_float_literal("1x", f));
}

TEST(NumberText, PositionalDoubles) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {{3.0, "3"}, {2.5, "2.5"}, {-0.0, "-0"}, {1e21, "1000000000000000000000"}, {0.1, "0.1"},
               {1e-7, "0.0000001"}, {123456789012345680.0, "123456789012345680"}, {NAN, "NaN"},
               {INFINITY, "inf"}, {-INFINITY, "-inf"}};
  for (const Case& c : cases) {
    std::string out;
    append_positional_double(out, c.v);
    EXPECT_EQ(out, c.text);
  }
}

}  // namespace
