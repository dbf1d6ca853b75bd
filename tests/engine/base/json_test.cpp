/*
 * Exercises the JSON reader and writer against fixed texts. json::parse returns a result that is
 * either a Value or an error message ending in "at line L column C". A Value carries object keys
 * in their source order beside its items, and integer flags (is_integer, fits_i64, fits_u64) next
 * to the double reading. The writer side covers quote, write_double and write_value, and parsed
 * input is written back to check the round trip.
 */
#include "engine/base/json.h"

#include <cmath>
#include <limits>

#include "test_util.h"

using namespace sorvan;

TEST(Json, ParsesValuesAndKeepsKeyOrder) {
  auto v = json::parse(R"( {"b": [1, -2, 3.5e2, 18446744073709551615], "a": "x\u00e9\ud83d\ude00\n", "n": null} )");
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ(v->keys, (std::vector<std::string>{"b", "a", "n"}));
  const auto& arr = *v->get("b");
  EXPECT_EQ(arr.items[0].int_value, 1);
  EXPECT_EQ(arr.items[1].int_value, -2);
  EXPECT_FALSE(arr.items[2].is_integer);
  EXPECT_EQ(arr.items[2].number, 350.0);
  EXPECT_FALSE(arr.items[3].fits_i64);
  EXPECT_TRUE(arr.items[3].fits_u64);
  EXPECT_EQ(v->get("a")->text, "x\xC3\xA9\xF0\x9F\x98\x80\n");
  EXPECT_TRUE(v->get("n")->is_null());
}

TEST(Json, SyntaxErrorsCarryPositions) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Columns count from 1 and point at the offending character. For example, in {"a":1,} column 8
  // is the '}' after the comma. At EOF the column is the last character read, so "tru" reports
  // column 3.
  const Case cases[] = {
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"01", "trailing characters at line 1 column 2"},
      {"1e999", "number out of range at line 1 column 5"},
      {"-1e999", "number out of range at line 1 column 6"},
      {"[\"a\xFF\"]", "invalid unicode code point at line 1 column 4"},
      {"{\"k\xC3\":1}", "invalid unicode code point at line 1 column 4"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},  // encoded surrogate
      {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 2"},      // overlong
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\n\n  ]", "expected value at line 3 column 3"},
  };
  for (const auto& c : cases) {
    auto r = json::parse(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

// A 100000-deep array must end in the recursion-limit error rather than overflow the stack. A
// 100-deep array must still parse, so the limit lies between the two depths.
TEST(Json, DeepNestingIsRefusedNotACrash) {
  std::string deep(100000, '[');
  auto r = json::parse(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("recursion limit exceeded"), std::string::npos);
  std::string ok = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(json::parse(ok).ok());
}

TEST(Json, WriterEscapesAndFormatsNumbers) {
  EXPECT_EQ(json::quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u0001\"");
  std::string out;
  // Integral doubles get ".0", negative zero keeps its sign, and 1e20 is written with an exponent.
  // NaN and infinity have no JSON form, so both become null.
  for (double d : {1.0, 2.5, -0.0, 1e20, 0.1, std::numeric_limits<double>::quiet_NaN(),
                   std::numeric_limits<double>::infinity()}) {
    json::write_double(out, d);
    out.push_back(' ');
  }
  EXPECT_EQ(out, "1.0 2.5 -0.0 1e+20 0.1 null null ");
}

TEST(Json, IntegersBeyondTheDoubleRangeAreRefused) {
  // Digits alone can exceed the range as much as an exponent can.
  const std::string huge(400, '9');
  // Four hundred nines exceed the largest double (about 1.8e308). This must fail the same way an
  // oversized exponent does, whether the number stands alone, carries a sign, or sits inside an
  // object.
  for (const std::string& text : {huge, "-" + huge, "{\"n\":" + huge + "}"}) {
    auto r = json::parse(text);
    ASSERT_FALSE(r.ok()) << text.substr(0, 10);
    // rfind with position 0 checks only that the error starts with this prefix.
    EXPECT_EQ(r.error().rfind("number out of range at line 1", 0), 0u) << r.error();
  }
  // Wide integers that still fit a double keep their reading.
  auto big = json::parse(std::string(300, '9'));
  ASSERT_TRUE(big.ok()) << big.error();
  EXPECT_FALSE(big->fits_u64);
  EXPECT_DOUBLE_EQ(big->number, 1e300);
  auto u = json::parse("18446744073709551615");
  ASSERT_TRUE(u.ok());
  EXPECT_TRUE(u->fits_u64);
}

TEST(Json, ValidUtf8IsKeptAndEscapesStillDecode) {
  auto v = json::parse("{\"\xC3\xA9\":\"\xF0\x9F\x98\x80 \\u00e9\"}");
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ(v->keys[0], "\xC3\xA9");
  EXPECT_EQ(v->items[0].text, "\xF0\x9F\x98\x80 \xC3\xA9");
}

TEST(Json, WriteValueIsCompactAndReadsBack) {
  const std::string text = R"({"a":[1,-2.5e3,true,null,"x\"y"],"b":{},"c":[],"d":18446744073709551615})";
  auto v = json::parse(text);
  ASSERT_TRUE(v.ok()) << v.error();
  std::string out;
  json::write_value(out, *v);
  // -2.5e3 comes back unchanged rather than as -2500, showing the literal text is kept and reused.
  EXPECT_EQ(out, text);  // numbers keep their literal text
  // Values built without a literal.
  json::Value n;
  n.kind = json::Kind::Number;
  n.number = 0.5;
  json::Value i;
  i.kind = json::Kind::Number;
  i.is_integer = i.fits_i64 = true;
  i.int_value = -3;
  json::Value arr;
  arr.kind = json::Kind::Array;
  arr.items = {n, i};
  out.clear();
  json::write_value(out, arr);
  EXPECT_EQ(out, "[0.5,-3]");
}
