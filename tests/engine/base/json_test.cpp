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
  const Case cases[] = {
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"01", "trailing characters at line 1 column 2"},
      {"1e999", "number out of range at line 1 column 5"},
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
  for (double d : {1.0, 2.5, -0.0, 1e20, 0.1, std::numeric_limits<double>::quiet_NaN(),
                   std::numeric_limits<double>::infinity()}) {
    json::write_double(out, d);
    out.push_back(' ');
  }
  EXPECT_EQ(out, "1.0 2.5 -0.0 1e+20 0.1 null null ");
}
